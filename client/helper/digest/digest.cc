#include "client/helper/digest/digest.h"

namespace kivo::digest {

std::string Hex(const uint8_t* bytes, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (size_t i = 0; i < len; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string Hasher::HexSum() const {
  std::vector<uint8_t> sum = Sum();
  return Hex(sum.data(), sum.size());
}

}  // namespace kivo::digest
