// Message digests through the operating system's own crypto library:
// OpenSSL's libcrypto on Linux, CommonCrypto (part of libSystem) on macOS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/common/error.h"

namespace kivo::digest {

enum class Kind { Md5, Sha256 };

class Hasher {
 public:
  explicit Hasher(Kind kind);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // False when the library could not set the digest up; every sum is then
  // empty, which never matches an expected value.
  bool ok() const;

  void Update(const void* data, size_t len);

  // Reads the descriptor from its offset to its end into the digest. A read
  // error ends the reading and comes back as "<what>: <reason>"; what was
  // read before it stays in the digest.
  Error UpdateFrom(int fd, const std::string& what);

  // The digest of everything given so far; more may follow.
  std::vector<uint8_t> Sum() const;
  std::string HexSum() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal digits of bytes.
std::string Hex(const uint8_t* bytes, size_t len);

}  // namespace kivo::digest
