#include <mach-o/dyld.h>
#include <mach-o/loader.h>

#include <algorithm>
#include <cstring>

#include "client/helper/bugsnag/modules.h"

namespace kivo::bugsnag {

std::vector<LoadedModule> LoadedModules() {
  std::vector<LoadedModule> out;
  const uint32_t count = _dyld_image_count();
  for (uint32_t i = 0; i < count; ++i) {
    const auto* header = reinterpret_cast<const mach_header_64*>(_dyld_get_image_header(i));
    const char* name = _dyld_get_image_name(i);
    if (header == nullptr || name == nullptr || name[0] != '/' || header->magic != MH_MAGIC_64) continue;
    LoadedModule m;
    m.path = name;
    m.bias = static_cast<uintptr_t>(_dyld_get_image_vmaddr_slide(i));
    m.lo = UINTPTR_MAX;
    const auto* cmd = reinterpret_cast<const load_command*>(header + 1);
    for (uint32_t c = 0; c < header->ncmds; ++c) {
      if (cmd->cmd == LC_SEGMENT_64) {
        const auto* seg = reinterpret_cast<const segment_command_64*>(cmd);
        // __PAGEZERO maps nothing: no access, and it spans the low 4 GiB.
        if (seg->initprot != 0 && seg->vmsize != 0) {
          m.lo = std::min<uintptr_t>(m.lo, seg->vmaddr + m.bias);
          m.hi = std::max<uintptr_t>(m.hi, seg->vmaddr + seg->vmsize + m.bias);
        }
      }
      cmd = reinterpret_cast<const load_command*>(reinterpret_cast<const char*>(cmd) + cmd->cmdsize);
    }
    if (m.lo < m.hi) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace kivo::bugsnag
