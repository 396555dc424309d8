// Owned file descriptors and whole reads and writes that survive EINTR and
// short transfers.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "client/common/error.h"

namespace kivo {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose both ends are close-on-exec.
Result<Pipe> MakePipe();

// Opens with O_CLOEXEC added; the error names the path.
Result<UniqueFd> OpenFile(const std::string& path, int flags, unsigned mode = 0);

// Writes all of buf; a short write that cannot progress is a failure.
Error WriteAll(int fd, const void* buf, size_t len);

// Reads until len bytes arrived or the source ended. Returns the number read
// (less than len only at end of input) or a failure.
Result<size_t> ReadFull(int fd, void* buf, size_t len);

// Reads everything until end of input.
Result<std::string> ReadAll(int fd);

// Creates path and its missing parents with mode (less the umask); an
// existing folder is fine, anything else in the way is an error.
Error MkdirAll(const std::string& path, unsigned mode);

}  // namespace kivo
