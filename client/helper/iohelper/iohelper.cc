#include "client/helper/iohelper/iohelper.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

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

// A new file beside its target, renamed over it once filled. O_EXCL makes
// it a file of our own: never one that exists, nor what a link planted at
// the target (in a folder others can write) points to; the rename replaces
// such a link instead of writing through it. Removed unless renamed.
class FileBeside {
 public:
  explicit FileBeside(std::string target) : target_(std::move(target)) {}
  ~FileBeside() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;

  Error Open(unsigned mode) {
    sweepStale();
    std::random_device rd;
    std::string path = target_ + ".tmp-" + std::to_string(rd()) + std::to_string(rd());
    auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd.err) return fd.err;
    fd_ = std::move(fd.value);
    path_ = std::move(path);
    return Error();
  }
  bool opened() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The target's own mode, for a file that replaces an existing one.
  void KeepMode(const struct stat& target) {
    if (fd_.valid() && S_ISREG(target.st_mode)) (void)::fchmod(fd_.get(), target.st_mode & 07777);
  }
  Error RenameOverTarget() {
    fd_.reset();
    if (::rename(path_.c_str(), target_.c_str()) != 0) return Error::FromErrno("rename " + path_ + " " + target_, errno);
    path_.clear();
    return Error();
  }

 private:
  // An installer killed mid-write leaves its new file behind; one nothing
  // has written to for minutes is no longer anyone's.
  void sweepStale() const {
    const size_t slash = target_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
    const std::string prefix = target_.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-";
    auto opened = OpenFile(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (opened.err) return;
    DIR* dir = ::fdopendir(opened.value.get());
    if (dir == nullptr) return;
    opened.value.release();  // the DIR owns it now
    const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(kStaleAfter.count());
    std::vector<std::string> stale;
    while (struct dirent* ent = ::readdir(dir)) {
      std::string_view name = ent->d_name;
      if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix ||
          name.find_first_not_of("0123456789", prefix.size()) != std::string_view::npos) {
        continue;
      }
      struct stat st;
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_mtime < cutoff) {
        stale.emplace_back(name);
      }
    }
    for (const auto& name : stale) {
      if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) log::Infof("Removed stale " + folder + "/" + name);
    }
    ::closedir(dir);
  }

  static constexpr std::chrono::minutes kStaleAfter{5};
  std::string target_, path_;
  UniqueFd fd_;
};

// Streams source into the new file; an open failure of either is a copy
// failure like any other.
Error copyBeside(const std::string& source, FileBeside& file, const std::string& target, unsigned mode,
                 const struct stat* existing) {
  if (Error err = file.Open(mode)) return err;
  if (existing) file.KeepMode(*existing);
  return copyInto(source, file.fd(), target);
}

// Whether something at the target is compared at all: a link or a device is
// replaced whatever it leads to, never read.
bool comparable(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

Error writeText(int fd, const std::string& content, const std::string& target) {
  Error err = WriteAll(fd, content.data(), content.size());
  return err ? err.Wrap(target) : Error();
}

}  // namespace

Error WriteFileBeside(const std::string& content, const std::string& target, unsigned mode) {
  FileBeside file(target);
  if (Error err = file.Open(mode)) return err;
  if (Error err = writeText(file.fd(), content, target)) return err;
  return file.RenameOverTarget();
}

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
  if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT) {
    FileBeside file(target);
    Error err = copyBeside(source, file, target, 0755, nullptr);
    // What was copied takes the target's place also after a failure, as an
    // in-place write would leave it; the next run compares and repairs it.
    if (file.opened()) {
      Error renamed = file.RenameOverTarget();
      if (!err) err = renamed;
    }
    if (err) {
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
  bool known = ::lstat(target.c_str(), &st) == 0;
  if (!known || comparable(st)) {
    auto targetSum = GetSha256Checksum(target);
    if (targetSum.err) {
      log::WithError(targetSum.err).Errorf("CreateOrReplaceBinary: can't compare " + Quote(source) + " to " + Quote(target));
      return InstallStatus::None;
    }
    if (sourceSum.value == targetSum.value) {
      log::Debugf("Binary unchanged from " + source + " to " + target);
      return InstallStatus::Unchanged;
    }
  }

  FileBeside file(target);
  Error err = copyBeside(source, file, target, 0755, known ? &st : nullptr);
  if (file.opened()) {
    Error renamed = file.RenameOverTarget();
    if (!err) err = renamed;
  }
  if (err) {
    log::WithError(err).Errorf("CreateOrReplaceBinary: error replacing " + Quote(source) + " to " + Quote(target));
  }
  log::Infof("Binary created from " + source + " to " + target);
  return InstallStatus::Updated;
}

InstallStatus CreateOrReplaceTextFile(const std::string& content, const std::string& target) {
  // Writes content through a new file renamed over the target; an existing
  // target's mode is kept.
  auto replace = [&](const struct stat* existing, const char* verb) {
    FileBeside file(target);
    if (Error err = file.Open(0644)) log::Fatalf("Error writing file " + target + ": " + err.Message());
    if (existing) file.KeepMode(*existing);
    if (Error err = writeText(file.fd(), content, target)) {
      log::WithError(err).Errorf(std::string("CreateOrReplaceTextFile: error ") + verb + " manifest " + Quote(content) +
                                 " to " + Quote(target));
    }
    if (Error err = file.RenameOverTarget()) log::Fatalf("Error writing file " + target + ": " + err.Message());
  };

  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) log::Fatalf("Error reading file " + target + ": " + Error::FromErrno("stat " + target, e).Message());
    replace(nullptr, "creating");
    log::Infof("Text file created in " + target);
    return InstallStatus::Created;
  }

  if (comparable(st)) {
    auto in = OpenFile(target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (in.err) log::Fatalf("Error reading file " + target + ": " + in.err.Message());
    // One byte more than the content decides: a larger target differs, and
    // a huge one is never read whole.
    std::string existing;
    Error readErr = readChunks(in.value.get(), target, [&](const char* p, size_t n) {
      existing.append(p, std::min(n, content.size() + 1 - existing.size()));
      return existing.size() > content.size() ? Error("stop") : Error();
    });
    if (existing.size() > content.size()) readErr = Error();
    if (readErr) log::Fatalf("Error reading file " + target + ": " + readErr.Message());
    in.value.reset();
    if (existing == content) {
      log::Debugf("Text file unchanged in " + target);
      return InstallStatus::Unchanged;
    }
  }

  replace(&st, "replacing");
  log::Infof("Text file updated in " + target);
  return InstallStatus::Updated;
}

Result<std::string> GetSha256Checksum(const std::string& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (fd.err) return {"", fd.err};
  digest::Hasher sha(digest::Kind::Sha256);
  if (!sha.ok()) return {"", Error("sha256: init failed")};
  if (Error err = sha.UpdateFrom(fd.value.get(), "read " + path)) return {"", err};
  std::string hex = sha.HexSum();
  if (hex.empty()) return {"", Error("sha256: final failed")};
  return {hex, Error()};
}

}  // namespace kivo::iohelper
