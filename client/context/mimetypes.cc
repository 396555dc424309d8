#include "client/context/mimetypes.h"

#include <fcntl.h>

#include "client/common/fd.h"

namespace kivo::context {

namespace {

// Debian and its relatives ship the table in package media-types.
constexpr char systemMimeTypesFile[] = "/etc/mime.types";

// Types common enough that a machine without the system file (macOS ships
// none in this place) must still know them. Each line repeats the system
// file's line for the type (media-types 10.0.0), so the answer for these
// types is the same with and without that file.
constexpr std::string_view builtinMimeTypes =
    "application/epub+zip epub\n"
    "application/gzip gz\n"
    "application/json json\n"
    "application/msword doc\n"
    "application/pdf pdf\n"
    "application/rtf rtf\n"
    "application/vnd.ms-excel xls xlm xla xlc xlt xlw\n"
    "application/vnd.ms-powerpoint ppt pps\n"
    "application/vnd.openxmlformats-officedocument.presentationml.presentation pptx\n"
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet xlsx\n"
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document docx\n"
    "application/wasm wasm\n"
    "application/x-tar tar\n"
    "application/xml xml\n"
    "application/zip zip\n"
    "audio/mpeg mpga mpega mp1 mp2 mp3\n"
    "audio/x-wav wav\n"
    "image/avif avif hif\n"
    "image/gif gif\n"
    "image/heic heic\n"
    "image/jpeg jpeg jpg jpe jfif\n"
    "image/png png\n"
    "image/svg+xml svg svgz\n"
    "image/tiff tiff tif\n"
    "image/webp webp\n"
    "text/calendar ics ifb\n"
    "text/css css\n"
    "text/csv csv\n"
    "text/html html htm shtml\n"
    "text/javascript es js mjs\n"
    "text/markdown md markdown\n"
    "text/plain txt text pot brf srt\n"
    "video/mp4 mp4 mpg4 m4v\n"
    "video/quicktime qt mov\n";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !isSpace(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// RFC 2045 token characters.
bool isTokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

size_t tokenLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  return n;
}

// "type/subtype" lower-cased and trimmed, or "" when it is not made of
// tokens. A lone type without subtype passes, as it simply finds nothing.
std::string mediaType(std::string_view mimeType) {
  std::string_view base = mimeType.substr(0, mimeType.find(';'));
  while (!base.empty() && isSpace(base.front())) base.remove_prefix(1);
  while (!base.empty() && isSpace(base.back())) base.remove_suffix(1);
  size_t t = tokenLength(base);
  if (t == 0) return "";
  std::string_view rest = base.substr(t);
  if (!rest.empty()) {
    if (rest.front() != '/') return "";
    rest.remove_prefix(1);
    size_t s = tokenLength(rest);
    if (s == 0 || s != rest.size()) return "";
  }
  return lower(base);
}

const MimeTable& processTable() {
  static const MimeTable table = [] {
    MimeTable t;
    ParseMimeTypes(builtinMimeTypes, t);
    auto fd = OpenFile(systemMimeTypesFile, O_RDONLY);
    if (!fd.err) {
      auto text = ReadAll(fd.value.get());
      if (!text.err) ParseMimeTypes(text.value, t);
    }
    return t;
  }();
  return table;
}

}  // namespace

void ParseMimeTypes(std::string_view text, MimeTable& table) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    auto f = fields(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (f.size() <= 1 || f[0].front() == '#') continue;
    auto& exts = table[lower(f[0])];
    for (size_t i = 1; i < f.size(); ++i) {
      if (f[i].front() == '#') break;
      exts.insert("." + lower(f[i]));
    }
  }
}

std::vector<std::string> ExtensionsByType(const MimeTable& table, std::string_view mimeType) {
  std::string key = mediaType(mimeType);
  if (key.empty()) return {};
  auto it = table.find(key);
  if (it == table.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<std::string> ExtensionsByType(std::string_view mimeType) {
  return ExtensionsByType(processTable(), mimeType);
}

}  // namespace kivo::context
