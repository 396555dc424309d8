#include "client/autoupdater/messagetext.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/helper/log/log.h"

namespace kivo::autoupdater {

namespace {

bool isWordByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte at text[at] as a URL would decode it: "%2F" is "/", taking three
// bytes of the text; anything else is itself.
std::pair<char, size_t> decodedAt(std::string_view text, size_t at) {
  if (text[at] == '%' && at + 2 < text.size() && hexValue(text[at + 1]) >= 0 && hexValue(text[at + 2]) >= 0) {
    return {static_cast<char>(hexValue(text[at + 1]) * 16 + hexValue(text[at + 2])), 3};
  }
  return {text[at], 1};
}

// Masks tokens in text taken as it stands. Prefixes: "ya29." an OAuth 2.0
// access token, "1//" a refresh token, "eyJ" a JSON Web Token (base64url of
// the header's opening {"). Each runs to the next quotation mark, which in a
// JSON text is the end of the string that holds it; any byte, valid UTF-8
// or not, is part of it. Prefixes and word starts are also seen through
// percent-encoding ("refresh_token=1%2F%2F...", "Bearer%20ya29...."), as
// tokens travel in URLs and form bodies.
std::string maskPlain(std::string_view text) {
  static constexpr std::string_view kPrefixes[] = {"ya29.", "1//", "eyJ"};
  std::string out;
  size_t i = 0;
  char before = ' ';  // the decoded byte before i; the text's start counts as a word start
  while (i < text.size()) {
    size_t prefixEnd = 0;
    if (!isWordByte(before)) {
      for (auto p : kPrefixes) {
        size_t at = i, k = 0;
        for (; k < p.size() && at < text.size(); ++k) {
          auto [c, len] = decodedAt(text, at);
          if (c != p[k]) break;
          at += len;
        }
        if (k == p.size()) prefixEnd = at;
      }
    }
    if (prefixEnd == 0) {
      auto [c, len] = decodedAt(text, i);
      out.append(text.substr(i, len));
      before = c;
      i += len;
      continue;
    }
    out.append(text.substr(i, prefixEnd - i));
    out += "[masked]";
    i = std::min(text.find_first_of("'\"", prefixEnd), text.size());
    // A backslash that escapes the quote stays with it: without it the
    // quote would end a string where the text's did not, and the rest of
    // the text would pair its quotes differently.
    size_t backslashes = 0;
    while (i - backslashes > prefixEnd && text[i - backslashes - 1] == '\\') ++backslashes;
    if (i < text.size() && backslashes % 2 == 1) --i;
    before = ' ';
  }
  return out;
}

// The decoded content of a JSON string literal's inside, or nullopt when it
// is not one. A literal cut short (a bounded log prefix) is decoded as far as
// its last whole character.
std::optional<std::string> decodeJsonString(std::string_view inside, bool cut) {
  for (size_t drop = 0; drop <= (cut ? std::min<size_t>(6, inside.size()) : 0); ++drop) {
    std::string literal = "\"" + std::string(inside.substr(0, inside.size() - drop)) + "\"";
    auto doc = nlohmann::json::parse(literal, nullptr, /*allow_exceptions=*/false);
    if (doc.is_string()) return doc.get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

std::string maskTokens(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('"', i);
    out += maskPlain(text.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
    if (open == std::string_view::npos) break;
    size_t close = open + 1;
    while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
    const bool cut = close >= text.size();
    std::string_view inside = text.substr(open + 1, (cut ? text.size() : close) - open - 1);
    std::string_view literal = text.substr(open, cut ? std::string_view::npos : close - open + 1);
    i = cut ? text.size() : close + 1;
    auto decoded = decodeJsonString(inside, cut);
    if (!decoded) {
      out += maskPlain(literal);
      continue;
    }
    std::string masked = maskPlain(*decoded);
    if (masked == *decoded) {
      out += literal;
    } else {
      out += nlohmann::json(masked).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return out;
}

std::string loggableText(std::string_view text) {
  if (text.size() <= kLoggedTextMax) return maskTokens(text);
  return maskTokens(text.substr(0, kLoggedTextMax)) + " ... (" + std::to_string(text.size()) + " bytes)";
}

void logMessageText(std::string_view prefix, std::string_view text) {
  if (static_cast<int>(log::GetLevel()) < static_cast<int>(log::Level::Debug)) return;
  log::Debugf(std::string(prefix) + loggableText(text));
}

}  // namespace kivo::autoupdater
