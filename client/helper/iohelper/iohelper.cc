#include "client/helper/iohelper/iohelper.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "client/common/fd.h"
#include "client/common/quote.h"
#include "client/helper/digest/digest.h"
#include "client/helper/log/log.h"

namespace kivo::iohelper {

namespace {

constexpr size_t kChunk = 64 * 1024;

// Reads fd to its end in chunks, handing each to sink; the error names path.
template <class Sink>
Error readChunks(int fd, const std::string& path, Sink&& sink) {
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + path, errno);
    }
    if (n == 0) return Error();
    if (Error err = sink(buf.get(), static_cast<size_t>(n))) return err;
  }
}

// Streams source into an already opened target.
Error copyInto(const std::string& source, int targetFd, const std::string& target) {
  auto src = OpenFile(source, O_RDONLY);
  if (src.err) return src.err;
  return readChunks(src.value.get(), source, [&](const char* p, size_t n) {
    Error err = WriteAll(targetFd, p, n);
    return err ? err.Wrap(target) : Error();
  });
}

// Opens target (flags as given) and streams source into it; an open failure
// is a copy failure like any other.
Error openAndCopy(const std::string& source, const std::string& target, int flags, unsigned mode) {
  auto dst = OpenFile(target, flags, mode);
  if (dst.err) return dst.err;
  return copyInto(source, dst.value.get(), target);
}

Error writeText(int fd, const std::string& content, const std::string& target) {
  Error err = WriteAll(fd, content.data(), content.size());
  return err ? err.Wrap(target) : Error();
}

}  // namespace

std::string_view StatusWord(InstallStatus status) {
  switch (status) {
    case InstallStatus::Created: return "created";
    case InstallStatus::Unchanged: return "unchanged";
    case InstallStatus::Updated: return "updated";
    case InstallStatus::None: break;
  }
  return "";
}

InstallStatus CreateOrReplaceBinary(const std::string& source, const std::string& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0 && errno == ENOENT) {
    if (Error err = openAndCopy(source, target, O_WRONLY | O_CREAT, 0755)) {
      log::WithError(err).Errorf("CreateOrReplaceBinary: error creating " + Quote(source) + " to " + Quote(target));
    }
    log::Infof("Binary created from " + source + " to " + target);
    return InstallStatus::Created;
  }

  // A file we cannot read cannot be compared: overwriting the target from an
  // unreadable source would only wreck a working install, and calling it
  // unchanged would hide the fault.
  auto sourceSum = GetSha256Checksum(source);
  if (sourceSum.err) {
    log::WithError(sourceSum.err).Errorf("CreateOrReplaceBinary: can't compare " + Quote(source) + " to " + Quote(target));
    return InstallStatus::None;
  }
  auto targetSum = GetSha256Checksum(target);
  if (targetSum.err) {
    log::WithError(targetSum.err).Errorf("CreateOrReplaceBinary: can't compare " + Quote(source) + " to " + Quote(target));
    return InstallStatus::None;
  }
  if (sourceSum.value == targetSum.value) {
    log::Debugf("Binary unchanged from " + source + " to " + target);
    return InstallStatus::Unchanged;
  }

  if (Error err = openAndCopy(source, target, O_WRONLY | O_TRUNC, 0755)) {
    log::WithError(err).Errorf("CreateOrReplaceBinary: error replacing " + Quote(source) + " to " + Quote(target));
  }
  log::Infof("Binary created from " + source + " to " + target);
  return InstallStatus::Updated;
}

InstallStatus CreateOrReplaceTextFile(const std::string& content, const std::string& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) log::Fatalf("Error reading file " + target + ": " + Error::FromErrno("stat " + target, e).Message());
    auto fd = OpenFile(target, O_WRONLY | O_CREAT, 0644);
    if (fd.err) log::Fatalf("Error writing file " + target + ": " + fd.err.Message());
    if (Error err = writeText(fd.value.get(), content, target)) {
      log::WithError(err).Errorf("CreateOrReplaceTextFile: error creating manifest " + Quote(content) + " to " +
                                 Quote(target));
    }
    log::Infof("Text file created in " + target);
    return InstallStatus::Created;
  }

  auto in = OpenFile(target, O_RDONLY);
  if (in.err) log::Fatalf("Error reading file " + target + ": " + in.err.Message());
  std::string existing;
  Error readErr = readChunks(in.value.get(), target, [&](const char* p, size_t n) {
    existing.append(p, n);
    return Error();
  });
  if (readErr) log::Fatalf("Error reading file " + target + ": " + readErr.Message());
  in.value.reset();
  if (existing == content) {
    log::Debugf("Text file unchanged in " + target);
    return InstallStatus::Unchanged;
  }

  auto fd = OpenFile(target, O_WRONLY | O_TRUNC, 0644);
  if (fd.err) log::Fatalf("Error writing file " + target + ": " + fd.err.Message());
  if (Error err = writeText(fd.value.get(), content, target)) {
    log::WithError(err).Errorf("CreateOrReplaceTextFile: error replacing manifest " + Quote(content) + " to " +
                               Quote(target));
  }
  log::Infof("Text file updated in " + target);
  return InstallStatus::Updated;
}

Result<std::string> GetSha256Checksum(const std::string& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (fd.err) return {"", fd.err};
  digest::Hasher sha(digest::Kind::Sha256);
  if (!sha.ok()) return {"", Error("sha256: init failed")};
  Error err = readChunks(fd.value.get(), path, [&](const char* p, size_t n) {
    sha.Update(p, n);
    return Error();
  });
  if (err) return {"", err};
  std::string hex = sha.HexSum();
  if (hex.empty()) return {"", Error("sha256: final failed")};
  return {hex, Error()};
}

}  // namespace kivo::iohelper
