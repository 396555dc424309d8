// The launcher: process initialisation, the main operation of a native
// messaging run and the version handshake. The error reply that ends a failed
// run is in reply.h.
#pragma once

#include <optional>
#include <string>

#include "client/autoupdater/exitcodes/exitcodes.h"
#include "client/command/version/version.h"

namespace kivo::autoupdater {

// Work every process does before the main operation, while no log file is
// open yet (its lines go to standard error).
void processInit();

// The main operation. Returns only when the run was not a native messaging
// run (installer modes, a refused caller); otherwise the process ends by an
// exit from a failing step or from the relay.
void Main();

struct InitialMessage {
  std::optional<std::string> payload;  // nullopt: standard input ended first
  exitcodes::Code code = exitcodes::Code::Ok;
};

// Reads the first frame from standard input.
InitialMessage readInitialMessage();

struct Handshake {
  version::Version version;
  exitcodes::Code code = exitcodes::Code::Ok;
};

// Checks the first payload: a JSON Version message whose command is
// "version" and whose expected version is one path element.
Handshake initVersionHandshake(const std::optional<std::string>& payload);

}  // namespace kivo::autoupdater
