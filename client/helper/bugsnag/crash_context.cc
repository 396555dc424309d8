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
  const uintptr_t pc = InterruptedPc(context);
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

uintptr_t InterruptedPc(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (uc == nullptr) return 0;
#if defined(__APPLE__) && defined(__x86_64__)
  return uc->uc_mcontext->__ss.__rip;
#elif defined(__linux__) && defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__linux__) && defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

uintptr_t InterruptedFp(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (uc == nullptr) return 0;
#if defined(__APPLE__) && defined(__x86_64__)
  return uc->uc_mcontext->__ss.__rbp;
#elif defined(__linux__) && defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__linux__) && defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.regs[29]);
#else
  return 0;
#endif
}

uintptr_t InterruptedSp(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (uc == nullptr) return 0;
#if defined(__APPLE__) && defined(__x86_64__)
  return uc->uc_mcontext->__ss.__rsp;
#elif defined(__linux__) && defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__linux__) && defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.sp);
#else
  return 0;
#endif
}

}  // namespace kivo::bugsnag
