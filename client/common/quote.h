// Double-quoted text with backslash escapes, as log messages and error texts
// show paths and values ("%q").
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// Escapes ", \, the named control characters (\a \b \f \n \r \t \v), other
// non-printable characters as \xHH, \uHHHH or \UHHHHHHHH, and bytes that are
// not valid UTF-8 as \xHH. Printable characters, non-ASCII letters included,
// stay as they are.
std::string Quote(std::string_view text);

// Decodes one UTF-8 sequence at text[pos]; returns the code point and its
// length, or -1 and 1 for an invalid byte.
struct Utf8Rune {
  int32_t rune;
  size_t size;
};
Utf8Rune DecodeUtf8(std::string_view text, size_t pos);

}  // namespace kivo
