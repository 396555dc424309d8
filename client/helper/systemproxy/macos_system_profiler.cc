#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "client/common/fd.h"
#include "client/common/spawn.h"
#include "client/helper/systemproxy/systemproxy.h"

namespace kivo::systemproxy {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Kills and reaps the child on every way out that did not reap it.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // The wait status once the child ended before the deadline; -1 otherwise
  // (the destructor then kills it).
  int WaitUntil(SteadyClock::time_point deadline) {
    long pauseNs = 1'000'000;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return st;
      }
      if (r < 0 && errno != EINTR) return -1;
      if (SteadyClock::now() >= deadline) return -1;
      timespec ts{0, pauseNs};
      ::nanosleep(&ts, nullptr);
      pauseNs = std::min(pauseNs * 2, 50'000'000L);
    }
  }

 private:
  pid_t pid_;
};

std::string signalText(int sig) {
  std::string s = ::strsignal(sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Result<std::string> getSPNetworkDataTypeOutput(const platform::Facts& facts) {
  static constexpr const char* kProgram = "system_profiler";
  const std::string command = std::string(kProgram) + " SPNetworkDataType";
  const auto deadline = SteadyClock::now() + kSystemProfilerTimeLimit;

  Result<Pipe> out = MakePipe();
  if (out.err) return {"", out.err};

  SpawnOptions options;
  options.program = kProgram;
  options.searchPath = true;
  options.argv = {kProgram, "SPNetworkDataType"};
  options.in = SpawnOptions::kNullDevice;
  options.out = out.value.write.get();
  options.err = SpawnOptions::kNullDevice;
  int errnum = 0;
  auto started = Spawn(options, &errnum);
  if (errnum == ENOENT && !facts.systemProfilerPath.empty()) {
    // The browser, launchd or a shell may start us without PATH or with one
    // that leaves out /usr/sbin; the system's own copy is still there. A
    // program of that name on PATH comes first, as it always did.
    options.program = std::string(facts.systemProfilerPath);
    options.searchPath = false;
    errnum = 0;
    started = Spawn(options, &errnum);
  }
  out.value.write.reset();
  if (errnum == ENOENT) {
    return {"", Error("exec: \"" + std::string(kProgram) + "\": executable file not found in $PATH", "*exec.Error")};
  }
  if (started.err) return {"", started.err};
  Child child(started.value);

  std::string report;
  const int fd = out.value.read.get();
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) {
      return {"", Error(command + ": no report within " + std::to_string(kSystemProfilerTimeLimit.count()) +
                        "s, stopped")};
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", Error::FromErrno("poll", errno)};
    }
    if (n == 0) continue;
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {"", Error::FromErrno("read " + command + " output", errno)};
    }
    if (r == 0) break;
    report.append(buf, std::min(static_cast<size_t>(r), kSystemProfilerReportMax - report.size()));
    if (report.size() >= kSystemProfilerReportMax) {
      // A line cut in two could turn into another value: only whole lines
      // count. The child is killed on the way out.
      size_t end = report.rfind('\n');
      report.resize(end == std::string::npos ? 0 : end + 1);
      return {std::move(report), Error()};
    }
  }

  int st = child.WaitUntil(deadline);
  if (st < 0) {
    return {"", Error(command + ": did not end within " + std::to_string(kSystemProfilerTimeLimit.count()) +
                      "s, stopped")};
  }
  if (WIFSIGNALED(st)) return {"", Error("signal: " + signalText(WTERMSIG(st)), "*exec.ExitError")};
  if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
    return {"", Error("exit status " + std::to_string(WEXITSTATUS(st)), "*exec.ExitError")};
  }
  return {std::move(report), Error()};
}

}  // namespace kivo::systemproxy
