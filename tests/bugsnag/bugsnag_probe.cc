// A process that starts the way the launcher does as far as error reporting
// goes (crash handlers, then EnableBugsnag, which starts the crash watcher as
// a second instance of this very program) and then does what its arguments
// say:
//
//   bugsnag_probe STAGE VERSION KEY ACTION...
//
//   debug:M info:M warn:M error:M   a line at that level with message M
//   errorfield:M:E                  an error line carrying the error E
//   errortext:M:T                   an error line whose "error" field is text
//   field:M:K=V                     a warning line with one more field
//   wait                            reads one line from standard input
//   stderr:T                        writes T as it is to standard error
//   segv | abort | throw            crashes in that way
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "client/helper/bugsnag/bugsnag.h"
#include "client/helper/bugsnag/crash.h"
#include "client/helper/log/log.h"
#include "client/platform/platform.h"

namespace kivo::probe {

// Kept out of line so the reports have a frame of ours to point at.
[[gnu::noinline]] void crash(const std::string& how) {
  if (how == "segv") {
    // An address the compiler cannot see through, so the fault is real.
    volatile int* p = reinterpret_cast<volatile int*>(std::strtoul("16", nullptr, 10));
    *p = 1;
  } else if (how == "abort") {
    std::abort();
  } else if (how == "throw") {
    throw std::runtime_error("probe failure");
  }
}

[[gnu::noinline]] void logLine(const std::string& action) {
  const size_t colon = action.find(':');
  const std::string kind = action.substr(0, colon);
  std::string rest = colon == std::string::npos ? "" : action.substr(colon + 1);
  const size_t second = rest.find(':');
  const std::string message = rest.substr(0, second);
  const std::string extra = second == std::string::npos ? "" : rest.substr(second + 1);
  if (kind == "debug") log::Debugf(message);
  if (kind == "info") log::Infof(message);
  if (kind == "warn") log::Warnf(message);
  if (kind == "error") log::Errorf(message);
  if (kind == "errorfield") log::WithError(Error(extra, "*probe.Error")).Errorf(message);
  if (kind == "errortext") {
    log::Log(log::Level::Error, message, {log::Field{"error", false, extra, Error()}});
  }
  if (kind == "field") {
    const size_t eq = extra.find('=');
    log::Log(log::Level::Warning, message, {log::Field{extra.substr(0, eq), false, extra.substr(eq + 1), Error()}});
  }
}

}  // namespace kivo::probe

int main(int argc, char** argv) {
  kivo::platform::SetArguments(argc, argv);
  kivo::bugsnag::InstallCrashHandlers();
  if (argc < 4) return 2;
  kivo::log::SetLevel(kivo::log::Level::Debug);
  kivo::bugsnag::EnableBugsnag(argv[1], argv[2], argv[3]);
  for (int i = 4; i < argc; ++i) {
    const std::string action = argv[i];
    if (action == "wait") {
      char c;
      while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
      }
    } else if (action.rfind("stderr:", 0) == 0) {
      (void)::write(STDERR_FILENO, action.data() + 7, action.size() - 7);
    } else if (action == "segv" || action == "abort" || action == "throw") {
      kivo::probe::crash(action);
    } else {
      kivo::probe::logLine(action);
    }
  }
  return 0;
}
