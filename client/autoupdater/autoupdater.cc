#include "client/autoupdater/autoupdater.h"

#include <unistd.h>

#include <optional>

#include "client/autoupdater/local.h"
#include "client/autoupdater/messagetext.h"
#include "client/autoupdater/nativeproxy.h"
#include "client/autoupdater/prune.h"
#include "client/autoupdater/reply.h"
#include "client/helper/bugsnag/watcher.h"
#include "client/bootstrap/bootstrap.h"
#include "client/common/exit.h"
#include "client/common/fd.h"
#include "client/helper/bugsnag/crash.h"
#include "client/helper/log/log.h"
#include "client/helper/nmprotocol/nmprotocol.h"
#include "client/helper/systemproxy/systemproxy.h"

namespace kivo::autoupdater {

using exitcodes::Code;

namespace {

// Shutdown belongs to every way out of the main operation that returns or
// unwinds; an exit call skips it on purpose.
struct ShutdownOnReturn {
  ~ShutdownOnReturn() { bootstrap::Shutdown(); }
};

bool isSinglePathElement(std::string_view v) {
  return v != "." && v != ".." && v.find('/') == std::string_view::npos &&
         v.find('\0') == std::string_view::npos;
}

}  // namespace

void processInit() {
  // Crash reports first, so even a crash during start-up leaves one; then the
  // proxy variables, before the main operation makes a request or starts the
  // client. The crash watcher itself starts later, in Bootstrap.
  bugsnag::InstallCrashHandlers();
  // The watcher's marker and report token leave the environment before
  // proxy detection starts the system profiler.
  bugsnag::TakeWatcherEnvironment();
  systemproxy::AutoDetectProxy();
}

InitialMessage readInitialMessage() {
  auto msg = nmprotocol::ReadMessage(STDIN_FILENO);
  if (msg.err) {
    StderrLine("Error reading message, stopping early: " + msg.err.Message());
    return {std::nullopt, Code::CannotReadInitialVersionCommand};
  }
  return {std::move(msg.value), Code::Ok};
}

Handshake initVersionHandshake(const std::optional<std::string>& payload) {
  const std::string_view text = payload ? std::string_view(*payload) : std::string_view();
  logMessageText("Received ", text);
  Handshake h;
  if (Error err = version::Decode(text, h.version)) {
    StderrLine("Error parsing message: " + err.Message());
    h.code = Code::CannotReadInitialVersionCommand;
    return h;
  }
  if (h.version.Command != "version") {
    StderrLine("Not a version message");
    h.code = Code::InitialMessageNotVersionCommand;
    return h;
  }
  if (h.version.Expected.empty()) {
    StderrLine("Empty expected version");
    h.code = Code::EmptyExpectedVersion;
    return h;
  }
  // The expected version names a cache folder and a segment of the download
  // address; anything that could climb out of either is refused.
  if (!isSinglePathElement(h.version.Expected)) {
    StderrLine("Expected version is not a single path element");
    h.code = Code::EmptyExpectedVersion;
    return h;
  }
  log::Debugf("Expected version: " + h.version.Expected);
  return h;
}

void Main() {
  auto env = bootstrap::Bootstrap("{{.Env.CacheFolderPath}}/logs/bootstrap.log");
  ShutdownOnReturn shutdown;
  if (!env) return;

  InitialMessage first = readInitialMessage();
  exitOnError(first.code);

  Handshake handshake = initVersionHandshake(first.payload);
  exitOnError(handshake.code);

  // Held for the life of the process, so that no other launcher's pruning
  // takes the folder away while this one downloads into it or runs from it.
  UniqueFd versionHold = holdVersionFolder(handshake.version.Expected, env->CacheFolderPath);
  CheckBinaryResult binary = checkBinary(handshake.version.Expected, env->CacheFolderPath, kDownloadPolicy);
  exitOnError(binary.code);
  markUsed(binary.path);

  // A payload is present here: end of input fails the handshake above.
  exitOnError(startAndWait(binary.path, *first.payload));
}

}  // namespace kivo::autoupdater
