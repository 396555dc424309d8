/*
 * Renders arbitrary bytes as a double-quoted, escaped string. DecodeUtf8 walks the input one
 * sequence at a time, isPrintable decides whether a decoded character can stand as it is, and
 * appendHex writes the escapes. Each invalid byte is escaped on its own, and decoding resumes at
 * the next byte.
 */
#include "client/common/quote.h"

#include <cstdint>
#include <cstdio>

namespace kivo {

Utf8Rune DecodeUtf8(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // cont gives the low six bits of the continuation byte at offset k, or -1 when the input ends or
  // the byte is not of the form 10xxxxxx.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Lead bytes 0xC0 and 0xC1 are left out because they can only start overlong forms; C3 A9
  // decodes to (0x03 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Overlong three-byte forms (E0 80 80 gives 0) and UTF-16 surrogate code points are rejected
    // as invalid.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

namespace {

// Characters outside the printable classes (controls, format characters,
// separators other than the ASCII space, private use, non-characters).
bool isPrintable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void appendHex(std::string& out, const char* prefix, uint32_t value, int digits) {
  char buf[16];
  // Zero-padded lower-case hex of the given width: a value of 7 with two digits gives "07".
  std::snprintf(buf, sizeof buf, "%0*x", digits, value);
  out += prefix;
  out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Utf8Rune r = DecodeUtf8(s, i);
    if (r.rune < 0) {
      // An invalid byte becomes \x and its value, so invalid input never stops the quoting.
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r.rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(r.rune)) {
          out.append(s.substr(i, r.size));
        } else if (r.rune < 0x80) {
          appendHex(out, "\\x", static_cast<uint32_t>(r.rune), 2);
        } else if (r.rune < 0x10000) {
          appendHex(out, "\\u", static_cast<uint32_t>(r.rune), 4);
        } else {
          appendHex(out, "\\U", static_cast<uint32_t>(r.rune), 8);
        }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

}  // namespace kivo
