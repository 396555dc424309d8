// The launcher: process initialisation, the main operation of a native
// messaging run, the version handshake and the exit with an error reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// Returns for Ok. Otherwise logs, answers the browser with
// {"bootstrapError":"<name>"} under standard output's write lock (skipped
// when the lock or the pipe stays busy for two seconds: a relay writer may be
// stuck on a browser that stopped reading) and ends the process with the
// code as exit status, at once: no static destructors run while other
// threads may still be relaying.
void exitOnError(exitcodes::Code code);

// Message text as it may be logged: OAuth 2.0 access tokens ("ya29."),
// refresh tokens ("1//") and JSON Web Tokens ("eyJ") are masked, each up to
// the next ' or " or the end of the text. A token counts only where a word
// begins (not inside "heyJude"). JSON strings are masked on their decoded
// text, so escapes ("1\/\/", "ya29\u002e") hide nothing; a string that
// held a token is written back re-encoded.
std::string maskTokens(std::string_view text);

// The most bytes of one message that a log line shows.
inline constexpr size_t kLoggedTextMax = 1024;

// maskTokens of the first kLoggedTextMax bytes of text; a longer text is
// followed by " ... (<length> bytes)".
std::string loggableText(std::string_view text);

// Logs prefix + loggableText(text) at debug level; costs nothing when debug
// lines are filtered out.
void logMessageText(std::string_view prefix, std::string_view text);

// Writes text and a line end to standard error in one write.
void stderrLine(const std::string& text);

}  // namespace kivo::autoupdater
