// The verified digest of a cached binary, kept in a small file beside it so
// that a start with an unchanged binary need not read it all again.
//
// The record is keyed by what the kernel changes whenever the file changes:
// device, inode, size and the modification and change times in nanoseconds.
// Any difference, or a record that is missing, unreadable or malformed, means
// hashing the binary again. The record is trusted only in the user's own
// 0700 folder: whoever can write there can replace the binary itself. It
// does not cover corruption of the medium that changes no metadata.
#pragma once

#include <sys/stat.h>

#include <string>

namespace kivo::autoupdater {

// What identifies one state of a file's content.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp Of(const struct stat& st);
};

// binaryPath with ".sha256" appended.
std::string digestRecordPath(const std::string& binaryPath);

// The digest recorded for the binary whose current metadata is `binary`, or
// "" when there is no usable record for exactly that state of the file.
std::string readDigestRecord(const std::string& binaryPath, const FileStamp& binary);

// Records `digest` (64 lower-case hexadecimal digits) for the binary in the
// state `binary`, by rename of a complete file. Nothing is written outside
// the user's own 0700 folder; a failure only costs a hash on the next start.
void writeDigestRecord(const std::string& binaryPath, const FileStamp& binary, const std::string& digest);

// Removes the record, before the binary is replaced or removed.
void removeDigestRecord(const std::string& binaryPath);

}  // namespace kivo::autoupdater
