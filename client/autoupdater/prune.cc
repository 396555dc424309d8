#include "client/autoupdater/prune.h"

#include "client/autoupdater/cacheentry.h"
#include "client/autoupdater/digestrecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "client/autoupdater/local.h"
#include "client/common/filetime.h"
#include "client/common/path.h"
#include "client/helper/log/log.h"

namespace kivo::autoupdater {

namespace {

// A download younger than this may still be written by another launcher,
// also by one of an older release that takes no lock.
constexpr std::chrono::minutes kTempInUse{10};
constexpr std::string_view kBuildPrefix = "syncclient-";
constexpr size_t kBuildIdLength = 10;
constexpr int kHoldAttempts = 5;
// The longest a launch waits for a version folder someone else holds.
constexpr std::chrono::seconds kHoldWait{5};

enum class Kind { Foreign, Build, Temp, Record };

// Only the names downloads give, exactly: "syncclient-", ten lower-case
// hexadecimal digest digits and the suffix; that with a temporary file's
// UUID after it; and a build's digest record. A user's
// "syncclient-notes.docx" is no build, and keeps its folder.
Kind kindOf(std::string_view name) {
  const std::string_view suffix = binaryNameSuffix;
  const size_t build = kBuildPrefix.size() + kBuildIdLength + suffix.size();
  if (name.size() < build || name.substr(0, kBuildPrefix.size()) != kBuildPrefix ||
      name.substr(kBuildPrefix.size() + kBuildIdLength, suffix.size()) != suffix) {
    return Kind::Foreign;
  }
  for (char c : name.substr(kBuildPrefix.size(), kBuildIdLength)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Kind::Foreign;
  }
  if (name.size() == build) return Kind::Build;
  if (isDownloadSuffix(name.substr(build))) return Kind::Temp;
  if (digestRecordPath(std::string(name.substr(0, build))) == name) return Kind::Record;
  return Kind::Foreign;
}

std::chrono::system_clock::time_point timeOf(const timespec& ts) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(ts.tv_sec)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ts.tv_nsec));
}

struct Entry {
  std::string name;
  struct stat st;
};

