#include "client/helper/bugsnag/crash_walk.h"

namespace kivo::bugsnag {

void PrepareStackWalk() {}

// glibc's backtrace() unwinds through the kernel's signal frame with the
// unwind tables, also through code built without frame pointers.
int InterruptedStack(void* context, void** pcs, int max, int* first, bool* exact) {
  return UnwinderStack(context, pcs, max, first, exact);
}

}  // namespace kivo::bugsnag
