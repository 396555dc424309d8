// The client process and the message relay between it and the browser.
#pragma once

#include <string>

#include "client/autoupdater/exitcodes/exitcodes.h"
#include "client/common/error.h"
#include "client/helper/nmprotocol/nmprotocol.h"

namespace kivo::autoupdater {

// Starts the client at binaryPath with the launcher's own arguments, hands it
// firstPayload as its first message and relays frames both ways. Returns
// CannotStartCommand when the client cannot be started; otherwise never
// returns (the first relay thread to end ends the process).
exitcodes::Code startAndWait(const std::string& binaryPath, const std::string& firstPayload);

// How one direction of the relay ended.
enum class RelayEnd {
  SourceEnded,  // end of input at a frame boundary
  ReadFailed,   // a read failure, a source that ended inside a frame, a length above the limit
  WriteFailed,  // the destination did not take a frame
};

struct RelayOutcome {
  RelayEnd end = RelayEnd::SourceEnded;
  Error err;  // the failure, for ReadFailed and WriteFailed
};

// Moves frames from source to destination, unchanged, on the calling thread
// until the source ends or a read or write fails, and says which. Payloads
// are logged at debug level (masked); without debug lines, large ones may be
// moved without passing through our memory.
RelayOutcome relayFrames(int source, nmprotocol::Sink& destination);

// Ends the process as a relay's end asks: the source's end with status 0
// (an info line), a failure with its line on standard error and the error
// reply of NativeProtocolError (status 13).
[[noreturn]] void exitAfterRelay(const RelayOutcome& outcome);

// Starts a detached thread that relays from source to destination and then
// ends the process with exitAfterRelay: whichever direction ends first ends
// the run, whatever the other one is blocked in. destination must outlive
// the process's threads.
Error pipeMessages(nmprotocol::Sink& destination, int source);

}  // namespace kivo::autoupdater
