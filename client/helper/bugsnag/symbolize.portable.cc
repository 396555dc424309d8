#include <dlfcn.h>

#include "client/helper/bugsnag/symbolize.h"

namespace kivo::bugsnag {

StackFrame LookupFrame(const CodeAddress& addr, uint64_t* symbolStart) {
  if (symbolStart != nullptr) *symbolStart = 0;
  StackFrame f;
  f.Method = HexAddress(addr.Vaddr);
  if (addr.Module.empty()) return f;
  // The address may come from another process (a crash report); the same
  // file loaded here, moved by its own amount, holds the same code.
  for (const LoadedModule& m : LoadedModules()) {
    if (m.path != addr.Module) continue;
    const uintptr_t pc = static_cast<uintptr_t>(addr.Vaddr) + m.bias;
    if (pc < m.lo || pc >= m.hi) return f;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
      f.Method = Demangle(info.dli_sname);
      if (symbolStart != nullptr && info.dli_saddr != nullptr) {
        *symbolStart = reinterpret_cast<uintptr_t>(info.dli_saddr) - m.bias;
      }
    }
    return f;
  }
  return f;
}

}  // namespace kivo::bugsnag
