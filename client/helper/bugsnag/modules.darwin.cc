/*
 * Lists the Mach-O images dyld has loaded, reading each through MachOImage with dyld's slide as
 * its bias. Images lacking a header or name, named by a relative path, or rejected by MachOImage
 * are skipped.
 */
#include <mach-o/dyld.h>

#include "client/helper/bugsnag/macho.h"
#include "client/helper/bugsnag/modules.h"

namespace kivo::bugsnag {

std::vector<LoadedModule> LoadedModules() {
  std::vector<LoadedModule> out;
  const uint32_t count = _dyld_image_count();
  for (uint32_t i = 0; i < count; ++i) {
    const auto* header = reinterpret_cast<const unsigned char*>(_dyld_get_image_header(i));
    const char* name = _dyld_get_image_name(i);
    if (header == nullptr || name == nullptr || name[0] != '/') continue;
    auto image = MachOImage(name, header, static_cast<uintptr_t>(_dyld_get_image_vmaddr_slide(i)));
    if (image) out.push_back(std::move(*image));
  }
  return out;
}

}  // namespace kivo::bugsnag
