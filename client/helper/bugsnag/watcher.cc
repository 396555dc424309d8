#include "client/helper/bugsnag/watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/common/exit.h"
#include "client/common/fd.h"
#include "client/common/spawn.h"
#include "client/helper/bugsnag/crash.h"
#include "client/helper/bugsnag/stack.h"
#include "client/platform/platform.h"

extern char** environ;

namespace kivo::bugsnag {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kStarts[] = {kSignalReportStart, kPanicReportStart};

// What the environment said about this process being the watcher, taken
// once and then removed from it: nothing this process starts (the system
// profiler of proxy detection above all) may see the marker or the token.
struct WatcherEnvironment {
  bool watcher = false;
  std::string token;
};

const WatcherEnvironment& watcherEnvironment() {
  static const WatcherEnvironment taken = [] {
    WatcherEnvironment e;
    const char* marker = std::getenv(std::string(kWatcherMarkerName).c_str());
    e.watcher = marker != nullptr && marker == kWatcherMarkerValue;
    if (const char* token = std::getenv(std::string(kWatcherTokenName).c_str())) e.token = token;
    ::unsetenv(std::string(kWatcherMarkerName).c_str());
    ::unsetenv(std::string(kWatcherTokenName).c_str());
    return e;
  }();
  return taken;
}

// Splits the stream into text to pass on now and text held back: a crash
// report from its first line on, or the start of a line that could still
// turn out to begin one.
class Scanner {
 public:
  explicit Scanner(std::string_view token) {
    if (token.empty()) return;
    for (std::string_view start : kStarts) starts_.push_back(std::string(token) + std::string(start));
  }

  std::string Feed(std::string_view chunk, SteadyClock::time_point now) {
    if (holding_) {
      if (now - since_ < kCrashHoldBack) {
        held_.append(chunk);
        return "";
      }
      // The process lived on after the "report": it was ordinary output.
      holding_ = false;
      std::string out = std::move(held_);
      held_.clear();
      atLineStart_ = !out.empty() && out.back() == '\n';
      return out + scan(std::string(chunk), atLineStart_, now);
    }
    // A partial line start waits at the front of the next chunk.
    const bool lineStart = held_.empty() ? atLineStart_ : true;
    std::string text = std::move(held_);
    held_.clear();
    text.append(chunk);
    return scan(std::move(text), lineStart, now);
  }

  // At end of input: the crash report, if the stream ended on one; the rest
  // to pass on goes to *out.
  bool Finish(std::string* out, std::string* report) {
    if (holding_) {
      *report = std::move(held_);
    } else {
      *out = std::move(held_);
    }
    held_.clear();
    return holding_;
  }

 private:
  std::string scan(std::string text, bool lineStart, SteadyClock::time_point now) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (!(i == 0 ? lineStart : text[i - 1] == '\n')) continue;
      std::string_view rest = std::string_view(text).substr(i);
      for (std::string_view start : starts_) {
        if (rest.substr(0, start.size()) == start) {
          holding_ = true;
          since_ = now;
          held_ = std::string(rest);
          return text.substr(0, i);
        }
        if (rest.size() < start.size() && start.substr(0, rest.size()) == rest) {
          held_ = std::string(rest);
          return text.substr(0, i);
        }
      }
    }
    if (!text.empty()) atLineStart_ = text.back() == '\n';
    return text;
  }

  std::vector<std::string> starts_;
  bool holding_ = false;
  bool atLineStart_ = true;
  SteadyClock::time_point since_;
  std::string held_;
};

void writeOut(int fd, const std::string& s) {
  if (!s.empty()) (void)WriteAll(fd, s.data(), s.size());
}

constexpr std::string_view kExactMark = " pc";

struct ReportFrame {
  CodeAddress addr;
  bool exact = false;  // the interrupted instruction itself
};

ReportFrame frameOf(std::string_view line) {
  ReportFrame f;
  if (line.size() > kExactMark.size() && line.substr(line.size() - kExactMark.size()) == kExactMark) {
    f.exact = true;
    line.remove_suffix(kExactMark.size());
  }
  std::string_view hexText = line;
  if (size_t plus = line.rfind("+0x"); plus != std::string_view::npos) {
    f.addr.Module = std::string(line.substr(0, plus));
    hexText = line.substr(plus + 1);
  }
  f.addr.Vaddr = std::strtoull(std::string(hexText).c_str(), nullptr, 16);
  return f;
}

