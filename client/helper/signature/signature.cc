/*
 * Verifies and makes Ed25519 signatures over build statements with libsodium, and encodes base64.
 * Starting the library runs once through a shared once_flag: Prepare launches it on a detached
 * thread (or inline when no thread can be had), and sodiumReady either runs it itself or waits on
 * the condition variable until finish records the result. VerifyBase64 checks the signature text's
 * shape before waiting on the library, then tries keys in order until one verifies.
 */
#include "client/helper/signature/signature.h"

#include <sodium.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace kivo::signature {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// RFC 8032, section 7.1, test 1: the empty message under its key.
constexpr unsigned char kKnownKey[kPublicKeySize] = {
    0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
    0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
constexpr unsigned char kKnownSignature[kSignatureSize] = {
    0xe5, 0x56, 0x43, 0x00, 0xc3, 0x60, 0xac, 0x72, 0x90, 0x86, 0xe2, 0xcc, 0x80, 0x6e, 0x82, 0x8a,
    0x84, 0x87, 0x7f, 0x1e, 0xb8, 0xe5, 0xd9, 0x74, 0xd8, 0x73, 0xe0, 0x65, 0x22, 0x49, 0x01, 0x55,
    0x5f, 0xb8, 0x82, 0x15, 0x90, 0xa3, 0x3b, 0xac, 0xc6, 0x1e, 0x39, 0x70, 0x1c, 0xf9, 0xb4, 0x6b,
    0xd2, 0x5b, 0xf5, 0xf0, 0x59, 0x5b, 0xbe, 0x24, 0x65, 0x51, 0x41, 0x43, 0x8e, 0x7a, 0x10, 0x0b};

// sodium_init picks the implementations for this CPU; nothing is verified
// before it. The known answer then shows the library computes what
// Ed25519 defines, here, before any answer of the storage depends on it.
bool startSodium() {
  // sodium_init returns -1 only on failure; 1 means it was already initialised, which is accepted.
  if (::sodium_init() < 0) return false;
  // A one-byte array gives a valid pointer for the zero-length message.
  static const unsigned char empty[1] = {0};
  if (::crypto_sign_verify_detached(kKnownSignature, empty, 0, kKnownKey) != 0) return false;
  unsigned char wrong[kSignatureSize];
  std::memcpy(wrong, kKnownSignature, sizeof wrong);
  // Flipping one bit must make verification fail, so a library that accepts everything does not
  // pass.
  wrong[0] ^= 1;
  return ::crypto_sign_verify_detached(wrong, empty, 0, kKnownKey) != 0;
}

// Shared start state: finished and usable are written only under mu, and usable means something
// only once finished is true.
std::once_flag started;
std::mutex mu;
std::condition_variable done;
bool finished = false;
bool usable = false;

// notify_all wakes every thread waiting in sodiumReady, not just one.
void finish(bool ok) {
  std::lock_guard<std::mutex> lock(mu);
  finished = true;
  usable = ok;
  done.notify_all();
}

bool sodiumReady() {
  // When Prepare already claimed the flag, this does nothing and the wait below lasts until its
  // thread calls finish.
  std::call_once(started, [] { finish(startSodium()); });
  std::unique_lock<std::mutex> lock(mu);
  done.wait(lock, [] { return finished; });
  return usable;
}

}  // namespace

void Prepare() {
  std::call_once(started, [] {
    try {
      // call_once completes as soon as the thread is launched, not when the start is done.
      std::thread([] { finish(startSodium()); }).detach();
    } catch (const std::system_error&) {
      finish(startSodium());  // no thread to be had: start here instead
    }
  });
}

std::string EncodeBase64(const unsigned char* data, size_t len) {
  std::string out;
  // Four characters per started group of three bytes: 4 bytes gives (4+2)/3*4 = 8.
  out.reserve((len + 2) / 3 * 4);
  for (size_t i = 0; i < len; i += 3) {
    unsigned bits = unsigned(data[i]) << 16;
    if (i + 1 < len) bits |= unsigned(data[i + 1]) << 8;
    if (i + 2 < len) bits |= unsigned(data[i + 2]);
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    // A last group of one byte gives two characters and "==".
    out += i + 1 < len ? kAlphabet[(bits >> 6) & 63] : '=';
    out += i + 2 < len ? kAlphabet[bits & 63] : '=';
  }
  return out;
}

std::vector<PublicKey> ParsePublicKeys(std::string_view list) {
  std::vector<PublicKey> keys;
  // One bad entry discards keys already collected, so no partial list is returned.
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
  // The buffer always fits the decoded text (88 characters give 69 bytes of room), so a negative
  // result means the text was not base64.
  std::string bytes(signatureBase64.size() / 4 * 3 + 3, '\0');
  const long n = DecodeBase64(signatureBase64, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  if (n < 0) return {Outcome::NotBase64};
  if (static_cast<size_t>(n) != kSignatureSize) return {Outcome::WrongLength, static_cast<size_t>(n)};
  if (!sodiumReady()) return {Outcome::Unavailable};
  const auto* sig = reinterpret_cast<const unsigned char*>(bytes.data());
  // With no keys the loop is skipped and NoKeyVerifies is returned.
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
