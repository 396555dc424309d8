#include "client/context/context.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/common/fd.h"
#include "client/common/filetime.h"
#include "client/common/path.h"
#include "client/common/quote.h"
#include "client/common/timefmt.h"
#include "client/context/mimetypes.h"
#include "client/helper/filenames/filenames.h"
#include "client/helper/iohelper/md5.h"
#include "client/helper/log/log.h"
#include "client/common/text.h"

namespace kivo::context {

namespace {

constexpr size_t snapshotBufferSize = 4096;

// From the last "." to the end, "." included; "" without a ".".
std::string_view extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Byte length of the first `chars` code points of s (an invalid byte counts
// as one character and is kept as it is).
size_t prefixBytes(std::string_view s, size_t chars) {
  size_t pos = 0;
  for (size_t n = 0; n < chars && pos < s.size(); ++n) pos += DecodeUtf8(s, pos).size;
  return pos;
}

size_t countChars(std::string_view s) {
  size_t n = 0;
  for (size_t pos = 0; pos < s.size(); ++n) pos += DecodeUtf8(s, pos).size;
  return n;
}

// Cuts a long name to maxFilenameChars characters and keeps its extension.
// The extension's bytes, not its characters, are subtracted, so a non-ASCII
// extension leaves a shorter name. An "extension" of more than 100 bytes is
// no real extension: such a name is simply cut like a name without ".".
std::string shorten(std::string name) {
  if (countChars(name) <= maxFilenameChars) return name;
  std::string ext(extensionOf(name));
  if (ext.size() > maxFilenameChars) ext.clear();
  name.resize(prefixBytes(name, maxFilenameChars - ext.size()));
  return name + ext;
}

// mkdir -p with 0700 for every folder it makes; an existing folder is fine.
Error mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir " + dir, ENOTDIR);
  }
  std::string parent = path::Dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = mkdirAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    // Somebody else may have made it in the meantime.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir " + dir, e);
  }
  return Error();
}

// A buffer in front of a file; write errors surface from Write or Flush.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd) { buf_.reserve(snapshotBufferSize); }

  Error Write(std::string_view data) {
    while (!data.empty()) {
      size_t n = std::min(data.size(), snapshotBufferSize - buf_.size());
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (buf_.size() == snapshotBufferSize) {
        if (Error err = Flush()) return err;
      }
    }
    return Error();
  }

  Error Flush() {
    if (buf_.empty()) return Error();
    Error err = WriteAll(fd_, buf_.data(), buf_.size());
    buf_.clear();
    return err;
  }

 private:
  int fd_;
  std::string buf_;
};

Error closeChecked(UniqueFd fd) {
  if (::close(fd.release()) != 0 && errno != EINTR) return Error::FromErrno("close", errno);
  return Error();
}

}  // namespace

Error checkFileId(std::string_view fileId) {
  if (fileId.empty() || fileId == "." || fileId == ".." || fileId.find('/') != std::string_view::npos ||
      fileId.find('\0') != std::string_view::npos) {
    return Error("invalid file id " + Quote(fileId) + ": not a single folder name");
  }
  return Error();
}

Result<std::string> Context::createDirIfRequired(std::initializer_list<std::string_view> elems) {
  std::string dir = path::Join(elems);
  if (Error err = mkdirAll(dir)) return {"", err};
  return {dir, Error()};
}

Result<std::string> Context::GetFileDir(const std::string& fileId) const {
  if (Error err = checkFileId(fileId)) return {"", err};
  return createDirIfRequired({CacheDir, fileId});
}

std::string checkFilenameExt(const std::string& name, const std::string& mimeType) {
  std::string_view ext = extensionOf(name);
  std::string expected;
  auto known = ExtensionsByType(mimeType);
  if (!known.empty()) {
    // The sorted list would give ".brf" for plain text.
    expected = EqualFoldAscii(mimeType, "text/plain") ? ".txt" : known.front();
  }
  if (name.find('.') == std::string::npos) return name + expected;
  if (EqualFoldAscii(ext, expected)) return name;
  log::Warnf("checkFilenameExt: Unexpected extension for file '" + name + "' with mime type " + mimeType +
             ", expected " + expected);
  return name;
}

