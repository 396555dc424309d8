// A first launch with a 100 MiB client, exec of RYX to the first frame back
// from the client (digest request, download, verification, start), against
// curl -o of the same address through the same local TLS storage. Also the
// peak memory of RYX (and the client it starts) during such a launch, and
// the same launch through connections that break every 12 MiB, against the
// clean one: its time and the bytes the storage sent.
//
//   bench_download [ROUNDS]    prints medians of interleaved rounds and
//                              whether the target is met; asserts nothing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "bench/benchutil.h"
#include "client/buildsettings/buildsettings.h"
#include "client/env/env.h"
#include "client/platform/platform.h"
#include "tests/support/storage.h"
#include "tests/support/support.h"

namespace {

using kivo::testsupport::FakeHome;
using kivo::testsupport::Storage;
using kivo::testsupport::TempDir;

const std::string kVersion = "2.3.1";

// Every cached binary of the fake home, so the next launch downloads again.
void emptyCaches(const std::string& home) {
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(home, ec)) {
    if (e.path().filename().string().rfind(".syncclient", 0) == 0) std::filesystem::remove_all(e.path() / "binary", ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kivo::platform::SetArguments(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  Storage storage;
  TempDir root, files;
  const std::string client = files / "client-100m";
  kivo::bench::writeClient(client, 100 * 1024 * 1024);
  storage.ServeBinary(kVersion, client);
  // The same object under another version, from a storage that takes byte
  // ranges and whose connections break every 12 MiB.
  const std::string cutVersion = "2.3.2";
  {
    kivo::testsupport::StorageRoute route;
    route.head = {kivo::testsupport::StorageReply::Digest(kivo::testsupport::Sha256File(client))};
    route.head[0].bodyFile = client;
    kivo::testsupport::StorageReply cut = kivo::testsupport::StorageReply::File(client);
    cut.headers = {{"Accept-Ranges", "bytes"}, {"ETag", "\"bench\""}};
    cut.ranges = true;
    cut.cutAfterBytes = 12 * 1024 * 1024;
    route.get = {cut};
    storage.SetRoute(Storage::BinaryPath(cutVersion), route);
  }
  FakeHome home(root.path());

  auto ids = kivo::env::LookupEnvConfig(kivo::buildsettings::envString);
  const std::string origin = "chrome-extension://" + (ids ? ids->AllowedExtensionId : std::string("unknown")) + "/";
  std::map<std::string, std::optional<std::string>> env = storage.Env();
  for (auto& [k, v] : home.Env()) env[k] = v;
  TempDir empty;
  env["PATH"] = empty.path() + ":/usr/bin:/bin";  // no system_profiler: the download alone

  const std::string out = files / "curl-out";
  auto curl = [&] {
    double t = kivo::bench::timeCommand({"/usr/bin/curl", "-s", "-f", "-o", out, "--proxy", storage.ProxyUrl(),
                                         "--cacert", storage.CaFile(), Storage::BinaryUrl(kVersion)});
    ::unlink(out.c_str());
    return t;
  };
  auto ryx = [&] {
    emptyCaches(home.home());
    return kivo::bench::timeFirstFrame(origin, env, kVersion);
  };

  long long cutBytes = 0;
  int cutRuns = 0;
  auto ryxCut = [&] {
    emptyCaches(home.home());
    const long long before = storage.BodyBytesSent();
    double t = kivo::bench::timeFirstFrame(origin, env, cutVersion);
    cutBytes += storage.BodyBytesSent() - before;
    ++cutRuns;
    return t;
  };

  std::printf("first launch with a 100 MiB client, %d interleaved rounds\n\n", rounds);
  auto stats = kivo::bench::interleaved(rounds, {curl, ryx, ryxCut});
  kivo::bench::print("curl -o FILE, same storage and TLS", stats[0]);
  kivo::bench::print("RYX exec to first frame back, download + verify", stats[1]);
  kivo::bench::print("RYX, the connection cut every 12 MiB", stats[2]);
  bool met = kivo::bench::printRatio("  target 1: RYX vs curl -o", stats[1], stats[0], 1.15);
  bool cutFast = kivo::bench::printRatio("  target 2: cut every 12 MiB vs clean RYX", stats[2], stats[1], 1.2);
  const double moved = cutRuns > 0 ? static_cast<double>(cutBytes) / cutRuns / (100.0 * 1024 * 1024) : 0;
  const bool lean = cutRuns > 0 && moved <= 1.05;
  std::printf("%-58s %6.3fx  (target <= 1.05x: %s)\n", "  target 3: bytes sent per cut launch vs the client's size",
              moved, lean ? "met" : "NOT met");
  emptyCaches(home.home());
  long peak = -1;
  kivo::bench::timeFirstFrame(origin, env, kVersion, {}, &peak);
  const bool small = peak > 0 && peak < 16 * 1024;
  std::printf("peak resident memory of RYX during a first launch  %.1f MiB  (target < 16 MiB: %s)\n", peak / 1024.0,
              small ? "met" : "NOT met");
  std::printf("downloads the storage served: %zu (one per launch and curl run: %d)\n",
              storage.Count("GET", Storage::BinaryPath(kVersion)), 2 * rounds + 1);
  std::printf("requests per cut launch: %.1f (nine connections needed)\n",
              cutRuns > 0 ? static_cast<double>(storage.Count("GET", Storage::BinaryPath(cutVersion))) / cutRuns : 0.0);
  std::printf("\ntarget 1 %s, target 2 %s, target 3 %s\n", met && small ? "met" : "NOT met",
              cutFast ? "met" : "NOT met", lean ? "met" : "NOT met");
  return 0;
}
