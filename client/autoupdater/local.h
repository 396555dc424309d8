// Makes sure the client binary of the expected version is cached and
// verified against the storage's digest.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "client/autoupdater/exitcodes/exitcodes.h"

namespace kivo::autoupdater {

struct CheckBinaryResult {
  std::string path;
  exitcodes::Code code;
};

// How many times a download is tried, and the pause after each failed try:
// a whole number of milliseconds drawn evenly from pauseMin to pauseMax
// (both included).
struct DownloadPolicy {
  int attempts;
  std::chrono::milliseconds pauseMin;
  std::chrono::milliseconds pauseMax;
};

// The launcher's: five attempts, 500 to 999 ms after every failed one.
inline constexpr DownloadPolicy kDownloadPolicy{5, std::chrono::milliseconds(500), std::chrono::milliseconds(999)};

CheckBinaryResult checkBinary(const std::string& expectedVersion, const std::string& cacheFolderPath,
                              const DownloadPolicy& policy);

// ---- Steps of checkBinary ----------------------------------------------

// Appended to the binary's name in the storage and in the cache.
inline constexpr const char* binaryNameSuffix = "";

struct FolderResult {
  std::string path;
  exitcodes::Code code;
};

// <cacheFolderPath>/binary/<expectedVersion>, created with its missing
// parents (0700). Failure: logged, CannotOpenBinaryForWriting.
FolderResult getBinaryFolderPath(const std::string& expectedVersion, const std::string& cacheFolderPath);

struct HashResult {
  std::string hash;  // lower-case hexadecimal
  exitcodes::Code code;
  // The storage's Content-Length for the binary, -1 when it gave none (or
  // not one usable number). Local digests leave it at -1.
  long long size = -1;
  // Every value of the storage's signature header, in order (remote
  // digests only).
  std::vector<std::string> signatures{};
};

// SHA-256 of the file, streamed. BinaryNotAvailable when it does not exist
// (not logged), CannotOpenBinaryForReading when it cannot be opened (warning).
// A read failure part way is logged and yields the digest of what was read.
HashResult getLocalHash(const std::string& path);

// Up to policy.attempts downloads into a temporary file beside binaryPath,
// each verified against remoteHash; the first match is renamed to
// binaryPath, if the temporary name still holds the file that was written.
// Where the storage takes range requests, an attempt cut short is
// continued by the next (see downloadBinary), at once and without using up
// an attempt when it brought at least 1 MiB; the whole file's digest
// decides. The policy's pause follows every failed attempt, the last one
// included. Returns Ok on a match, else the last attempt's failure (Ok
// when it downloaded a file that did not match). The temporary file is
// gone when this returns. remoteSize bounds each download (see
// downloadBinary).
exitcodes::Code downloadTempBinary(const std::string& url, const std::string& remoteHash,
                                   const std::string& binaryPath, const DownloadPolicy& policy,
                                   long long remoteSize = -1);

// binaryPath with a fresh random UUID appended.
std::string getBinaryDownloadPath(const std::string& binaryPath);

}  // namespace kivo::autoupdater