Result<std::string> Context::GetFilePath(const std::string& name, const std::string& fileId,
                                         const std::string& mimeType) const {
  std::string filename = checkFilenameExt(shorten(filenames::slashReplacer.Replace(name)), mimeType);
  if (filename.empty() || filename == "." || filename == "..") {
    return {"", Error("GetFilePath: " + Quote(filename) + " does not name a file")};
  }
  auto dir = GetFileDir(fileId);
  if (dir.err) {
    log::WithError(dir.err).Debugf("GetFilePath: GetFileDir failed for fid:" + fileId + ", mime type " + mimeType);
  }
  return {path::Join({dir.value, filename}), dir.err};
}

LocalFile Context::GetLocalFile(const File& file) const {
  LocalFile out;
  auto p = GetFilePath(file.Name, file.Id, file.MimeType);
  out.path = p.value;
  if (p.err) {
    log::WithError(p.err).Debugf("GetLocalFile: GetFilePath failed");
    out.err = p.err;
    return out;
  }

  Result<UniqueFd> opened;
  if (out.path.find('\0') != std::string::npos) {
    // The system would open the path cut at the NUL, i.e. another file.
    opened.err = Error::FromErrno("open " + out.path, EINVAL);
  } else {
    opened = OpenFile(out.path, O_RDONLY);
  }
  if (opened.err) {
    log::WithError(opened.err).Debugf("file open failed");
    out.err = opened.err;
    return out;
  }
  const int fd = opened.value.get();

  out.file = file;
  auto sum = iohelper::GetMd5Checksum(fd, out.path);
  out.file.Md5Checksum = sum.value;
  if (sum.err) {
    log::WithError(sum.err).Debugf("GetLocalFile: GetMd5Checksum error on '" + out.path + "'");
    out.err = sum.err;
    return out;
  }

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.err = Error::FromErrno("stat " + out.path, errno);
    log::WithError(out.err).Debugf("GetLocalFile: Stat error on '" + out.path + "'");
    return out;
  }

  // Straight from the kernel's seconds and nanoseconds, floored to
  // milliseconds: a clock's time_point cannot hold every file time.
  const timespec mtime = ModTime(st);
  auto text = timefmt::Rfc3339LocalAt(mtime.tv_sec, mtime.tv_nsec / 1000000 * 1000000, true);
  if (text.err) {
    out.err = Error("Time.MarshalText: year outside of range [0,9999]");
    log::WithError(out.err).Debugf("GetLocalFile: get modificationTime error on '" + out.path + "'");
    return out;
  }
  out.file.ModifiedTime = text.value;
  log::Debugf("GetLocalFile done on fid:" + file.Id);
  return out;
}

Result<std::string> Context::getMetadataSnapshotPath(const std::string& fileId) const {
  auto dir = GetFileDir(fileId);
  return {path::Join({dir.value, metadataSnapshotName}), dir.err};
}

Result<File> Context::GetMetadataFromSnapshot(const std::string& fileId) const {
  auto p = getMetadataSnapshotPath(fileId);
  if (p.err) return {File{}, p.err};
  auto fd = OpenFile(p.value, O_RDONLY);
  if (fd.err) return {File{}, fd.err};
  auto text = ReadAll(fd.value.get());
  if (text.err) return {File{}, text.err};
  auto decoded = DecodeFile(text.value);
  if (decoded.err) return {File{}, decoded.err};
  log::Debugf("GetMetadataFromSnapshot done on fid:" + decoded.value.Id);
  return decoded;
}

Error Context::SaveMetadataSnapshot(const File& file) const {
  auto p = getMetadataSnapshotPath(file.Id);
  if (p.err) {
    log::WithError(p.err).Errorf("get MetadataSnapshot path " + file.Id);
    return p.err;
  }
  auto fd = OpenFile(p.value, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd.err) {
    log::WithError(fd.err).Errorf("create MetadataSnapshot file " + file.Id);
    return fd.err;
  }

  BufferedWriter w(fd.value.get());
  auto encoded = EncodeFile(file);
  Error err = encoded.err ? encoded.err : w.Write(encoded.value);
  if (err) {
    log::WithError(err).Errorf("saveMetadataSnapshot Encode");
    (void)w.Flush();
    return err;
  }
  // A snapshot that did not reach the file is reported like any other
  // failure, so the caller does not count on it.
  Error flushErr = w.Flush();
  Error closeErr = closeChecked(std::move(fd.value));
  if (flushErr) return flushErr;
  if (closeErr) return closeErr;
  log::Infof("SaveMetadataSnapshot done on fid:" + file.Id);
  return Error();
}

}  // namespace kivo::context
