// Turning code addresses into stack frames. An address is kept as the ELF
// file that holds it and its virtual address inside that file, so that a
// stack written by one process (a crash report) can be read by another run
// of the same executable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
// executable's functions in our own namespace count as the project's.
StackFrame Symbolize(const CodeAddress& addr);

// The readable form of a mangled C++ name; the name itself when it is not one.
std::string Demangle(const char* name);

// Drops leading frames of this package and of the logger.
std::vector<StackFrame> DropOwnFrames(std::vector<StackFrame> frames);

}  // namespace kivo::bugsnag
