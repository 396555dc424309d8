/*
 * Keeps a version folder's entries usable: it clears a non-regular entry at the binary path
 * together with its digest record, deletes temporary downloads left by a launcher that died, and
 * gives a binary mode 0700. The functions share no state and act only on the paths they are given.
 * A failure is logged or skipped, never returned.
 */
#include "client/autoupdater/cacheentry.h"

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "client/autoupdater/digestrecord.h"
#include "client/common/fd.h"
#include "client/common/path.h"
#include "client/helper/iohelper/iohelper.h"
#include "client/helper/log/log.h"

namespace kivo::autoupdater {

// Lower-case 8-4-4-4-12 hexadecimal, as uuid_unparse_lower writes it.
bool isDownloadSuffix(std::string_view s) {
  // 32 hexadecimal digits plus four dashes, at offsets 8, 13, 18 and 23; upper-case digits fail.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void removeUnlessRegularFile(const std::string& path) {
  struct stat st;
  // lstat judges a link itself, not its target; a missing path is left alone.
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
  log::Warnf("Removing " + path + ": not a regular file");
  removeDigestRecord(path);
  if (Error err = iohelper::RemoveAll(path)) log::WithError(err).Warnf("Cannot remove " + path);
}

void removeStaleDownloads(const std::string& binaryPath, std::chrono::seconds olderThan) {
  const std::string folder = path::Dir(binaryPath);
  const std::string prefix = path::Base(binaryPath);
  auto opened = OpenFile(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (opened.err) return;
  DIR* dir = ::fdopendir(opened.value.get());
  if (dir == nullptr) return;
  // closedir closes this descriptor, so the owner must not close it too.
  opened.value.release();  // the DIR owns it now
  std::vector<std::string> stale;
  // With olderThan of 300 s, only files last written more than five minutes ago go.
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(olderThan.count());
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    // The name must be the prefix followed by exactly a suffix, so the binary itself and its
    // ".sha256" record never match.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        !isDownloadSuffix(name.substr(prefix.size()))) {
      continue;
    }
    struct stat st;
    if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_mtime < cutoff) stale.emplace_back(name);
  }
  // Names are collected during the scan and unlinked after it ends.
  for (const auto& name : stale) {
    if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) log::Infof("Removed stale download " + path::Join({folder, name}));
  }
  ::closedir(dir);
}

void makeOwnerOnlyExecutable(const std::string& path) {
  struct stat st;
  // The mask covers the setuid, setgid and sticky bits too, so only an exact 0700 skips chmod.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0700) return;
  if (::chmod(path.c_str(), 0700) != 0) {
    log::WithError(Error::FromErrno("chmod " + path, errno)).Warnf("Cannot make " + path + " executable");
  }
}

}  // namespace kivo::autoupdater
