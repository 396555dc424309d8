#include "client/bootstrap/bootstrap.h"

#include <cstdint>

#if defined(__APPLE__)
#include <mach-o/getsect.h>
#include <mach-o/ldsyms.h>
#endif

#if defined(__ELF__)
// An allocated, read-only section, so the property list is both in the file
// (for tools that read the executable) and in memory (for InfoPlist).
asm(".pushsection .info_plist,\"a\",@progbits\n"
    ".globl kivo_info_plist_start\n"
    "kivo_info_plist_start:\n"
    ".incbin \"" KIVO_INFO_PLIST "\"\n"
    ".globl kivo_info_plist_end\n"
    "kivo_info_plist_end:\n"
    ".popsection\n");
extern "C" const char kivo_info_plist_start[];
extern "C" const char kivo_info_plist_end[];
#endif

namespace kivo::bootstrap {

std::string_view InfoPlist() {
#if defined(__ELF__)
  return {kivo_info_plist_start, static_cast<size_t>(kivo_info_plist_end - kivo_info_plist_start)};
#elif defined(__APPLE__)
  unsigned long size = 0;
  const uint8_t* data = getsectiondata(&_mh_execute_header, "__TEXT", "__info_plist", &size);
  if (data == nullptr) return {};
  return {reinterpret_cast<const char*>(data), size};
#else
  return {};
#endif
}

}  // namespace kivo::bootstrap
