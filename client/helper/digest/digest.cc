#include "client/helper/digest/digest.h"

#include "client/common/hex.h"

namespace kivo::digest {

std::string Hex(const uint8_t* bytes, size_t len) { return HexBytes(bytes, len); }

std::string Hasher::HexSum() const {
  std::vector<uint8_t> sum = Sum();
  return Hex(sum.data(), sum.size());
}

}  // namespace kivo::digest
