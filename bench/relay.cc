// Throughput, round-trip latency and memory of relaying native messages to
// an echo client, for three candidates measured in turn:
//
//   direct     the echo client on its own (the floor: no relay at all)
//   reference  a minimal relay written here, run as its own process: two
//              threads, each reading 4 bytes, then N bytes, then writing the
//              frame in one write under a lock
//   RYX        the built launcher after a real handshake and a check of the
//              already cached client binary (against the storage stand-in)
//
//   bench_relay            prints a table; asserts nothing
//   bench_relay --reference CLIENT   (internal) the reference relay
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/buildsettings/buildsettings.h"
#include "client/common/fd.h"
#include "client/env/env.h"
#include "tests/support/storage.h"
#include "tests/support/support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kivo::UniqueFd;

const std::string kSampleClient = KIVO_BINARY_DIR "/tests/harness/sampleclient";
const std::string kVersion = "9.8.7";

std::string frameOf(const std::string& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  return std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + payload;
}

// ---- The reference relay -------------------------------------------------

[[noreturn]] void referencePump(int src, int dst, std::mutex* mu) {
  std::vector<char> buf(4);
  for (;;) {
    auto got = kivo::ReadFull(src, buf.data(), 4);
    if (got.err || got.value < 4) ::_exit(got.value == 0 && !got.err ? 0 : 13);
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(buf[i])) << (8 * i);
    buf.resize(size_t{4} + n);
    got = kivo::ReadFull(src, buf.data() + 4, n);
    if (got.err || got.value < n) ::_exit(13);
    std::lock_guard<std::mutex> lock(*mu);
    if (kivo::WriteAll(dst, buf.data(), buf.size())) ::_exit(13);
  }
}

int referenceRelay(const char* client) {
  ::signal(SIGPIPE, SIG_IGN);
  auto in = kivo::MakePipe(), out = kivo::MakePipe();
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, in.value.read.get(), 0);
  ::posix_spawn_file_actions_adddup2(&fa, out.value.write.get(), 1);
  char* argv[] = {const_cast<char*>(client), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, client, &fa, nullptr, argv, environ) != 0) return 12;
  ::posix_spawn_file_actions_destroy(&fa);
  in.value.read.reset();
  out.value.write.reset();
  static std::mutex toClient, toBrowser;
  std::thread(referencePump, out.value.read.get(), 1, &toBrowser).detach();
  std::thread(referencePump, 0, in.value.write.get(), &toClient).detach();
  for (;;) ::pause();
}

// ---- A candidate under test ------------------------------------------------

struct Child {
  pid_t pid = -1;
  UniqueFd in, out;  // our ends: we write `in`, read `out`
};

Child spawn(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> envs;
  for (auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);

  auto in = kivo::MakePipe(), out = kivo::MakePipe();
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, in.value.read.get(), 0);
  ::posix_spawn_file_actions_adddup2(&fa, out.value.write.get(), 1);
  ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Child c;
  if (::posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
  ::posix_spawn_file_actions_destroy(&fa);
  c.in = std::move(in.value.write);
  c.out = std::move(out.value.read);
  return c;
}

void finish(Child& c) {
  c.in.reset();
  c.out.reset();
  if (c.pid > 0) {
    int st;
    if (::waitpid(c.pid, &st, WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (::waitpid(c.pid, &st, WNOHANG) == 0) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &st, 0);
      }
    }
    c.pid = -1;
  }
}

bool readExactly(int fd, char* p, size_t n) {
  auto got = kivo::ReadFull(fd, p, n);
  return !got.err && got.value == n;
}

// Peak resident set of a process in KiB, from /proc.
long peakRssKiB(pid_t pid) {
  std::string status = kivo::testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmHWM:");
  if (at == std::string::npos) return -1;
  return std::atol(status.c_str() + at + 6);
}

// Memory only this process holds (private clean and dirty pages, shared
// libraries' pages it alone touched included), in KiB, from /proc.
long privateKiB(pid_t pid) {
  std::string rollup = kivo::testsupport::ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long total = 0;
  bool found = false;
  for (const char* field : {"Private_Clean:", "Private_Dirty:"}) {
    auto at = rollup.find(field);
    if (at == std::string::npos) continue;
    found = true;
    total += std::atol(rollup.c_str() + at + std::strlen(field));
  }
  return found ? total : -1;
}

// The children of pid that run the executable exe.
std::vector<pid_t> childrenRunning(pid_t pid, const std::string& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(kivo::testsupport::ReadFile(task.path() / "children"));
    for (pid_t child; in >> child;) {
      std::error_code ec2;
      auto path = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec2);
      if (!ec2 && std::filesystem::equivalent(path, exe, ec2)) out.push_back(child);
    }
  }
  return out;
}

struct Candidate {
  std::string name;
  Child child;
  pid_t relayPid = -1;  // whose memory is reported; -1 for none
};

