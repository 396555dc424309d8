/*
 * Computes the MD5 of a whole open file whatever its current offset. md5Checksum saves the offset,
 * rewinds to the start, streams the file through digestFromStart, then seeks back. GetMd5Checksum
 * turns the 16 bytes into hexadecimal text and times the run so that slow digests get an info log
 * line.
 */
#include "client/helper/iohelper/md5.h"

#include <algorithm>
#include <cerrno>
#include <vector>
#include <unistd.h>

#include "client/common/quote.h"
#include "client/common/timefmt.h"
#include "client/helper/digest/digest.h"
#include "client/helper/log/log.h"

namespace kivo::iohelper {

namespace {

// Streams from offset 0 to the end of the file; the caller owns the offset.
Result<std::array<uint8_t, 16>> digestFromStart(int fd) {
  digest::Hasher md5(digest::Kind::Md5);
  if (!md5.ok()) return {{}, Error("md5: cannot initialise the digest")};
  if (Error err = md5.UpdateFrom(fd, "read")) return {{}, err};
  std::vector<uint8_t> sum = md5.Sum();
  std::array<uint8_t, 16> out{};
  // A digest of any length other than 16 bytes is a failure here, so a partial copy into the array
  // cannot happen.
  if (sum.size() != out.size()) return {{}, Error("md5: digest failed")};
  std::copy(sum.begin(), sum.end(), out.begin());
  return {out, Error()};
}

}  // namespace

Result<std::array<uint8_t, 16>> md5Checksum(int fd) {
  off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) return {{}, Error::FromErrno("seek", errno)};
  if (::lseek(fd, 0, SEEK_SET) < 0) return {{}, Error::FromErrno("seek", errno)};

  auto res = digestFromStart(fd);
  // The restore is tried even after a failed digest. Its own seek error replaces the result only
  // when the digest succeeded, so the first failure is the one reported.
  if (::lseek(fd, start, SEEK_SET) < 0 && !res.err) {
    return {{}, Error::FromErrno("seek", errno)};
  }
  return res;
}

Result<std::string> GetMd5Checksum(int fd, std::string_view name) {
  auto started = std::chrono::steady_clock::now();
  Result<std::string> out;
  auto sum = md5Checksum(fd);
  if (sum.err) {
    out.err = sum.err;
  } else {
    out.value = digest::Hex(sum.value.data(), sum.value.size());
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  // For example, a 2 s run exceeds the 1300 ms threshold and is logged with the quoted name; a 1 s
  // run logs nothing.
  if (elapsed > md5ChecksumDurationLogThreshold) {
    log::Infof("iohelper.GetMd5Checksum: in " +
               Quote(timefmt::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))) +
               " finished checksum of file at " + Quote(name));
  }
  return out;
}

}  // namespace kivo::iohelper
