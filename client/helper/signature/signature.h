// Publisher signatures of client builds: Ed25519 (libsodium) over a statement
// that names the environment, version and platform a build is meant for, so
// a signature made for one build cannot be replayed for another.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::signature {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;
// libsodium's secret key: the 32-byte seed followed by the public key.
inline constexpr size_t kSecretKeySize = 64;
inline constexpr size_t kSeedSize = 32;

using PublicKey = std::array<unsigned char, kPublicKeySize>;

// The metadata header of the storage's digest answer that carries the
// signature, as base64.
inline constexpr const char* kSignatureHeaderName = "X-Goog-Meta-Signature-Ed25519";

// ---- base64 ----------------------------------------------------------------
// Standard alphabet, padded, and canonical (unused bits zero): every byte
// string has exactly one text, so nothing about a signature or key can be
// smuggled in its spelling.

namespace detail {
constexpr int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace detail

// Decodes text into out (room for cap bytes). Returns the decoded length, or
// -1 when text is not canonical padded base64 or does not fit.
constexpr long DecodeBase64(std::string_view text, unsigned char* out, size_t cap) {
  if (text.size() % 4 != 0) return -1;
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4] = {};
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return -1;  // a letter after '='
      v[j] = detail::base64Value(c);
      if (v[j] < 0) return -1;
    }
    const unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    if (pad == 2 && (v[1] & 0x0f) != 0) return -1;
    if (pad == 1 && (v[2] & 0x03) != 0) return -1;
    const size_t bytes = 3 - static_cast<size_t>(pad);
    if (n + bytes > cap) return -1;
    out[n++] = static_cast<unsigned char>(bits >> 16);
    if (bytes > 1) out[n++] = static_cast<unsigned char>(bits >> 8);
    if (bytes > 2) out[n++] = static_cast<unsigned char>(bits);
  }
  return static_cast<long>(n);
}

std::string EncodeBase64(const unsigned char* data, size_t len);

// ---- the build setting -----------------------------------------------------

constexpr bool isBlank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

// Calls fn(key) for each public key of a comma-separated list of base64
// keys (spaces around a key are ignored; a blank list has none). Returns
// false, having stopped, at the first entry that is not the base64 of
// exactly 32 bytes. constexpr, so a build with a malformed key does not
// compile.
template <class Fn>
constexpr bool ForEachPublicKey(std::string_view list, Fn&& fn) {
  if (isBlank(list)) return true;
  size_t start = 0;
  while (true) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    PublicKey key{};
    if (DecodeBase64(item, key.data(), key.size()) != static_cast<long>(kPublicKeySize)) return false;
    fn(key);
    if (end == list.size()) return true;
    start = end + 1;
  }
}

constexpr bool ValidPublicKeyList(std::string_view list) {
  return ForEachPublicKey(list, [](const PublicKey&) {});
}

// The keys of a list that ValidPublicKeyList accepts (empty otherwise).
std::vector<PublicKey> ParsePublicKeys(std::string_view list);

// ---- statements and verification ------------------------------------------

// What the publisher signs:
// "ryx-client-signature-v1\n<env>\n<version>\n<platform>\n<digest>\n".
std::string Statement(std::string_view env, std::string_view version, std::string_view platform,
                      std::string_view digest);

enum class Outcome {
  Verified,
  Empty,         // the header value is empty
  NotBase64,     // not canonical padded base64
  WrongLength,   // decodes to something other than 64 bytes
  NoKeyVerifies, // a signature, but none of the keys made it for statement
  Unavailable,   // the library did not start or failed its known answer
};

struct Check {
  Outcome outcome;
  size_t decodedLength = 0;  // for WrongLength
};

// Starts libsodium and proves it with a known-answer verification on a
// thread of its own, so that the check that follows finds it started and
// its code and tables in memory: a launch calls this before its digest
// request and the start overlaps the network wait. Optional; calling it again
// does nothing.
void Prepare();

// Checks a base64 signature header value against statement under each key
// in turn (waiting for Prepare's work, or doing it, first).
Check VerifyBase64(std::span<const PublicKey> keys, std::string_view statement, std::string_view signatureBase64);

// ---- signing (the publisher's side) ----------------------------------------

// Signs statement with a libsodium secret key; the detached 64-byte
// signature.
std::array<unsigned char, kSignatureSize> Sign(std::span<const unsigned char, kSecretKeySize> secretKey,
                                               std::string_view statement);

}  // namespace kivo::signature
