/*
 * Implements Hasher on OpenSSL's EVP interface: the constructor creates a context and sets it up
 * for MD5 or SHA-256, Update feeds it and Sum finishes a copy. A failed step clears ok for good,
 * so later updates are skipped and every sum is empty.
 */
#include <openssl/evp.h>

#include "client/helper/digest/digest.h"

namespace kivo::digest {

struct Hasher::State {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx;
  bool ok = false;
};

Hasher::Hasher(Kind kind) : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  const EVP_MD* md = kind == Kind::Md5 ? EVP_md5() : EVP_sha256();
  state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), md, nullptr) == 1;
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

bool Hasher::ok() const { return state_ && state_->ok; }

void Hasher::Update(const void* data, size_t len) {
  if (ok() && EVP_DigestUpdate(state_->ctx.get(), data, len) != 1) state_->ok = false;
}

std::vector<uint8_t> Hasher::Sum() const {
  if (!ok()) return {};
  // Finalising a copy leaves the running context open, so more updates may follow a sum.
  std::unique_ptr<EVP_MD_CTX, State::Free> copy(EVP_MD_CTX_new());
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), state_->ctx.get()) != 1) return {};
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(copy.get(), out.data(), &len) != 1) return {};
  out.resize(len);
  return out;
}

}  // namespace kivo::digest
