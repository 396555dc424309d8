// How long a browser waits for the launcher: from exec of RYX to the first
// frame the client sends back through it, with the client binary already in
// the cache, next to the floor (exec of /bin/true) and to one HEAD request
// of the same local storage by curl. Also what proxy detection (one run of
// the system profiler) and starting the crash watcher cost on their own.
//
//   bench_startup [RUNS]    prints medians and minimums; asserts nothing.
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

#include "client/buildsettings/buildsettings.h"
#include "client/common/fd.h"
#include "client/env/env.h"
#include "client/helper/bugsnag/watcher.h"
#include "client/helper/systemproxy/systemproxy.h"
#include "client/platform/platform.h"
#include "tests/support/storage.h"
#include "tests/support/support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using kivo::testsupport::FakeHome;
using kivo::testsupport::Storage;
using kivo::testsupport::TempDir;

const std::string kVersion = "2.3.1";

struct Stats {
  double median = 0, min = 0;
  int failures = 0;
};

// fn returns the time of one run, or a negative value when the run failed.
Stats measure(int runs, const std::function<double()>& fn) {
  std::vector<double> times;
  Stats s;
  for (int i = 0; i < runs; ++i) {
    double t = fn();
    if (t < 0) {
      ++s.failures;
    } else {
      times.push_back(t);
    }
  }
  if (times.empty()) return s;
  std::sort(times.begin(), times.end());
  s.median = times[times.size() / 2];
  s.min = times.front();
  return s;
}

void print(const std::string& what, const Stats& s) {
  if (s.failures > 0 && s.median == 0) {
    std::printf("%-58s failed every run\n", what.c_str());
    return;
  }
  std::printf("%-58s median %8.2f ms   min %8.2f ms", what.c_str(), s.median, s.min);
  if (s.failures > 0) std::printf("   (%d failed runs)", s.failures);
  std::printf("\n");
}

// Spawns argv with stdout and stderr on the null device and waits.
double timeCommand(std::vector<std::string> argv) {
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

// Exec of RYX as the browser starts it, until the client's echo of the
// handshake is back on RYX's standard output.
double timeFirstFrame(const std::string& origin, const std::map<std::string, std::optional<std::string>>& env) {
  kivo::testsupport::ProcessOptions opts;
  opts.argv = {KIVO_RYX_PATH, origin};
  opts.env = env;
  const std::string hello = R"({"id":1,"contextId":"bench","command":"version","expected":")" + kVersion + "\"}";
  const std::string frame = kivo::testsupport::Frame(hello);
  auto start = Clock::now();
  kivo::testsupport::Process p(opts);
  p.Write(frame);
  std::string back = p.ReadStdout(frame.size(), std::chrono::seconds(30));
  double t = Ms(Clock::now() - start).count();
  p.CloseStdin();
  p.Wait(std::chrono::seconds(30));
  return back == frame ? t : -1;
}

// Time spent in StartWatcher by the first instance, measured in a child so
// that this process keeps its standard error.
double timeStartWatcher() {
  auto pipe = kivo::MakePipe();
  if (pipe.err) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    auto start = Clock::now();
    kivo::bugsnag::StartWatcher();
    double t = Ms(Clock::now() - start).count();
    (void)kivo::WriteAll(pipe.value.write.get(), &t, sizeof t);
    ::_exit(0);
  }
  pipe.value.write.reset();
  double t = -1;
  auto got = kivo::ReadFull(pipe.value.read.get(), &t, sizeof t);
  int st;
  while (::waitpid(pid, &st, 0) < 0) {
  }
  return !got.err && got.value == sizeof t ? t : -1;
}

double timeProfiler(const std::string& path) {
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", path.c_str(), 1);
  auto start = Clock::now();
  auto out = kivo::systemproxy::getSPNetworkDataTypeOutput();
  double t = Ms(Clock::now() - start).count();
  ::setenv("PATH", saved.c_str(), 1);
  return out.err ? -1 : t;
}

}  // namespace

int main(int argc, char** argv) {
  kivo::platform::SetArguments(argc, argv);
  // The watcher measurement starts this program again as a watcher.
  if (kivo::bugsnag::IsWatcherInstance()) kivo::bugsnag::BecomeWatcher({});
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

  Storage storage;
  const std::string binaryUrl = Storage::BinaryUrl(kVersion);
  // The compiled sample client when it is built (as the browser's client
  // would be, a native binary), else the storage's shell stand-in.
  const std::string sample = std::string(KIVO_BINARY_DIR) + "/tests/harness/sampleclient";
  storage.ServeBinary(kVersion, ::access(sample.c_str(), X_OK) == 0 ? sample : storage.SampleBinary());

  TempDir root, bin, empty;
  FakeHome home(root.path());
  kivo::testsupport::WriteFile(bin / "system_profiler",
                               "#!/bin/sh\nexec /bin/cat '" + std::string(KIVO_SOURCE_DIR) +
                                   "/tests/systemproxy/fixtures/no_proxy_keys.txt'\n",
                               0755);

  auto ids = kivo::env::LookupEnvConfig(kivo::buildsettings::envString);
  const std::string origin = "chrome-extension://" + (ids ? ids->AllowedExtensionId : std::string("unknown")) + "/";
  std::map<std::string, std::optional<std::string>> env = storage.Env();
  for (auto& [k, v] : home.Env()) env[k] = v;

  std::printf("startup of %s, %d runs each\n\n", KIVO_RYX_PATH, runs);
  print("exec /bin/true", measure(runs, [] { return timeCommand({"/bin/true"}); }));
  print("curl HEAD of the local storage", measure(runs, [&] {
          return timeCommand({"/usr/bin/curl", "-s", "-f", "-I", "-o", "/dev/null", "--proxy", storage.ProxyUrl(),
                              "--cacert", storage.CaFile(), binaryUrl});
        }));

  // The first launch downloads the binary; the ones measured find it cached.
  env["PATH"] = bin.path() + ":/usr/bin:/bin";
  if (timeFirstFrame(origin, env) < 0) std::printf("(the first launch, which fills the cache, got no frame back)\n");
  print("RYX exec to first frame back, cached binary", measure(runs, [&] { return timeFirstFrame(origin, env); }));
  env["PATH"] = empty.path() + ":/usr/bin:/bin";
  print("  the same without system_profiler on PATH",
        measure(runs, [&] { return timeFirstFrame(origin, env); }));

  std::printf("\nparts\n");
  print("system_profiler run (stand-in script printing a report)",
        measure(runs, [&] { return timeProfiler(bin.path()); }));
  print("StartWatcher in the first instance (spawn, pipe, dup2)", measure(runs, timeStartWatcher));
  std::printf("\nThe real system_profiler on macOS takes far longer than the stand-in; the launcher\n"
              "waits for it (at most %lld s) and so does the watcher instance.\n",
              static_cast<long long>(kivo::systemproxy::kSystemProfilerTimeLimit.count()));
  return 0;
}
