#include "client/autoupdater/messagetext.h"

#include <algorithm>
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

void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += {static_cast<char>(0xc0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3f))};
  } else if (cp < 0x10000) {
    out += {static_cast<char>(0xe0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 0x3f)),
            static_cast<char>(0x80 | (cp & 0x3f))};
  } else {
    out += {static_cast<char>(0xf0 | cp >> 18), static_cast<char>(0x80 | (cp >> 12 & 0x3f)),
            static_cast<char>(0x80 | (cp >> 6 & 0x3f)), static_cast<char>(0x80 | (cp & 0x3f))};
  }
}

// The code unit of "\uXXXX" at text[at], or -1.
long unicodeEscape(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    if (hexValue(text[k]) < 0) return -1;
    v = v * 16 + hexValue(text[k]);
  }
  return v;
}

// The decoded content of a string literal's inside. The escapes JSON knows
// are decoded and anything else (a raw control character, a bad escape, an
// escape cut short by a bounded log prefix) is kept as it stands, as a person
// reading the log would take it: read as raw text instead, "\teyJ..." would
// hide a token's word start behind the escape's letter. For a JSON string
// this is exactly its decoded text.
std::string decodeJsonString(std::string_view inside) {
  static constexpr std::string_view kEscaped = "\"\\/bfnrt", kMeant = "\"\\/\b\f\n\r\t";
  std::string out;
  for (size_t i = 0; i < inside.size();) {
    if (inside[i] != '\\' || i + 1 == inside.size()) {
      out += inside[i++];
    } else if (size_t k = kEscaped.find(inside[i + 1]); k != std::string_view::npos) {
      out += kMeant[k];
      i += 2;
    } else if (long unit = unicodeEscape(inside, i); unit >= 0) {
      i += 6;
      long low = unit >= 0xd800 && unit < 0xdc00 ? unicodeEscape(inside, i) : -1;
      if (low >= 0xdc00 && low < 0xe000) {
        appendUtf8(out, 0x10000 + ((static_cast<unsigned>(unit) - 0xd800) << 10) + (static_cast<unsigned>(low) - 0xdc00));
        i += 6;
      } else {
        appendUtf8(out, unit >= 0xd800 && unit < 0xe000 ? 0xfffd : static_cast<unsigned>(unit));
      }
    } else {
      out += inside[i++];
    }
  }
  return out;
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
    const std::string decoded = decodeJsonString(inside);
    const std::string masked = maskPlain(decoded);
    if (masked == decoded) {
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
