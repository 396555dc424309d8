/*
 * Lowers only A-Z in each byte before comparing, so other bytes, UTF-8 included, must match
 * exactly; unequal lengths fail at once.
 */
#include "client/common/text.h"

namespace kivo {

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace kivo