// "0x<load address> 0x<__TEXT address> <UUID> <path>"; nullopt for a line of
// another shape.
std::optional<LoadedModule> imageOf(std::string_view line) {
  std::string_view field[3];
  for (std::string_view& f : field) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    f = line.substr(0, space);
    line.remove_prefix(space + 1);
  }
  if (line.empty() || line.front() != '/' || field[0].substr(0, 2) != "0x" || field[1].substr(0, 2) != "0x") {
    return std::nullopt;
  }
  LoadedModule m;
  m.path = std::string(line);
  m.loadAddress = static_cast<uintptr_t>(std::strtoull(std::string(field[0]).c_str(), nullptr, 16));
  m.vmAddress = std::strtoull(std::string(field[1]).c_str(), nullptr, 16);
  m.bias = m.loadAddress - static_cast<uintptr_t>(m.vmAddress);
  m.uuid = std::string(field[2]);
  return m;
}

}  // namespace

void TakeWatcherEnvironment() { (void)watcherEnvironment(); }

bool IsWatcherInstance() { return watcherEnvironment().watcher; }

Event ParseCrashReport(std::string_view report) {
  Event ev;
  ev.Severity = "error";
  ev.Unhandled = true;
  ev.SeverityReason = "unhandledPanic";
  size_t eol = report.find('\n');
  std::string_view first = report.substr(0, eol);
  for (std::string_view start : kStarts) {
    if (first.substr(0, start.size()) == start) {
      ev.ErrorClass = std::string(start.substr(0, start.size() - 2));  // "fatal error", "panic"
      ev.Message = std::string(first.substr(start.size()));
    }
  }
  std::vector<ReportFrame> stack;
  std::map<std::string, LoadedModule> images;
  enum { kBefore, kStack, kImages } section = kBefore;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : report.substr(eol + 1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == kReportStackLine) {
      section = kStack;
      continue;
    }
    if (line == kReportImagesLine) {
      section = kImages;
      continue;
    }
    if (section == kBefore || line.empty() || line.front() != '\t') continue;
    if (section == kStack) {
      stack.push_back(frameOf(line.substr(1)));
    } else if (auto image = imageOf(line.substr(1))) {
      images[image->path] = std::move(*image);
    }
  }
  std::vector<StackFrame> frames;
  for (const ReportFrame& rf : stack) {
    uint64_t symbolStart = 0;
    StackFrame f = Symbolize(rf.addr, &symbolStart);
    // The crashed process's own load addresses, from its report: this
    // process loaded the same files elsewhere.
    if (auto it = images.find(rf.addr.Module); it != images.end()) {
      f.MachO = MachOFrameAt(it->second, rf.addr.Vaddr, rf.exact, symbolStart);
    }
    frames.push_back(std::move(f));
  }
  frames = DropOwnFrames(std::move(frames));
  if (frames.size() > kMaxFrames) frames.resize(kMaxFrames);
  ev.Stacktrace = std::move(frames);
  return ev;
}

WatchResult WatchCrashes(int in, int out, const Configuration& config, std::string_view token) {
  Scanner scanner(token);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    writeOut(out, scanner.Feed(std::string_view(buf, static_cast<size_t>(n)), SteadyClock::now()));
  }
  WatchResult result;
  std::string rest;
  result.crashed = scanner.Finish(&rest, &result.report);
  writeOut(out, rest);
  if (result.crashed) {
    result.report.erase(0, token.size());
    writeOut(out, result.report);
    result.notifyErr = Notify(ParseCrashReport(result.report), config);
  }
  return result;
}

void BecomeWatcherAndExit(const Configuration& config) {
  (void)WatchCrashes(STDIN_FILENO, STDERR_FILENO, config, watcherEnvironment().token);
  ExitProcess(0);
}

void StartWatcher() {
  Result<std::string> exe = platform::ExecutablePath();
  if (exe.err) return;
  Result<Pipe> pipe = MakePipe();
  if (pipe.err) return;

  SpawnOptions options;
  options.program = exe.value;
  options.argv = platform::Arguments();
  if (options.argv.empty()) options.argv.push_back(exe.value);
  const std::string namePrefix = std::string(kWatcherMarkerName) + "=";
  const std::string tokenPrefix = std::string(kWatcherTokenName) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, namePrefix.c_str(), namePrefix.size()) != 0 &&
        std::strncmp(*e, tokenPrefix.c_str(), tokenPrefix.size()) != 0) {
      env.push_back(*e);
    }
  }
  env.push_back(namePrefix + std::string(kWatcherMarkerValue));
  env.push_back(tokenPrefix + std::string(ReportToken()));
  options.env = &env;
  options.in = pipe.value.read.get();
  if (Spawn(options).err) return;  // no watcher, and nobody needs to hear about it
  pipe.value.read.reset();

  // From here on everything we write to standard error passes the watcher.
  if (pipe.value.write.get() == STDERR_FILENO) {
    ::fcntl(STDERR_FILENO, F_SETFD, 0);
    (void)pipe.value.write.release();
    return;
  }
  int r;
  do {
    r = ::dup2(pipe.value.write.get(), STDERR_FILENO);
  } while (r < 0 && errno == EINTR);
}

}  // namespace kivo::bugsnag
