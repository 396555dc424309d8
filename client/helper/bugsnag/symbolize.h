// Function, file and line of an address inside a loaded file. The Linux
// build reads the file's debug information with libdw; the portable one (and
// macOS) asks the dynamic linker (dladdr) for the nearest exported symbol,
// without file and line: the release's .dSYM resolves those afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/helper/bugsnag/modules.h"
#include "client/helper/bugsnag/stack.h"

namespace kivo::bugsnag {

// Method is the address in hexadecimal when no symbol is known. When
// symbolStart is given, it receives where the function begins within the
// module, 0 when no symbol is known.
StackFrame LookupFrame(const CodeAddress& addr, uint64_t* symbolStart = nullptr);

std::string HexAddress(uint64_t v);

// Where pc lies among the given modules.
CodeAddress LocateIn(const std::vector<LoadedModule>& modules, uintptr_t pc);

}  // namespace kivo::bugsnag
