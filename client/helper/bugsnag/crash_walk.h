// The call stack of a thread interrupted by a signal, taken inside the
// handler. Only async-signal-safe work is allowed here.
#pragma once

#include <cstdint>

namespace kivo::bugsnag {

// Sets up what InterruptedStack needs; called once before any handler runs.
void PrepareStackWalk();

// Fills pcs (innermost first) and returns how many. Entries from *first on
// belong to the interrupted code; when *exact, pcs[*first] is the
// interrupted instruction itself, and every later one a return address.
int InterruptedStack(void* context, void** pcs, int max, int* first, bool* exact);

// The unwinder's view: backtrace() from inside the handler, which reaches the
// interrupted code through the signal frame where unwind tables allow.
int UnwinderStack(void* context, void** pcs, int max, int* first, bool* exact);

// The chain of saved frame pointers from the interrupted registers; stops at
// the first link that cannot be a frame.
int FramePointerStack(void* context, void** pcs, int max, int* first, bool* exact);

// The interrupted thread's instruction, frame and stack pointers; 0 where
// unknown.
struct Registers {
  uintptr_t pc = 0, fp = 0, sp = 0;
};
Registers InterruptedRegisters(void* context);

}  // namespace kivo::bugsnag
