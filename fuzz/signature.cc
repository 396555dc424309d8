// The signature header of the storage's digest answer, as a signed build
// reads it. The decoder must accept exactly the canonical base64 texts (what
// it accepts encodes back to the same text, and every accepted length is
// what the text's length says), and the check must classify the value the
// way those rules do, never verifying a signature none of the keys made.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/helper/signature/signature.h"
#include "fuzz/check.h"

namespace sig = kivo::signature;

namespace {

// The public key of seed 32 x 0x11 (the tests' first publisher key).
constexpr std::string_view kKeys = "0EqyMnQrtKs6E2i9RhXk5tAiSrcaAWuvhSCjMsl3hzc=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<unsigned char> out(size / 4 * 3 + 3);
  const long n = sig::DecodeBase64(text, out.data(), out.size());
  if (n >= 0) {
    FUZZ_CHECK(size % 4 == 0);
    FUZZ_CHECK(static_cast<size_t>(n) <= size / 4 * 3 && static_cast<size_t>(n) + 2 >= size / 4 * 3);
    FUZZ_CHECK(sig::EncodeBase64(out.data(), static_cast<size_t>(n)) == text);
  }
  static const std::vector<sig::PublicKey> keys = sig::ParsePublicKeys(kKeys);
  FUZZ_CHECK(keys.size() == 1);
  const sig::Check check = sig::VerifyBase64(keys, "ryx-client-signature-v1\nprod-oss\n2.3.1\ndarwin-amd64\n", text);
  if (size == 0) {
    FUZZ_CHECK(check.outcome == sig::Outcome::Empty);
  } else if (n < 0) {
    FUZZ_CHECK(check.outcome == sig::Outcome::NotBase64);
  } else if (n != static_cast<long>(sig::kSignatureSize)) {
    FUZZ_CHECK(check.outcome == sig::Outcome::WrongLength && check.decodedLength == static_cast<size_t>(n));
  } else {
    // Forging a signature is out of a fuzzer's reach: a verified one here
    // would mean the check accepts what it should not.
    FUZZ_CHECK(check.outcome == sig::Outcome::NoKeyVerifies);
  }
  return 0;
}
