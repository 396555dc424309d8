// Turning code addresses into stack frames. An address is kept as the ELF
// file that holds it and its virtual address inside that file, so that a
// stack written by one process (a crash report) can be read by another run
// of the same executable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/helper/bugsnag/modules.h"
#include "client/helper/bugsnag/notifier.h"

namespace kivo::bugsnag {

struct CodeAddress {
  std::string Module;  // path of the ELF file; "" when unknown
  uint64_t Vaddr = 0;  // address within Module, or the raw address
};

// Where pc lies in the loaded objects of this process.
CodeAddress LocateAddress(uintptr_t pc);

// Function, file and line of the instruction at addr.Vaddr in addr.Module.
// A return address should be passed minus one so the call is found. The main
// executable's functions in our own namespace count as the project's. When
// symbolStart is given, it receives where the function begins within the
// module (0 when not known).
StackFrame Symbolize(const CodeAddress& addr, uint64_t* symbolStart = nullptr);

// Where a frame lies for Bugsnag's dSYM look-up, given the image that holds
// it as it was loaded in the reporting process: vaddr is the address looked
// up within the image (the instruction itself when exact, else one byte into
// the call before the return address), symbolStart where its function begins
// there (0: unknown). nullopt for an image without a UUID (an ELF file).
std::optional<MachOFrame> MachOFrameAt(const LoadedModule& image, uint64_t vaddr, bool exact, uint64_t symbolStart);

// The frames of a stack taken in a process whose loaded files were images:
// addresses innermost first, the first one the interrupted instruction when
// firstExact and every other a return address. Each is named by its file's
// symbols; frames in images with a UUID (Mach-O) also carry MachO.
std::vector<StackFrame> FramesAt(const std::vector<uintptr_t>& addresses, bool firstExact,
                                 const std::vector<LoadedModule>& images);

// The readable form of a mangled C++ name; the name itself when it is not one.
std::string Demangle(const char* name);

// Drops leading frames of this package and of the logger.
std::vector<StackFrame> DropOwnFrames(std::vector<StackFrame> frames);

}  // namespace kivo::bugsnag
