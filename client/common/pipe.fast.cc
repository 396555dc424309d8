/*
 * Creates a pipe whose ends are close-on-exec from the start through pipe2, and each end is owned
 * by a UniqueFd.
 */
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "client/common/fd.h"

namespace kivo {

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {{}, Error::FromErrno("pipe", errno)};
  Result<Pipe> r;
  r.value.read.reset(fds[0]);
  r.value.write.reset(fds[1]);
  return r;
}

}  // namespace kivo
