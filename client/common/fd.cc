/*
 * Owns descriptors and wraps open, read, write and mkdir in loops that retry on EINTR, returning
 * failures as Error values that keep errno. MkdirAll recurses up to the first existing ancestor,
 * then creates each folder on the way back down.
 */
#include "client/common/fd.h"

#include "client/common/path.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo {

void UniqueFd::reset(int fd) {
  // Closes the old descriptor before taking the new one, so reset() with no argument only closes;
  // negative values are never closed.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  // The message names the path, for example "open /tmp/x: " followed by the system's text for the
  // errno.
  if (fd < 0) return {UniqueFd(), Error::FromErrno("open " + path, errno)};
  return {UniqueFd(fd), Error()};
}

Error WriteAll(int fd, const void* buf, size_t len) {
  auto p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", errno);
    }
    // A zero-byte write with bytes still left could loop forever, so it counts as a failure.
    if (n == 0) return Error("write: short write");
    p += n;
    len -= static_cast<size_t>(n);
  }
  return Error();
}

Result<size_t> ReadFull(int fd, void* buf, size_t len) {
  auto p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, p + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The bytes already read are counted in the returned value along with the error.
      return {got, Error::FromErrno("read", errno)};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return {got, Error()};
}

Result<std::string> ReadAll(int fd) {
  Result<std::string> r;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = Error::FromErrno("read", errno);
      return r;
    }
    if (n == 0) return r;
    r.value.append(buf, static_cast<size_t>(n));
  }
}

Error MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error("mkdir " + path + ": not a directory");
  }
  std::string parent = path::Dir(path);
  // Recursion stops at "." or "/", or when Dir returns the same path: "a/b" creates "a" first
  // (Dir("a") is "."), then "a/b".
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile; only a folder will do.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir " + path, e);
  }
  return Error();
}

}  // namespace kivo
