#include <execinfo.h>

#include "client/helper/bugsnag/crash_walk.h"

namespace kivo::bugsnag {

void PrepareStackWalk() {}

// glibc's backtrace() unwinds through the kernel's signal frame with the
// unwind tables, so the interrupted code is in its list; the frames above it
// are this handler and the signal trampoline.
int InterruptedStack(void* context, void** pcs, int max, int* first, bool* exact) {
  const int n = ::backtrace(pcs, max);
  const uintptr_t pc = InterruptedPc(context);
  *first = 0;
  *exact = false;
  for (int i = 0; i < n && pc != 0; ++i) {
    if (reinterpret_cast<uintptr_t>(pcs[i]) == pc) {
      *first = i;
      *exact = true;
      break;
    }
  }
  return n;
}

}  // namespace kivo::bugsnag
