// The one way the program ends its own process, and the one way it writes a
// line to standard error.
#pragma once

#include <string_view>

namespace kivo {

// Statuses of the stops that are not a launcher exit code. They coincide
// with the codes 1 (CannotReadInitialVersionCommand) and 2
// (InitialMessageNotVersionCommand) of the launcher's table, and installers
// and the extension already know them by these numbers, so they stay. The
// extension can still tell them apart: only a table code comes with an
// error reply, and a start-up stop happens before the handshake is read.
//
// A fatal-level log line, a log folder that cannot be created, conflicting
// installer flags.
inline constexpr int kStatusFatal = 1;
// A start-up that cannot go on: an unknown environment, no home folder, a
// log file name template that cannot be read or filled, a log file that
// cannot be opened.
inline constexpr int kStatusStartupStop = 2;

// Ends the process at once with status, like _exit: no static destructors,
// no atexit handlers, no flushing of stdio, and every other thread ends
// wherever it is. Other threads may still be relaying or holding locks, so
// nothing that waits for them may run. Every place that ends the process
// comes through here (crash handlers excepted: they end by the signal).
[[noreturn]] void ExitProcess(int status);

// Writes text and a line end to standard error in one write; a failure is
// ignored, as there is nowhere left to report it. Not for signal handlers:
// it allocates.
void StderrLine(std::string_view text);

// StderrLine(text), then ExitProcess(status).
[[noreturn]] void ExitWithStderrLine(std::string_view text, int status);

}  // namespace kivo
