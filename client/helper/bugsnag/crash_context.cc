// Registers of the interrupted thread: the one place that knows the layout
// of each system's signal context.
#if defined(__APPLE__)
#include <sys/ucontext.h>
#else
#include <ucontext.h>
#endif

#include <execinfo.h>

#include "client/helper/bugsnag/crash_walk.h"

namespace kivo::bugsnag {

int UnwinderStack(void* context, void** pcs, int max, int* first, bool* exact) {
  const int n = ::backtrace(pcs, max);
  const uintptr_t pc = InterruptedRegisters(context).pc;
  *first = 0;
  *exact = false;
  // The frames above the interrupted instruction are this handler and the
  // signal trampoline.
  for (int i = 0; i < n && pc != 0; ++i) {
    if (reinterpret_cast<uintptr_t>(pcs[i]) == pc) {
      *first = i;
      *exact = true;
      break;
    }
  }
  return n;
}

Registers InterruptedRegisters(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (uc == nullptr) return {};
#if defined(__APPLE__) && defined(__x86_64__)
  const auto& r = uc->uc_mcontext->__ss;
  return {r.__rip, r.__rbp, r.__rsp};
#elif defined(__linux__) && defined(__x86_64__)
  const greg_t* r = uc->uc_mcontext.gregs;
  return {static_cast<uintptr_t>(r[REG_RIP]), static_cast<uintptr_t>(r[REG_RBP]), static_cast<uintptr_t>(r[REG_RSP])};
#elif defined(__linux__) && defined(__aarch64__)
  const auto& m = uc->uc_mcontext;
  return {static_cast<uintptr_t>(m.pc), static_cast<uintptr_t>(m.regs[29]), static_cast<uintptr_t>(m.sp)};
#else
  return {};
#endif
}

}  // namespace kivo::bugsnag