// The entries of an open folder, without following links; the descriptor
// stays the caller's.
Result<std::vector<Entry>> entriesOf(int dirFd, const std::string& shown) {
  std::vector<Entry> out;
  int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return {out, Error::FromErrno("open " + shown, errno)};
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int e = errno;
    ::close(copy);
    return {out, Error::FromErrno("fdopendir " + shown, e)};
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (struct dirent* ent = ::readdir(dir)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    Entry e{name, {}};
    if (::fstatat(dirFd, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    out.push_back(std::move(e));
  }
  return {out, Error()};
}

class Pruner {
 public:
  explicit Pruner(const std::string& binaryPath)
      : binaryPath_(binaryPath),
        versionFolder_(path::Dir(binaryPath)),
        root_(path::Dir(versionFolder_)),
        now_(std::chrono::system_clock::now()),
        cutoff_(now_ - kPruneUnusedFor) {}

  void run() {
    // Only ever inside a cache's binary folder, whatever path it is given.
    if (path::Base(root_) != "binary") return;
    auto root = OpenFile(root_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (root.err) return warn(root.err, root_);
    pruneVersions(root.value.get());
    pruneBuilds(root.value.get());
    if (freed_ > 0 || removed_ > 0) {
      log::Infof("Cache pruning: " + std::to_string(removed_) + " removed, " + std::to_string(freed_) +
                 " bytes freed");
    }
  }

 private:
  void warn(const Error& err, const std::string& what) const {
    log::WithError(err).Warnf("pruneCache: can't prune " + what);
  }

  bool unused(const struct stat& st) const { return timeOf(ModTime(st)) < cutoff_; }

  // Removes a regular file of ours from an open folder, if it is still the
  // file that was looked at.
  bool removeFile(int dirFd, const std::string& folder, const Entry& e) {
    const std::string shown = path::Join({folder, e.name});
    if (::unlinkat(dirFd, e.name.c_str(), 0) != 0) {
      if (errno != ENOENT) warn(Error::FromErrno("unlink " + shown, errno), shown);
      return false;
    }
    freed_ += static_cast<long long>(e.st.st_size);
    ++removed_;
    log::Infof("Cache pruning: removed " + shown + " (" + std::to_string(e.st.st_size) + " bytes)");
    return true;
  }

  void pruneVersions(int rootFd) {
    auto entries = entriesOf(rootFd, root_);
    if (entries.err) return warn(entries.err, root_);
    std::vector<Entry> versions;
    for (auto& e : entries.value) {
      if (S_ISDIR(e.st.st_mode)) versions.push_back(std::move(e));
    }
    std::sort(versions.begin(), versions.end(), [](const Entry& a, const Entry& b) {
      timespec x = ModTime(a.st), y = ModTime(b.st);
      return x.tv_sec != y.tv_sec ? x.tv_sec > y.tv_sec : x.tv_nsec > y.tv_nsec;
    });
    const std::string current = path::Base(versionFolder_);
    for (size_t i = kPruneKeepVersions; i < versions.size(); ++i) {
      if (versions[i].name != current && unused(versions[i].st)) removeVersion(rootFd, versions[i].name);
    }
  }

  void removeVersion(int rootFd, const std::string& name) {
    const std::string folder = path::Join({root_, name});
    int raw = ::openat(rootFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
      if (errno != ENOENT) warn(Error::FromErrno("open " + folder, errno), folder);
      return;
    }
    UniqueFd fd(raw);
    // A launcher holds the folder from before its download until it ends;
    // so does another pruner while it removes it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    struct stat held;
    if (::fstat(fd.get(), &held) != 0 || !unused(held)) return;
    auto entries = entriesOf(fd.get(), folder);
    if (entries.err) return warn(entries.err, folder);
    for (const Entry& e : entries.value) {
      const Kind kind = kindOf(e.name);
      // Someone else's file, a link or a folder: the folder is not ours alone.
      if (kind == Kind::Foreign || !S_ISREG(e.st.st_mode)) return;
      if (kind == Kind::Temp && timeOf(ModTime(e.st)) > now_ - kTempInUse) return;
    }
    for (const Entry& e : entries.value) {
      if (!removeFile(fd.get(), folder, e)) return;
    }
    // The name must still lead to the folder we emptied under our lock.
    struct stat named;
    if (::fstatat(rootFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      return;
    }
    if (::unlinkat(rootFd, name.c_str(), AT_REMOVEDIR) != 0) {
      if (errno != ENOENT) warn(Error::FromErrno("rmdir " + folder, errno), folder);
      return;
    }
    ++removed_;
    log::Infof("Cache pruning: removed " + folder);
  }

  // Other builds of the version just started; temporary files are left to
  // the download's own clean-up.
  void pruneBuilds(int rootFd) {
    const std::string name = path::Base(versionFolder_);
    int raw = ::openat(rootFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return warn(Error::FromErrno("open " + versionFolder_, errno), versionFolder_);
    UniqueFd fd(raw);
    auto entries = entriesOf(fd.get(), versionFolder_);
    if (entries.err) return warn(entries.err, versionFolder_);
    const std::string started = path::Base(binaryPath_);
    for (const Entry& e : entries.value) {
      if (e.name == started || kindOf(e.name) != Kind::Build || !S_ISREG(e.st.st_mode) || !unused(e.st)) continue;
      // Looked at again right before: a launcher may have started it since.
      struct stat again;
      if (::fstatat(fd.get(), e.name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !unused(again) ||
          again.st_ino != e.st.st_ino) {
        continue;
      }
      if (!removeFile(fd.get(), versionFolder_, e)) continue;
      // Its digest record names a file that is gone.
      const std::string record = digestRecordPath(e.name);
      struct stat rst;
      if (::fstatat(fd.get(), record.c_str(), &rst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(rst.st_mode)) {
        removeFile(fd.get(), versionFolder_, Entry{record, rst});
      }
    }
  }

  const std::string binaryPath_, versionFolder_, root_;
  const std::chrono::system_clock::time_point now_, cutoff_;
  long long freed_ = 0;
  int removed_ = 0;
};

}  // namespace

UniqueFd holdVersionFolder(const std::string& expectedVersion, const std::string& cacheFolderPath) {
  const std::string folder = path::Join({cacheFolderPath, "binary", expectedVersion});
  Error last;
  for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
    // A folder that cannot be made fails the binary check, which says so.
    if (MkdirAll(folder, 0700)) return UniqueFd();
    auto fd = OpenFile(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd.err) {
      last = fd.err;
      continue;  // removed between the two steps: make it again
    }
    // A pruner holds the folder exclusively for the moment it takes to
    // remove it; anything holding it longer must not keep the browser
    // waiting for ever. Without the hold the launch goes on as it would
    // without locks: only a pruner running just then could disturb it.
    bool locked = false;
    const auto deadline = std::chrono::steady_clock::now() + kHoldWait;
    for (;;) {
      if (::flock(fd.value.get(), LOCK_SH | LOCK_NB) == 0) {
        locked = true;
        break;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        errno = EWOULDBLOCK;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!locked) {
      last = errno == EWOULDBLOCK ? Error(folder + ": held by another process for more than " +
                                          std::to_string(kHoldWait.count()) + " s; going on without holding it")
                                  : Error::FromErrno("flock " + folder, errno);
      break;
    }
    // A pruner that removed the folder while we waited for the lock leaves
    // us holding a folder without a name; the name then leads elsewhere.
    struct stat held, named;
    if (::fstat(fd.value.get(), &held) == 0 && ::lstat(folder.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      return std::move(fd.value);
    }
    last = Error(folder + ": removed while waiting for it");
  }
  log::WithError(last).Warnf("holdVersionFolder: can't hold " + folder);
  return UniqueFd();
}

// Only the folder: the binary's own times key its recorded digest, and
// touching them would make every launch hash it again. So a build's own
// modification time is its download; one that is no longer the storage's
// build is only ever used again if the storage returns to it, and then a
// pruned one is simply downloaded anew.
void markUsed(const std::string& binaryPath) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  const std::string folder = path::Dir(binaryPath);
  if (::utimensat(AT_FDCWD, folder.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    log::WithError(Error::FromErrno("utimensat " + folder, errno)).Warnf("markUsed: can't mark " + folder + " as used");
  }
}

void pruneCache(const std::string& binaryPath) { Pruner(binaryPath).run(); }

}  // namespace kivo::autoupdater
