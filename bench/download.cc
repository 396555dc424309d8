// A first launch with a 100 MiB client, exec of RYX to the first frame back
// from the client (digest request, download, verification, start), against
// curl -o of the same address through the same local TLS storage. Also the
// peak memory of RYX (and the client it starts) during such a launch.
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

  std::printf("first launch with a 100 MiB client, %d interleaved rounds\n\n", rounds);
  auto stats = kivo::bench::interleaved(rounds, {curl, ryx});
  kivo::bench::print("curl -o FILE, same storage and TLS", stats[0]);
  kivo::bench::print("RYX exec to first frame back, download + verify", stats[1]);
  bool met = kivo::bench::printRatio("  target 1: RYX vs curl -o", stats[1], stats[0], 1.15);
  emptyCaches(home.home());
  long peak = -1;
  kivo::bench::timeFirstFrame(origin, env, kVersion, {}, &peak);
  const bool small = peak > 0 && peak < 16 * 1024;
  std::printf("peak resident memory of RYX during a first launch  %.1f MiB  (target < 16 MiB: %s)\n", peak / 1024.0,
              small ? "met" : "NOT met");
  std::printf("downloads the storage served: %zu (one per launch and curl run: %d)\n",
              storage.Count("GET", Storage::BinaryPath(kVersion)), 2 * rounds + 1);
  std::printf("\ntarget 1 %s\n", met && small ? "met" : "NOT met");
  return 0;
}
