// MD5 digests of open files, as the cloud reports them for file content.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/common/error.h"

namespace kivo::iohelper {

// Digests that take longer than this are logged at info level.
inline constexpr std::chrono::nanoseconds md5ChecksumDurationLogThreshold = std::chrono::milliseconds(1300);

// The MD5 of the whole file behind fd as 32 lower-case hexadecimal digits.
// `name` is the path the file was opened with; it only appears in the log
// line of a slow run. The file offset is where it was before the call
// (see md5Checksum).
Result<std::string> GetMd5Checksum(int fd, std::string_view name);

// The 16-byte MD5 of the whole file behind fd, read from its start whatever
// the current offset. The offset is put back on every way out once it was
// moved; a failure to put it back is reported only when nothing else failed.
// Fails without side effects when the offset cannot be read (e.g. a pipe).
Result<std::array<uint8_t, 16>> md5Checksum(int fd);

}  // namespace kivo::iohelper