// Sends `count` frames of `size` bytes from one thread while this one reads
// the echoes; returns seconds, or a negative value on a broken stream.
double throughput(Candidate& c, size_t size, size_t count) {
  std::string payload(size, 'p');
  const std::string one = frameOf(payload);
  // Small frames go out many to a write, as a busy browser would queue them.
  const size_t perWrite = std::max<size_t>(1, (256 << 10) / one.size());
  std::string chunk;
  for (size_t i = 0; i < perWrite; ++i) chunk += one;
  const size_t total = one.size() * count;
  const auto start = Clock::now();
  std::thread writer([&] {
    size_t left = count;
    while (left > 0) {
      const size_t n = std::min(left, perWrite);
      if (kivo::WriteAll(c.child.in.get(), chunk.data(), n * one.size())) return;
      left -= n;
    }
  });
  std::vector<char> buf(1 << 20);
  size_t got = 0;
  bool ok = true;
  while (got < total) {
    ssize_t r = ::read(c.child.out.get(), buf.data(), std::min(buf.size(), total - got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = false;
      break;
    }
    got += static_cast<size_t>(r);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  return ok ? secs : -1;
}

// Round trips of one small frame; returns the sorted times in microseconds.
std::vector<double> pingPong(Candidate& c, size_t rounds) {
  const std::string f = frameOf(std::string(16, 'q'));
  std::vector<char> back(f.size());
  std::vector<double> us;
  us.reserve(rounds);
  for (size_t i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (kivo::WriteAll(c.child.in.get(), f.data(), f.size())) break;
    if (!readExactly(c.child.out.get(), back.data(), back.size())) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return us;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return -1;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// The median time of the rounds; -1 when any round broke.
double medianOf(std::vector<double> secs) {
  if (secs.empty() || *std::min_element(secs.begin(), secs.end()) <= 0) return -1;
  std::sort(secs.begin(), secs.end());
  return secs[secs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--reference") return referenceRelay(argv[2]);
  ::signal(SIGPIPE, SIG_IGN);
  const auto benchStart = Clock::now();

  // RYX runs under a fake home whose cache already holds the client (one
  // launch fills it) and measured on a second launch after its handshake.
  // Every candidate gets the same environment, so the echo clients behind
  // them run alike (the fake home preloads the NSS wrapper).
  std::unique_ptr<kivo::testsupport::Storage> storage;
  kivo::testsupport::TempDir root;
  kivo::testsupport::FakeHome home(root.path());
  std::map<std::string, std::optional<std::string>> env;
  for (auto& [k, v] : home.Env()) env[k] = v;
  try {
    storage = std::make_unique<kivo::testsupport::Storage>();
    for (auto& [k, v] : storage->Env()) env[k] = v;
  } catch (const std::exception& e) {
    std::printf("RYX skipped: the storage stand-in did not start (%s)\n", e.what());
  }

  std::vector<Candidate> candidates;
  candidates.push_back({"direct", spawn({kSampleClient}, env), -1});
  {
    Candidate ref{"reference", spawn({argv[0], "--reference", kSampleClient}, env), -1};
    ref.relayPid = ref.child.pid;
    candidates.push_back(std::move(ref));
  }

  if (storage) {
    storage->ServeBinary(kVersion, kSampleClient);
    auto row = kivo::env::LookupEnvConfig(kivo::buildsettings::envString);
    const std::string origin = "chrome-extension://" + (row ? row->AllowedExtensionId : "") + "/";
    const std::string handshake = frameOf(R"({"command":"version","expected":")" + kVersion + R"("})");
    bool ready = true;
    for (int launch = 0; launch < 2 && ready; ++launch) {
      Candidate ryx{"RYX", spawn({KIVO_RYX_PATH, origin}, env), -1};
      ryx.relayPid = ryx.child.pid;
      std::vector<char> back(handshake.size());
      ready = !kivo::WriteAll(ryx.child.in.get(), handshake.data(), handshake.size()) &&
              readExactly(ryx.child.out.get(), back.data(), back.size()) &&
              std::string(back.begin(), back.end()) == handshake;
      if (launch == 0 || !ready) {
        finish(ryx.child);
      } else {
        candidates.push_back(std::move(ryx));
      }
    }
    if (!ready) std::printf("RYX skipped: no echo of the handshake through the launcher\n");
  }

  struct Size {
    const char* label;
    size_t bytes, count;
  };
  const std::vector<Size> sizes = {
      {"16 B", 16, 30000}, {"1 KiB", 1024, 15000}, {"64 KiB", 64 << 10, 1000}, {"1 MiB", 1 << 20, 60}};
  constexpr int kRounds = 15;

  // The median of many rounds: on a shared machine single rounds swing by a
  // quarter either way with how the threads happen to be scheduled.
  std::printf("Relaying to an echo client (median of %d interleaved rounds; MB/s counts payload one way)\n\n",
              kRounds);
  std::printf("%-8s %-10s %14s %12s %10s\n", "size", "candidate", "frames/s", "MB/s", "vs ref");
  double worstRatio = -1;  // RYX throughput over the reference's, lowest size
  for (const auto& s : sizes) {
    std::map<std::string, std::vector<double>> secs;
    for (int round = 0; round < kRounds; ++round) {
      // Each round starts with another candidate, so none always runs in the
      // same spot after the same one.
      for (size_t i = 0; i < candidates.size(); ++i) {
        Candidate& c = candidates[(i + static_cast<size_t>(round)) % candidates.size()];
        secs[c.name].push_back(throughput(c, s.bytes, s.count));
      }
    }
    const double refSecs = medianOf(secs["reference"]);
    for (auto& c : candidates) {
      const double t = medianOf(secs[c.name]);
      if (t <= 0) {
        std::printf("%-8s %-10s %14s\n", s.label, c.name.c_str(), "broken stream");
        continue;
      }
      const double fps = static_cast<double>(s.count) / t;
      const double mbs = fps * static_cast<double>(s.bytes) / 1e6;
      std::printf("%-8s %-10s %14.0f %12.1f %9.2fx\n", s.label, c.name.c_str(), fps, mbs, refSecs / t);
      if (c.name == "RYX" && (worstRatio < 0 || refSecs / t < worstRatio)) worstRatio = refSecs / t;
    }
  }

  std::printf("\nRound trip of a 16-byte frame (microseconds)\n\n");
  std::printf("%-10s %10s %10s %16s\n", "candidate", "median", "p99", "added vs direct");
  std::map<std::string, std::vector<double>> rtts;
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < candidates.size(); ++i) {
      Candidate& c = candidates[(i + static_cast<size_t>(round)) % candidates.size()];
      auto us = pingPong(c, 1000);
      rtts[c.name].insert(rtts[c.name].end(), us.begin(), us.end());
    }
  }
  std::map<std::string, double> added;
  const double directMedian = percentile([&] { auto v = rtts["direct"]; std::sort(v.begin(), v.end()); return v; }(), 0.5);
  for (auto& c : candidates) {
    auto v = rtts[c.name];
    std::sort(v.begin(), v.end());
    const double med = percentile(v, 0.5);
    std::printf("%-10s %10.1f %10.1f %16.1f\n", c.name.c_str(), med, percentile(v, 0.99), med - directMedian);
    added[c.name] = med - directMedian;
  }

  std::printf("\nMemory of the relay process (after the 1 MiB frames): peak resident, and private (pages no\n"
              "other process shares)\n\n");
  std::printf("%-12s %10s %10s\n", "process", "peak", "private");
  long ryxPeak = -1, ryxPrivate = -1, refPrivate = -1;
  auto row = [](const std::string& name, pid_t pid) {
    const long peak = peakRssKiB(pid), priv = privateKiB(pid);
    std::printf("%-12s %6.1f MiB %6.1f MiB\n", name.c_str(), static_cast<double>(peak) / 1024.0,
                static_cast<double>(priv) / 1024.0);
    return std::make_pair(peak, priv);
  };
  for (auto& c : candidates) {
    if (c.relayPid < 0) continue;
    auto [peak, priv] = row(c.name, c.relayPid);
    if (c.name == "RYX") {
      ryxPeak = peak;
      ryxPrivate = priv;
      // The crash watcher is a second RYX process beside the client.
      for (pid_t watcher : childrenRunning(c.relayPid, KIVO_RYX_PATH)) row("RYX watcher", watcher);
    } else if (c.name == "reference") {
      refPrivate = priv;
    }
  }

  std::printf("\nTargets\n");
  if (ryxPeak < 0) {
    std::printf("  RYX was not measured\n");
  } else {
    auto mark = [](bool met) { return met ? "met" : "MISSED"; };
    std::printf("  throughput >= 0.95x reference at every size: lowest %.2fx, %s\n", worstRatio,
                mark(worstRatio >= 0.95));
    const double ratio = added["reference"] > 0 ? added["RYX"] / added["reference"] : 0;
    std::printf("  added round trip <= 1.1x reference's: %.2fx, %s\n", ratio, mark(ratio <= 1.1));
    std::printf("  peak memory < 16 MiB: %.1f MiB, %s\n", static_cast<double>(ryxPeak) / 1024.0,
                mark(ryxPeak < 16 * 1024));
    const double privRatio = refPrivate > 0 ? static_cast<double>(ryxPrivate) / static_cast<double>(refPrivate) : 0;
    std::printf("  private memory <= 1.25x reference's: %.2fx, %s\n", privRatio,
                mark(privRatio > 0 && privRatio <= 1.25));
  }
  std::printf("  (figures from a shared machine vary from run to run; total run time %.1f s)\n",
              std::chrono::duration<double>(Clock::now() - benchStart).count());
  for (auto& c : candidates) finish(c.child);
  return 0;
}
