// The client binaries' storage: their addresses, the published digest and
// the download itself.
#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/autoupdater/exitcodes/exitcodes.h"
#include "client/autoupdater/local.h"
#include "client/common/fd.h"
#include "client/helper/digest/digest.h"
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

// A download of the binary across the attempts of one launch: the
// temporary file being written (kept open, never reopened by name), the
// digest of the bytes it holds so far, and what the storage said of the
// object, so that an attempt cut short can be continued by the next with a
// range request instead of starting from the first byte again.
class PartialDownload {
 public:
  // Temporary files are named beside binaryPath (getBinaryDownloadPath);
  // onNewTemp hears of each one before it is created, to remove it on the
  // way out.
  PartialDownload(std::string binaryPath, std::function<void(const std::string&)> onNewTemp);

  // The temporary file of the current download ("" before the first).
  const std::string& path() const { return path_; }
  // The whole object arrived and every byte of it was written.
  bool complete() const { return complete_; }
  // SHA-256 of what the temporary file holds, hashed on the way in; "" when
  // that is unknown (no file, or a write failed).
  std::string writtenDigest() const;
  // Nothing when the temporary path still names the file this download
  // wrote (same device and inode, a regular file); otherwise why not, with
  // the cause ENOENT when the path is gone.
  Error StillAtPath() const;
  // The next attempt starts from the first byte, into a fresh temporary.
  void Restart();
  // Whether the next call can ask for the rest only.
  bool Resumable() const { return !resumeHeaders().empty(); }
  // Bytes the last call added to the file.
  long long gained() const { return gained_; }

 private:
  friend exitcodes::Code downloadBinary(const std::string& url, PartialDownload& download, long long expectedSize);

  // The range request headers when this download can go on from where it
  // stopped, else none.
  std::vector<std::pair<std::string, std::string>> resumeHeaders() const;
  // "" when the answer continues exactly where the file stops, else why not.
  std::string rangeMismatch(const httpclient::Response& response) const;
  Error startFresh(const httpclient::Response& response);

  std::string binaryPath_;
  std::function<void(const std::string&)> onNewTemp_;
  std::string path_;
  UniqueFd file_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  digest::Hasher sha_{digest::Kind::Sha256};
  bool intact_ = false;  // every received byte is in the file and the digest
  bool complete_ = false;
  long long received_ = 0;
  long long gained_ = 0;
  // From the object's 200 answer: its length (-1 when not announced), and
  // its validator for If-Range (a strong ETag, else Last-Modified; "" when
  // it has none or does not take byte ranges).
  long long total_ = -1;
  std::string validatorName_;
  std::string validator_;
};

// GET url and stream the body into the download's temporary file. A fresh
// download (and any 200 answer) goes into a new temporary file, created
// with O_EXCL|O_NOFOLLOW and 0700; a download that was cut short asks only
// for the rest ("Range: bytes=<received>-" with If-Range) when the object
// took byte ranges and had a validator, and appends a 206 answer that
// starts exactly there and ends at the object's length. Any other 206 ends
// the attempt (CannotDownloadBinary) and the next starts from the first
// byte. A body that would take the file past expectedSize
// (kMaxBinarySize when it is -1) is cut off: CannotDownloadBinary.
exitcodes::Code downloadBinary(const std::string& url, PartialDownload& download, long long expectedSize = -1);

}  // namespace kivo::autoupdater
