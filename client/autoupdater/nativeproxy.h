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
// returns (a relay thread ends the process).
exitcodes::Code startAndWait(const std::string& binaryPath, const std::string& firstPayload);

// Starts a thread that moves frames from source to destination until the
// source ends (exit status 0) or a read or write fails (exit status 13).
// destination must outlive the process's threads.
Error pipeMessages(nmprotocol::Sink& destination, int source);

}  // namespace kivo::autoupdater
