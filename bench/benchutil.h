// What the launcher benchmarks share: timing a command or a launch as the
// browser makes it, medians of interleaved rounds, and client stand-ins of a
// chosen size.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/support.h"

extern char** environ;

namespace kivo::bench {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

struct Stats {
  double median = 0, min = 0;
  int failures = 0;
};

inline Stats summarize(std::vector<double> times, int failures) {
  Stats s;
  s.failures = failures;
  if (times.empty()) return s;
  std::sort(times.begin(), times.end());
  s.median = times[times.size() / 2];
  s.min = times.front();
  return s;
}

// Each candidate returns the time of one run, or a negative value when the
// run failed. Candidates take turns, the order rotated every round, so that
// a busy moment of the shared machine falls on all of them alike.
inline std::vector<Stats> interleaved(int rounds, const std::vector<std::function<double()>>& candidates) {
  std::vector<std::vector<double>> times(candidates.size());
  std::vector<int> failures(candidates.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < candidates.size(); ++k) {
      size_t i = (k + static_cast<size_t>(r)) % candidates.size();
      double t = candidates[i]();
      if (t < 0) {
        ++failures[i];
      } else {
        times[i].push_back(t);
      }
    }
  }
  std::vector<Stats> out;
  for (size_t i = 0; i < candidates.size(); ++i) out.push_back(summarize(times[i], failures[i]));
  return out;
}

inline Stats measure(int runs, const std::function<double()>& fn) { return interleaved(runs, {fn})[0]; }

inline void print(const std::string& what, const Stats& s) {
  if (s.failures > 0 && s.median == 0) {
    std::printf("%-58s failed every run\n", what.c_str());
    return;
  }
  std::printf("%-58s median %8.2f ms   min %8.2f ms", what.c_str(), s.median, s.min);
  if (s.failures > 0) std::printf("   (%d failed runs)", s.failures);
  std::printf("\n");
}

// A row against its reference, and whether the ratio is within `limit`.
inline bool printRatio(const std::string& what, const Stats& s, const Stats& ref, double limit) {
  double ratio = ref.median > 0 ? s.median / ref.median : 0;
  bool met = ref.median > 0 && s.median > 0 && ratio <= limit;
  std::printf("%-58s %6.2fx  (target <= %.2fx: %s)\n", what.c_str(), ratio, limit, met ? "met" : "NOT met");
  return met;
}

// Spawns argv with stdout and stderr on the null device and waits.
inline double timeCommand(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid;
  int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
  }
  double t = Ms(Clock::now() - start).count();
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t : -1;
}

// Exec of RYX as the browser starts it (argv before RYX's own: a wrapper such
// as unshare, or nothing), until the client's echo of the handshake is back
// on RYX's standard output.
// With peakKiB, RYX's peak resident memory so far (VmHWM, read while it still
// runs after the first frame) is stored there.
inline double timeFirstFrame(const std::string& origin, const std::map<std::string, std::optional<std::string>>& env,
                             const std::string& version, std::vector<std::string> wrapper = {},
                             long* peakKiB = nullptr, const std::string& exe = KIVO_RYX_PATH) {
  kivo::testsupport::ProcessOptions opts;
  opts.argv = std::move(wrapper);
  opts.argv.push_back(exe);
  opts.argv.push_back(origin);
  opts.env = env;
  const std::string hello = R"({"id":1,"contextId":"bench","command":"version","expected":")" + version + "\"}";
  const std::string frame = kivo::testsupport::Frame(hello);
  auto start = Clock::now();
  kivo::testsupport::Process p(opts);
  p.Write(frame);
  std::string back = p.ReadStdout(frame.size(), std::chrono::seconds(120));
  double t = Ms(Clock::now() - start).count();
  if (peakKiB) {
    *peakKiB = -1;
    std::string status = kivo::testsupport::ReadFile("/proc/" + std::to_string(p.pid()) + "/status");
    if (auto at = status.find("VmHWM:"); at != std::string::npos) *peakKiB = std::atol(status.c_str() + at + 6);
  }
  p.CloseStdin();
  p.Wait(std::chrono::seconds(30));
  return back == frame ? t : -1;
}

// A client that echoes every frame (a shell script ending in exec cat),
// padded with comment lines the shell never reaches to `size` bytes.
inline void writeClient(const std::string& path, size_t size) {
  std::string text = "#!/bin/sh\nexec cat\n";
  const std::string line = "#" + std::string(1022, 'x') + "\n";
  while (text.size() + line.size() <= size) text += line;
  text += std::string(size - text.size(), '\n');
  kivo::testsupport::WriteFile(path, text, 0755);
}

}  // namespace kivo::bench
