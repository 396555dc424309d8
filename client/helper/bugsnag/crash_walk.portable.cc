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

// Follows the saved frame pointers from the interrupted registers: [fp] is
// the caller's fp, [fp + 1 word] the return address.
int FramePointerStack(void* context, void** pcs, int max, int* first, bool* exact) {
  *first = 0;
  *exact = false;
  const Registers r = InterruptedRegisters(context);
  const uintptr_t pc = r.pc, sp = r.sp;
  uintptr_t fp = r.fp;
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

// backtrace() inside a signal handler may not see past the signal frame
// (macOS), so the walk starts from the interrupted registers themselves.
// Code without frame pointers (glibc's, where an abort() lands) cuts that
// walk short; when the unwinder does reach the interrupted instruction and
// sees further from there, its view is taken instead.
int InterruptedStack(void* context, void** pcs, int max, int* first, bool* exact) {
  const int n = FramePointerStack(context, pcs, max, first, exact);
  constexpr int kMax = 128;
  void* other[kMax];
  int otherFirst = 0;
  bool otherExact = false;
  const int m = UnwinderStack(context, other, max < kMax ? max : kMax, &otherFirst, &otherExact);
  if (!otherExact || m - otherFirst <= n) return n;
  for (int i = otherFirst; i < m; ++i) pcs[i - otherFirst] = other[i];
  *first = 0;
  *exact = true;
  return m - otherFirst;
}

}  // namespace kivo::bugsnag
