// File extensions known for a MIME type.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::context {

// Lower-cased "type/subtype" -> lower-cased extensions with their leading ".".
using MimeTable = std::map<std::string, std::set<std::string>>;

// Adds the entries of a mime.types text (one type per line, then its
// extensions without the dot; "#" starts a comment) to table.
void ParseMimeTypes(std::string_view text, MimeTable& table);

// The extensions known for mimeType (parameters after ";" ignored, letter
// case ignored), each with its leading ".", in ascending byte order. Empty
// for an unknown or unparsable type. The table is the built-in one merged
// with the system's file, loaded once on first use.
std::vector<std::string> ExtensionsByType(std::string_view mimeType);

// The same lookup in a given table.
std::vector<std::string> ExtensionsByType(const MimeTable& table, std::string_view mimeType);

}  // namespace kivo::context
