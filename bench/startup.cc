// How long a browser waits for the launcher: from exec of RYX to the first
// frame the client sends back through it, with the client binary already in
// the cache, next to the floor (exec of /bin/true) and to one HEAD request
// of the same local storage by curl. Also what proxy detection (one run of
// the system profiler) and starting the crash watcher cost on their own, and
// what a build with signing keys adds (bench_signature_check).
//
//   bench_startup [RUNS]    prints medians and minimums; asserts nothing.
#include <fcntl.h>
#include <sodium.h>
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
#include "client/helper/signature/signature.h"
#include "client/helper/systemproxy/systemproxy.h"
#include "bench/benchutil.h"
#include "client/platform/platform.h"
#include "tests/support/storage.h"
#include "tests/support/support.h"

namespace {

using kivo::bench::Clock;
using kivo::bench::measure;
using kivo::bench::Ms;
using kivo::bench::print;
using kivo::bench::timeCommand;
using kivo::bench::timeFirstFrame;
using kivo::bench::writeClient;
using kivo::testsupport::FakeHome;
using kivo::testsupport::Storage;
using kivo::testsupport::TempDir;

const std::string kVersion = "2.3.1";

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

// The signed build's check in a fresh process, as a launch pays it (the
// first call starts libsodium): the figure bench_signature_check prints.
double timeSignatureCheck(const std::vector<std::string>& args) {
  kivo::testsupport::ProcessOptions o;
  o.argv = {KIVO_BENCH_SIGNATURE_CHECK};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = kivo::testsupport::Run(o);
  if (r.status != 0) return -1;
  return std::atof(r.out.c_str());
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
  if (kivo::bugsnag::IsWatcherInstance()) kivo::bugsnag::BecomeWatcherAndExit({});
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
  if (timeFirstFrame(origin, env, kVersion) < 0) std::printf("(the first launch, which fills the cache, got no frame back)\n");
  print("RYX exec to first frame back, cached binary", measure(runs, [&] { return timeFirstFrame(origin, env, kVersion); }));
  env["PATH"] = empty.path() + ":/usr/bin:/bin";
  print("  the same without system_profiler on PATH",
        measure(runs, [&] { return timeFirstFrame(origin, env, kVersion); }));

  std::printf("\nTargets (medians of %d interleaved rounds, ratios within this run)\n\n", runs);
  // The same launch with a small and a large client: what the large one
  // costs beyond it is reading it again.
  const std::string small = "2.3.2", large = "2.3.3";
  writeClient(root / "client-16k", 16 * 1024);
  writeClient(root / "client-100m", 100 * 1024 * 1024);
  storage.ServeBinary(small, root / "client-16k");
  storage.ServeBinary(large, root / "client-100m");
  for (auto* v : {&small, &large}) {
    if (timeFirstFrame(origin, env, *v) < 0) std::printf("(the launch that caches %s got no frame back)\n", v->c_str());
  }
  auto cached = kivo::bench::interleaved(runs, {[&] { return timeFirstFrame(origin, env, small); },
                                               [&] { return timeFirstFrame(origin, env, large); }});
  print("cached launch, 16 KiB client", cached[0]);
  print("cached launch, 100 MiB client", cached[1]);
  bool met2 = kivo::bench::printRatio("  target 2: 100 MiB vs 16 KiB", cached[1], cached[0], 1.2);

  // The system's certificates, with the storage's CA added, seen only inside
  // a private mount namespace: RYX without SSL_CERT_FILE against curl -I,
  // which parses the whole bundle.
  std::optional<bool> met3;
  TempDir certs;
  if (::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0 &&
      std::system(("cp -a /etc/ssl/certs/. '" + certs.path() + "' && cd '" + certs.path() +
                   "' && cp '" + storage.CaFile() + "' kivo-bench-ca.pem && cat kivo-bench-ca.pem >> ca-certificates.crt"
                   " && ln -s kivo-bench-ca.pem \"$(openssl x509 -hash -noout -in kivo-bench-ca.pem).0\"")
                      .c_str()) == 0) {
    const std::vector<std::string> inView = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                             "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"", certs.path()};
    auto systemEnv = env;
    systemEnv["SSL_CERT_FILE"] = std::nullopt;
    systemEnv["SSL_CERT_DIR"] = std::nullopt;
    const std::string smallUrl = Storage::BinaryUrl(small);
    std::vector<std::string> curlHead = inView;
    for (const char* a : {"/usr/bin/curl", "-s", "-f", "-I", "-o", "/dev/null", "--proxy"}) curlHead.push_back(a);
    curlHead.push_back(storage.ProxyUrl());
    curlHead.push_back(smallUrl);
    // The same two with only the storage's CA: what the system store adds.
    std::vector<std::string> curlHeadOwnCa = curlHead;
    curlHeadOwnCa.insert(curlHeadOwnCa.end() - 1, {"--cacert", storage.CaFile()});
    auto bundle = kivo::bench::interleaved(runs, {[&] { return timeCommand(curlHead); },
                                                 [&] { return timeFirstFrame(origin, systemEnv, small, inView); },
                                                 [&] { return timeCommand(curlHeadOwnCa); },
                                                 [&] { return timeFirstFrame(origin, env, small, inView); }});
    print("curl -I, system CA bundle (+ storage CA)", bundle[0]);
    print("cached launch, 16 KiB client, system CA store", bundle[1]);
    print("  curl -I with only the storage CA", bundle[2]);
    print("  cached launch with only the storage CA", bundle[3]);
    std::printf("%-58s curl %+.1f ms, RYX %+.1f ms\n", "  what the system store adds", bundle[0].median - bundle[2].median,
                bundle[1].median - bundle[3].median);
    met3 = kivo::bench::printRatio("  target 3: RYX vs curl -I", bundle[1], bundle[0], 1.0);
  } else {
    std::printf("target 3 skipped: needs root and unshare for a private view of /etc/ssl/certs\n");
  }

  // A signed build against the same build without keys, both served the
  // same signed digest answer of the 16 KiB client (the build without keys
  // ignores the signature).
  const std::string digest16k = kivo::testsupport::Sha256File(root / "client-16k");
  const auto keys = kivo::signature::ParsePublicKeys(KIVO_TEST_SIGNING_KEYS);
  unsigned char seed[kivo::signature::kSeedSize], sk[kivo::signature::kSecretKeySize];
  kivo::signature::PublicKey pk{};
  std::fill(std::begin(seed), std::end(seed), 0x22);  // the second test key
  ::crypto_sign_seed_keypair(pk.data(), sk, seed);
  const std::string statement = kivo::signature::Statement(kivo::buildsettings::envString, small,
                                                           kivo::platform::Target().downloadPlatform, digest16k);
  const auto signature = kivo::signature::Sign(std::span<const unsigned char, kivo::signature::kSecretKeySize>(sk), statement);
  const std::string signatureB64 = kivo::signature::EncodeBase64(signature.data(), signature.size());
  {
    kivo::testsupport::StorageRoute route;
    auto head = kivo::testsupport::StorageReply::Digest(digest16k);
    head.headers.push_back({kivo::signature::kSignatureHeaderName, signatureB64});
    head.bodyFile = root / "client-16k";
    route.head = {head};
    route.get = {kivo::testsupport::StorageReply::File(root / "client-16k")};
    storage.SetRoute(Storage::BinaryPath(small), route);
  }
  auto signedRuns = kivo::bench::interleaved(
      runs, {[&] { return timeFirstFrame(origin, env, small); },
             [&] { return timeFirstFrame(origin, env, small, {}, nullptr, KIVO_RYX_SIGNED_PATH); }});
  print("cached launch, 16 KiB client, build without keys", signedRuns[0]);
  print("cached launch, 16 KiB client, build with two keys", signedRuns[1]);
  std::printf("%-58s %+.2f ms (launch-to-launch spread: the figure below decides)\n", "  difference of medians",
              signedRuns[1].median - signedRuns[0].median);
  // Signed with the second key: the first is tried in vain, as while a
  // publisher rotates keys; with the first key it is one verification.
  unsigned char sk1[kivo::signature::kSecretKeySize];
  std::fill(std::begin(seed), std::end(seed), 0x11);
  ::crypto_sign_seed_keypair(pk.data(), sk1, seed);
  const auto sig1 = kivo::signature::Sign(std::span<const unsigned char, kivo::signature::kSecretKeySize>(sk1), statement);
  const std::string sig1B64 = kivo::signature::EncodeBase64(sig1.data(), sig1.size());
  auto parts = kivo::bench::interleaved(
      runs * 4, {[&] { return timeSignatureCheck({KIVO_TEST_SIGNING_KEYS, statement, sig1B64}); },
                 [&] { return timeSignatureCheck({KIVO_TEST_SIGNING_KEYS, statement, signatureB64}); },
                 [&] { return timeSignatureCheck({KIVO_TEST_SIGNING_KEYS, statement, signatureB64, "cold"}); },
                 [&] { return timeSignatureCheck({KIVO_TEST_SIGNING_KEYS, statement, signatureB64, "init"}); }});
  std::printf("  the check after the digest request, libsodium started during it (fresh process):\n");
  print("    signed with the first key", parts[0]);
  print("    signed with the second key (both tried)", parts[1]);
  print("  the same check, nothing started before it", parts[2]);
  print("    of which sodium_init (CPU feature probe, random seed)", parts[3]);
  // A build normally trusts one key; a second one only while the publisher
  // rotates, and then a build signed with the new key costs one more try.
  bool met4 = keys.size() == 2 && parts[0].failures == 0 && parts[0].median <= 0.1;
  bool met4b = keys.size() == 2 && parts[1].failures == 0 && parts[1].median <= 0.1;
  std::printf("%-58s %.3f ms, target at most 0.100 ms: %s\n", "  target 4: what the check adds, signed with the first key",
              parts[0].median, met4 ? "met" : "NOT met");
  std::printf("%-58s %.3f ms, target at most 0.100 ms: %s\n", "  target 4b: the same, second key (rotation)",
              parts[1].median, met4b ? "met" : "NOT met");

  std::printf("\ntarget 2 %s, target 3 %s, target 4 %s (4b %s)\n", met2 ? "met" : "NOT met",
              !met3 ? "not measured" : *met3 ? "met" : "NOT met", met4 ? "met" : "NOT met", met4b ? "met" : "NOT met");

  std::printf("\nparts\n");
  print("system_profiler run (stand-in script printing a report)",
        measure(runs, [&] { return timeProfiler(bin.path()); }));
  print("StartWatcher in the first instance (spawn, pipe, dup2)", measure(runs, timeStartWatcher));
  std::printf("\nThe real system_profiler on macOS takes far longer than the stand-in; the launcher\n"
              "waits for it (at most %lld s) and so does the watcher instance.\n",
              static_cast<long long>(kivo::systemproxy::kSystemProfilerTimeLimit.count()));
  return 0;
}
