// The executable and the libraries loaded into this process, each with the
// address range of its code (ELF: its loaded segments; Mach-O: its __TEXT
// segment) and the amount it was moved by when loaded,
// so an address can be written down as (file, address inside the file) and
// read by another process. dl_iterate_phdr on Linux, dyld's image list on
// macOS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::bugsnag {

struct LoadedModule {
  std::string path;    // absolute; the main program under its own path
  uintptr_t bias = 0;  // load address minus the file's own addresses
  uintptr_t lo = 0, hi = 0;
  // Mach-O images only (ELF files leave them empty): the LC_UUID that names
  // the image's dSYM, upper case with dashes; where its header was loaded;
  // the address its __TEXT segment was linked at.
  std::string uuid;
  uintptr_t loadAddress = 0;
  uint64_t vmAddress = 0;
};

std::vector<LoadedModule> LoadedModules();

}  // namespace kivo::bugsnag
