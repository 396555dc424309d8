// The client binaries' storage: their addresses, the published digest and
// the download itself.
#pragma once

#include <string>
#include <string_view>

#include "client/autoupdater/exitcodes/exitcodes.h"
#include "client/autoupdater/local.h"
#include "client/helper/httpclient/httpclient.h"

namespace kivo::autoupdater {

// The response header that carries the binary's SHA-256.
inline constexpr const char* hashHeaderName = "X-Goog-Meta-Hash-Sha256";

// text as one URL path segment: A-Z a-z 0-9 - . _ ~ stay, every other byte
// becomes %XX.
std::string escapePathSegment(std::string_view text);

// The storage address of the client binary of expectedVersion.
std::string getBinaryUrl(const std::string& expectedVersion);

// HEAD on url; the digest header's single value, lower-cased, and the
// announced Content-Length.
HashResult getRemoteHash(const std::string& url);

// Ok for status 200; any other status is logged and mapped: 500 and above
// TemporaryDownloadError, 400 to 499 BinaryNotAvailable, else
// CannotDownloadBinary.
exitcodes::Code checkResponseCode(const httpclient::Response& response);

// The most a download may bring when the storage announced no length.
inline constexpr long long kMaxBinarySize = 512LL * 1024 * 1024;

// GET url and stream the body into tempPath (created or truncated, 0700).
// A body longer than expectedSize (kMaxBinarySize when it is -1) is cut off:
// CannotDownloadBinary. When written is given, it receives the SHA-256 of
// what tempPath holds afterwards, hashed on the way in, if this call opened
// the file and every write succeeded; otherwise it is left empty.
exitcodes::Code downloadBinary(const std::string& url, const std::string& tempPath, long long expectedSize = -1,
                               std::string* written = nullptr);

}  // namespace kivo::autoupdater
