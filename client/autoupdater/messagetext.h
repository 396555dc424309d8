// Message payloads as they may appear in the log: tokens masked, length
// bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::autoupdater {

// Message text as it may be logged: OAuth 2.0 access tokens ("ya29."),
// refresh tokens ("1//") and JSON Web Tokens ("eyJ") are masked, each up to
// the next ' or " or the end of the text. A token counts only where a word
// begins (not inside "heyJude"). JSON strings are masked on their decoded
// text, so escapes ("1\/\/", "ya29\u002e") hide nothing; a string that
// held a token is written back re-encoded.
std::string maskTokens(std::string_view text);

// The most bytes of one message that a log line shows.
inline constexpr size_t kLoggedTextMax = 1024;

// maskTokens of the first kLoggedTextMax bytes of text; a longer text is
// followed by " ... (<length> bytes)".
std::string loggableText(std::string_view text);

// Logs prefix + loggableText(text) at debug level; costs nothing when debug
// lines are filtered out.
void logMessageText(std::string_view prefix, std::string_view text);

}  // namespace kivo::autoupdater
