// The error reply: how a failed native messaging run tells the extension
// what went wrong before the process ends.
#pragma once

#include "client/autoupdater/exitcodes/exitcodes.h"

namespace kivo::autoupdater {

// For a code other than Ok: logs, answers the browser with
// {"bootstrapError":"<name>"} under standard output's write lock (skipped
// when the lock or the pipe stays busy for two seconds: a relay writer may be
// stuck on a browser that stopped reading) and ends the process with the
// code as exit status, at once: no static destructors run while other
// threads may still be relaying. Writes nothing to standard error: the step
// that failed has written its line.
[[noreturn]] void exitWithErrorReply(exitcodes::Code code);

// Returns for Ok, so that each step of a run goes on only after a success;
// any other code is exitWithErrorReply.
void exitOnError(exitcodes::Code code);

}  // namespace kivo::autoupdater
