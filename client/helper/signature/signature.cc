#include "client/helper/signature/signature.h"

#include <sodium.h>

#include <mutex>

namespace kivo::signature {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// sodium_init picks the fastest implementations for this CPU; verification
// before it (or after it failed) would not be libsodium's documented use.
bool sodiumReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = ::sodium_init() >= 0; });
  return ready;
}

}  // namespace

std::string EncodeBase64(const unsigned char* data, size_t len) {
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  for (size_t i = 0; i < len; i += 3) {
    unsigned bits = unsigned(data[i]) << 16;
    if (i + 1 < len) bits |= unsigned(data[i + 1]) << 8;
    if (i + 2 < len) bits |= unsigned(data[i + 2]);
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    out += i + 1 < len ? kAlphabet[(bits >> 6) & 63] : '=';
    out += i + 2 < len ? kAlphabet[bits & 63] : '=';
  }
  return out;
}

std::vector<PublicKey> ParsePublicKeys(std::string_view list) {
  std::vector<PublicKey> keys;
  if (!ForEachPublicKey(list, [&](const PublicKey& k) { keys.push_back(k); })) keys.clear();
  return keys;
}

std::string Statement(std::string_view env, std::string_view version, std::string_view platform,
                      std::string_view digest) {
  std::string s = "ryx-client-signature-v1\n";
  for (std::string_view part : {env, version, platform, digest}) {
    s.append(part);
    s += '\n';
  }
  return s;
}

Check VerifyBase64(std::span<const PublicKey> keys, std::string_view statement, std::string_view signatureBase64) {
  if (signatureBase64.empty()) return {Outcome::Empty};
  std::string bytes(signatureBase64.size() / 4 * 3 + 3, '\0');
  const long n = DecodeBase64(signatureBase64, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  if (n < 0) return {Outcome::NotBase64};
  if (static_cast<size_t>(n) != kSignatureSize) return {Outcome::WrongLength, static_cast<size_t>(n)};
  if (!sodiumReady()) return {Outcome::Unavailable};
  const auto* sig = reinterpret_cast<const unsigned char*>(bytes.data());
  for (const PublicKey& key : keys) {
    if (::crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(statement.data()),
                                      statement.size(), key.data()) == 0) {
      return {Outcome::Verified};
    }
  }
  return {Outcome::NoKeyVerifies};
}

std::array<unsigned char, kSignatureSize> Sign(std::span<const unsigned char, kSecretKeySize> secretKey,
                                               std::string_view statement) {
  static_assert(crypto_sign_BYTES == kSignatureSize && crypto_sign_PUBLICKEYBYTES == kPublicKeySize &&
                crypto_sign_SECRETKEYBYTES == kSecretKeySize && crypto_sign_SEEDBYTES == kSeedSize);
  std::array<unsigned char, kSignatureSize> sig{};
  (void)sodiumReady();
  ::crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(statement.data()),
                         statement.size(), secretKey.data());
  return sig;
}

}  // namespace kivo::signature
