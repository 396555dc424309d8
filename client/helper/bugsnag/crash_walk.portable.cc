#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "client/helper/bugsnag/crash_walk.h"

namespace kivo::bugsnag {

namespace {

// Frames are on the stack, which grows down: each saved frame pointer lies
// above the one before it, a little way off. Anything else is not a frame
// (code built without frame pointers, or a smashed stack).
constexpr uintptr_t kMaxFrameSize = 8u << 20;

bool plausibleNext(uintptr_t fp, uintptr_t next) {
  return next > fp && next - fp <= kMaxFrameSize && next % sizeof(uintptr_t) == 0;
}

// A plausible frame pointer can still point past the stack's end. Reading
// memory through a pipe lets the kernel check the address (EFAULT) instead
// of faulting inside the handler, which would lose the report.
int probeRead = -1, probeWrite = -1;

bool readWords(uintptr_t addr, uintptr_t* out, size_t words) {
  if (probeRead < 0) return false;
  const size_t len = words * sizeof(uintptr_t);
  ssize_t n;
  do {
    n = ::write(probeWrite, reinterpret_cast<const void*>(addr), len);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(len)) {
    if (n > 0) (void)::read(probeRead, out, static_cast<size_t>(n));
    return false;
  }
  do {
    n = ::read(probeRead, out, len);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(len);
}

}  // namespace

void PrepareStackWalk() {
  if (probeRead >= 0) return;
  int fds[2];
  if (::pipe(fds) != 0) return;
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  probeRead = fds[0];
  probeWrite = fds[1];
}

// backtrace() inside a signal handler may not see past the signal frame
// (macOS), so the walk starts from the interrupted registers themselves and
// follows the chain of saved frame pointers: [fp] is the caller's fp,
// [fp + 1 word] the return address.
int InterruptedStack(void* context, void** pcs, int max, int* first, bool* exact) {
  *first = 0;
  *exact = false;
  const uintptr_t pc = InterruptedPc(context);
  const uintptr_t sp = InterruptedSp(context);
  uintptr_t fp = InterruptedFp(context);
  if (pc == 0 || max <= 0) return 0;
  int n = 0;
  pcs[n++] = reinterpret_cast<void*>(pc);
  *exact = true;
  // The interrupted frame lies at or above the stack pointer.
  if (fp < sp || fp - sp > kMaxFrameSize || fp % sizeof(uintptr_t) != 0) return n;
  while (n < max) {
    uintptr_t frame[2];
    if (!readWords(fp, frame, 2) || frame[1] == 0) break;
    pcs[n++] = reinterpret_cast<void*>(frame[1]);
    if (!plausibleNext(fp, frame[0])) break;
    fp = frame[0];
  }
  return n;
}

}  // namespace kivo::bugsnag
