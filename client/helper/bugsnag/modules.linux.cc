#include <link.h>

#include <algorithm>

#include "client/helper/bugsnag/modules.h"
#include "client/platform/platform.h"

namespace kivo::bugsnag {

namespace {

int record(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<LoadedModule>*>(data);
  LoadedModule m;
  m.bias = info->dlpi_addr;
  m.lo = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    m.lo = std::min<uintptr_t>(m.lo, info->dlpi_addr + ph.p_vaddr);
    m.hi = std::max<uintptr_t>(m.hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  if (m.lo >= m.hi) return 0;
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
    m.path = info->dlpi_name;
  } else {
    // The main program has no name in the list.
    Result<std::string> exe = platform::ExecutablePath();
    if (exe.err) return 0;
    m.path = exe.value;
  }
  // The vDSO has a name but no file; a reader could not open it anyway.
  if (m.path.empty() || m.path.front() != '/') return 0;
  out->push_back(std::move(m));
  return 0;
}

}  // namespace

std::vector<LoadedModule> LoadedModules() {
  std::vector<LoadedModule> out;
  dl_iterate_phdr(record, &out);
  return out;
}

}  // namespace kivo::bugsnag
