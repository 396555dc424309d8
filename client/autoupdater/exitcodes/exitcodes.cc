/*
 * Turns a Code into its kCodes name, or "Code(n)" for a value outside the table.
 */
#include "client/autoupdater/exitcodes/exitcodes.h"

namespace kivo::exitcodes {

std::string String(Code code) {
  const int value = static_cast<int>(code);
  if (value >= 0 && static_cast<size_t>(value) < kCodes.size()) return std::string(kCodes[value].name);
  return "Code(" + std::to_string(value) + ")";
}

}  // namespace kivo::exitcodes
