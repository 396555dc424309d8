// Crash reports. On a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT)
// or std::terminate the process writes one report to standard error and then
// dies the way it would have without us (the same signal, the same status).
//
// A report is plain text:
//
//   fatal error: unexpected signal SIGSEGV (segmentation violation) code=1 addr=0x0
//   <blank line>
//   stack:
//   \t/path/to/RYX+0x1b2c4            (ELF file and address inside it)
//   \t/lib/x86_64-linux-gnu/libc.so.6+0x3c0a2
//   \t0x7ffd4b1fe000                  (address outside any known file)
//
// or, for std::terminate, a first line beginning "panic: ". On the wire the
// first line starts with the process's report token (see ReportToken), which
// the watcher checks and removes: text on standard error that merely looks
// like a report (an argument echoed by the flag parser, say) is not one. Frames are
// innermost first; each address already points into the instruction that
// faulted or made the call, so a reader looks it up as it is.
//
// When frames lie in Mach-O images (macOS), each such frame line holding the
// interrupted instruction itself ends in " pc", and the images follow the
// stack, each once, with what Bugsnag needs to apply their dSYMs: where the
// header was loaded, the address __TEXT was linked at, the UUID and the path:
//
//   images:
//   \t0x10a3c2000 0x100000000 4C4C4471-5555-3144-A1B2-C3D4E5F60718 /path/to/RYX
#pragma once

#include <cstddef>
#include <string_view>

namespace kivo::bugsnag {

inline constexpr std::string_view kSignalReportStart = "fatal error: ";
inline constexpr std::string_view kPanicReportStart = "panic: ";
inline constexpr std::string_view kReportStackLine = "stack:";
inline constexpr std::string_view kReportImagesLine = "images:";

// The length of a report token: random lower-case hexadecimal digits.
inline constexpr size_t kReportTokenLength = 32;

// Installs the handlers for this process. Call once, early, while the process
// is single-threaded; libraries loaded later appear as bare addresses.
void InstallCrashHandlers();

// This process's report token, made by InstallCrashHandlers ("" before).
// Only the watcher is told it.
std::string_view ReportToken();

}  // namespace kivo::bugsnag
