// The client binaries' storage: their addresses, the published digest and
// the download itself.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "client/autoupdater/exitcodes/exitcodes.h"
#include "client/autoupdater/local.h"
#include "client/helper/httpclient/httpclient.h"
#include "client/helper/signature/signature.h"

namespace kivo::autoupdater {

// The response header that carries the binary's SHA-256.
inline constexpr const char* hashHeaderName = "X-Goog-Meta-Hash-Sha256";

// text as one URL path segment: A-Z a-z 0-9 - . _ ~ stay, every other byte
// becomes %XX.
std::string escapePathSegment(std::string_view text);

// The storage address of the client binary of expectedVersion.
std::string getBinaryUrl(const std::string& expectedVersion);

// HEAD on url; the digest header's single value, lower-cased, the
// announced Content-Length and the signature header's values.
HashResult getRemoteHash(const std::string& url);

// The publisher keys this build trusts (the clientSigningKeys setting).
std::span<const signature::PublicKey> buildSigningKeys();

// With keys, the storage's digest counts only when the digest answer carries
// exactly one signature header whose signature one of the keys made over
// the statement of this environment, expectedVersion, platform and digest
// (which must be 64 hexadecimal digits): whoever can write into the storage
// can serve any bytes and any digest, but cannot sign them. A refusal is
// logged at error level and written to standard error, naming url and the
// reason: MissingBinaryHash. Without keys: Ok, nothing looked at.
exitcodes::Code checkSignature(const std::string& url, const std::string& expectedVersion, const HashResult& remote,
                               std::span<const signature::PublicKey> keys);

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
