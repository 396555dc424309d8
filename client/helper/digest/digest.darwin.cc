#include <CommonCrypto/CommonDigest.h>

#include <algorithm>
#include <limits>

#include "client/helper/digest/digest.h"

// MD5 is what the cloud reports for file content, a checksum and no
// security measure; CommonCrypto marks it deprecated for the latter.
#pragma clang diagnostic ignored "-Wdeprecated-declarations"

namespace kivo::digest {

// The contexts are plain structs: a copy is a snapshot of the running digest.
struct Hasher::State {
  Kind kind;
  CC_MD5_CTX md5;
  CC_SHA256_CTX sha256;
};

Hasher::Hasher(Kind kind) : state_(std::make_unique<State>()) {
  state_->kind = kind;
  if (kind == Kind::Md5) {
    CC_MD5_Init(&state_->md5);
  } else {
    CC_SHA256_Init(&state_->sha256);
  }
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

bool Hasher::ok() const { return state_ != nullptr; }

void Hasher::Update(const void* data, size_t len) {
  if (!ok()) return;
  auto p = static_cast<const uint8_t*>(data);
  // CC_LONG is 32 bits wide.
  while (len > 0) {
    const CC_LONG n = static_cast<CC_LONG>(std::min<size_t>(len, std::numeric_limits<CC_LONG>::max()));
    if (state_->kind == Kind::Md5) {
      CC_MD5_Update(&state_->md5, p, n);
    } else {
      CC_SHA256_Update(&state_->sha256, p, n);
    }
    p += n;
    len -= n;
  }
}

std::vector<uint8_t> Hasher::Sum() const {
  if (!ok()) return {};
  if (state_->kind == Kind::Md5) {
    CC_MD5_CTX copy = state_->md5;
    std::vector<uint8_t> out(CC_MD5_DIGEST_LENGTH);
    CC_MD5_Final(out.data(), &copy);
    return out;
  }
  CC_SHA256_CTX copy = state_->sha256;
  std::vector<uint8_t> out(CC_SHA256_DIGEST_LENGTH);
  CC_SHA256_Final(out.data(), &copy);
  return out;
}

}  // namespace kivo::digest
