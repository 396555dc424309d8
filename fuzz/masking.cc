// Token masking of message text before it is logged. A token planted where
// a word begins, in any spelling a URL, a form body or a JSON string gives
// it ("ya29.", "1//", "eyJ", with percent-encoding or JSON escapes, after a
// separator written either way), never shows in what is logged, whatever
// text surrounds it; and masking what was masked changes nothing.
//
// Input: byte 0 chooses the prefix, its spelling and the separator; byte 1
// where the token goes; the rest is the surrounding text, from which
// quotation marks and backslashes are taken out, so that the token's
// place (inside or outside a JSON string) is the one chosen.

#include <cstdint>
#include <string>
#include <string_view>

#include "client/autoupdater/messagetext.h"
#include "fuzz/check.h"

namespace au = kivo::autoupdater;

namespace {

// Never in the surrounding text, so finding it means the token leaked.
constexpr std::string_view kSecret = "Q~SECRET~Q";

std::string percent(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) out += {'%', hex[c >> 4], hex[c & 15]};
  return out;
}

std::string jsonEscaped(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c == '/') {
      out += "\\/";
    } else {
      out += "\\u00";
      out += {hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

std::string surrounding(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '"' && c != '\\' && c != '~') out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view raw(reinterpret_cast<const char*>(data + 2), size - 2);

  // Masking is idempotent on any text.
  const std::string once = au::maskTokens(raw);
  FUZZ_CHECK(au::maskTokens(once) == once);

  static constexpr std::string_view kPrefixes[] = {"ya29.", "1//", "eyJ"};
  static constexpr std::string_view kSeparators[] = {" ", "=", ":", "&", "%20", "%3D", "%3A", "\t"};
  const std::string_view prefix = kPrefixes[data[0] % 3];
  std::string_view separator = kSeparators[data[0] / 3 % 8];
  const int spelling = data[0] / 24 % 4;  // plain, percent, JSON string, JSON string with escapes
  // A JSON string holds a tab only escaped.
  if (spelling >= 2 && separator == "\t") separator = "\\t";
  const std::string text = surrounding(raw);
  const size_t at = text.empty() ? 0 : data[1] % (text.size() + 1);
  // The token ends where its string does, or at the end of the text.
  std::string token;
  switch (spelling) {
    case 0: token = std::string(separator) + std::string(prefix) + std::string(kSecret); break;
    case 1: token = std::string(separator) + percent(prefix) + std::string(kSecret); break;
    case 2: token = "\"" + std::string(separator) + std::string(prefix) + std::string(kSecret) + "\""; break;
    default: token = "\"" + std::string(separator) + jsonEscaped(prefix) + std::string(kSecret) + "\""; break;
  }
  // Outside a string the token runs to the end of the text, so it goes last
  // there; inside one it may go anywhere.
  const std::string planted = spelling < 2 ? text + token : text.substr(0, at) + token + text.substr(at);
  // "Q~" starts the secret and nothing else: not even the start of the
  // token may show, also where the logged text is cut short inside it.
  FUZZ_CHECK(au::maskTokens(planted).find("Q~") == std::string::npos);
  FUZZ_CHECK(au::loggableText(planted).find("Q~") == std::string::npos);
  return 0;
}
