// One signature check as a launch makes it, in a fresh process: libsodium
// starting and the signature tried against the keys in order. bench_startup
// runs it many times and reads the figure it prints.
//
//   bench_signature_check KEYS STATEMENT SIGNATURE [cold|init]
//     prints the milliseconds the check took, or "failed". By default as the
//     launcher makes it: libsodium prepared while a digest request of 5 ms
//     is on its way, then the check; "cold": the check with nothing
//     prepared; "init": sodium_init alone.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "client/helper/signature/signature.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const auto keys = kivo::signature::ParsePublicKeys(argv[1]);
  const char* mode = argc > 4 ? argv[4] : "";
  const bool initOnly = std::strcmp(mode, "init") == 0;
  if (!initOnly && std::strcmp(mode, "cold") != 0) {
    kivo::signature::Prepare();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto start = std::chrono::steady_clock::now();
  bool ok;
  if (initOnly) {
    ok = ::sodium_init() >= 0;
  } else {
    ok = kivo::signature::VerifyBase64(keys, argv[2], argv[3]).outcome == kivo::signature::Outcome::Verified;
  }
  std::chrono::duration<double, std::milli> t = std::chrono::steady_clock::now() - start;
  if (!ok) {
    std::puts("failed");
    return 1;
  }
  std::printf("%.4f\n", t.count());
  return 0;
}
