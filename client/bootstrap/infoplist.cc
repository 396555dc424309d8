#include "client/bootstrap/bootstrap.h"

#include <cstddef>

// The property list is assembled into the executable from the file itself, so
// the section holds it byte for byte. macOS tools read it from
// __TEXT,__info_plist; zig's Mach-O linker has no -sectcreate, and without
// no_dead_strip it would drop the section, which nothing references. ELF
// builds carry the same bytes in an allocated, read-only section .info_plist,
// so both tools that read the file and InfoPlist in memory find it.
#if defined(__APPLE__)
#define KIVO_PLIST_SECTION "__TEXT,__info_plist,regular,no_dead_strip"
#define KIVO_PLIST_SYMBOL(name) "_" #name
#elif defined(__ELF__)
#define KIVO_PLIST_SECTION ".info_plist,\"a\",@progbits"
#define KIVO_PLIST_SYMBOL(name) #name
#endif

#if defined(KIVO_PLIST_SECTION)
asm(".pushsection " KIVO_PLIST_SECTION "\n"
    ".globl " KIVO_PLIST_SYMBOL(kivo_info_plist_start) "\n"
    KIVO_PLIST_SYMBOL(kivo_info_plist_start) ":\n"
    ".incbin \"" KIVO_INFO_PLIST "\"\n"
    ".globl " KIVO_PLIST_SYMBOL(kivo_info_plist_end) "\n"
    KIVO_PLIST_SYMBOL(kivo_info_plist_end) ":\n"
    ".popsection\n");
extern "C" const char kivo_info_plist_start[];
extern "C" const char kivo_info_plist_end[];
#endif

namespace kivo::bootstrap {

std::string_view InfoPlist() {
#if defined(KIVO_PLIST_SECTION)
  return {kivo_info_plist_start, static_cast<size_t>(kivo_info_plist_end - kivo_info_plist_start)};
#else
  return {};
#endif
}

}  // namespace kivo::bootstrap
