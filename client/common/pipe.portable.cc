#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "client/common/fd.h"

namespace kivo {

// Without pipe2 the ends are open without close-on-exec for a moment; our
// children are started through posix_spawn with every descriptor but the
// standard ones closed, so one started meanwhile by another thread inherits
// nothing of it.
Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return {{}, Error::FromErrno("pipe", errno)};
  Result<Pipe> r;
  r.value.read.reset(fds[0]);
  r.value.write.reset(fds[1]);
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return {{}, Error::FromErrno("fcntl", errno)};
  }
  return r;
}

}  // namespace kivo
