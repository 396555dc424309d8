#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "client/common/fd.h"
#include "client/common/path.h"
#include "client/helper/iohelper/iohelper.h"

namespace kivo::iohelper {

namespace {

// Removes the entry `name` of the folder open as parentFd. Folders are
// entered through openat with O_NOFOLLOW, so a link that replaced a folder
// between the check and the open is not followed either.
Error removeAt(int parentFd, const std::string& name, const std::string& shownPath) {
  if (::unlinkat(parentFd, name.c_str(), 0) == 0) return Error();
  int e = errno;
  if (e == ENOENT) return Error();
  if (e != EISDIR && e != EPERM) return Error::FromErrno("unlinkat " + shownPath, e);

  struct stat st;
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Error();
    return Error::FromErrno("lstat " + shownPath, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error::FromErrno("unlinkat " + shownPath, e);

  Error first;
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    first = Error::FromErrno("open " + shownPath, errno);
  } else {
    DIR* dir = ::fdopendir(fd);  // owns fd from here on
    if (dir == nullptr) {
      first = Error::FromErrno("fdopendir " + shownPath, errno);
      ::close(fd);
    } else {
      std::vector<std::string> names;
      while (struct dirent* ent = ::readdir(dir)) {
        std::string child = ent->d_name;
        if (child != "." && child != "..") names.push_back(std::move(child));
      }
      for (const auto& child : names) {
        Error err = removeAt(::dirfd(dir), child, shownPath + "/" + child);
        if (err && !first) first = err;
      }
      ::closedir(dir);
    }
  }
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = Error::FromErrno("rmdir " + shownPath, errno);
  }
  return first;
}

}  // namespace

Error RemoveAll(const std::string& path) {
  if (path.empty()) return Error();
  std::string clean = path::Clean(path);
  std::string base = path::Base(clean);
  if (base == "/" || base == "." || base == "..") return Error("RemoveAll " + path + ": invalid argument");
  auto parent = OpenFile(path::Dir(clean), O_RDONLY | O_DIRECTORY);
  if (parent.err) {
    struct stat st;
    if (::lstat(clean.c_str(), &st) != 0 && errno == ENOENT) return Error();
    return parent.err;
  }
  return removeAt(parent.value.get(), base, clean);
}

Error RemoveAllAt(int dirFd, const std::string& name, const std::string& shownPath) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Error("RemoveAll " + shownPath + ": invalid argument");
  }
  return removeAt(dirFd, name, shownPath);
}

}  // namespace kivo::iohelper
