// Hexadecimal digits for every text that shows bytes or numbers in base 16:
// digests, URL escapes, echoed control characters, addresses in crash
// reports. The pointer forms allocate nothing and call nothing, so the crash
// handler may use them inside a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivo {

inline constexpr char kHexDigitsLower[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// The digit of the low four bits of v.
constexpr char HexDigit(unsigned v, bool upper = false) {
  return (upper ? kHexDigitsUpper : kHexDigitsLower)[v & 0xf];
}

// The two digits of b at out[0] and out[1]; returns out + 2.
constexpr char* PutHexByte(char* out, unsigned char b, bool upper = false) {
  out[0] = HexDigit(b >> 4, upper);
  out[1] = HexDigit(b, upper);
  return out + 2;
}

// The most digits PutHexNumber writes.
inline constexpr size_t kMaxHexNumberDigits = 2 * sizeof(uint64_t);

// The lower-case digits of v without leading zeros ("0" for 0), written so
// that they end just before end; returns where they begin. The room before
// end must hold kMaxHexNumberDigits.
constexpr char* PutHexNumber(char* end, uint64_t v) {
  char* p = end;
  do {
    *--p = HexDigit(static_cast<unsigned>(v));
    v >>= 4;
  } while (v != 0);
  return p;
}

inline void AppendHexByte(std::string& out, unsigned char b, bool upper = false) {
  char two[2];
  PutHexByte(two, b, upper);
  out.append(two, 2);
}

// Two lower-case digits per byte.
inline std::string HexBytes(const uint8_t* bytes, size_t len) {
  std::string out;
  out.reserve(2 * len);
  for (size_t i = 0; i < len; ++i) AppendHexByte(out, bytes[i]);
  return out;
}

// "0x" and the digits of v, as PutHexNumber writes them.
inline std::string HexNumber(uint64_t v) {
  char buf[kMaxHexNumberDigits];
  char* end = buf + sizeof buf;
  char* begin = PutHexNumber(end, v);
  return "0x" + std::string(begin, end);
}

static_assert(HexDigit(0) == '0' && HexDigit(10) == 'a' && HexDigit(15, true) == 'F' && HexDigit(0x1f) == 'f');

}  // namespace kivo
