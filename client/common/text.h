// Small text helpers shared by the parsers.
#pragma once

#include <string_view>

namespace kivo {

// Equal when the texts differ at most in the case of ASCII letters; other
// bytes must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace kivo
