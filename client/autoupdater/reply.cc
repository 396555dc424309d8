#include "client/autoupdater/reply.h"

#include <chrono>
#include <string>

#include "client/common/exit.h"
#include "client/helper/log/log.h"
#include "client/helper/nmprotocol/nmprotocol.h"

namespace kivo::autoupdater {

using exitcodes::Code;

namespace {

constexpr std::chrono::milliseconds kErrorReplyWait{2000};

}  // namespace

void exitWithErrorReply(Code code) {
  const std::string name = exitcodes::String(code);
  log::Errorf("Exiting with " + name + " (code " + std::to_string(static_cast<int>(code)) + ")");
  // The name is one of ours: letters only, nothing to escape.
  const std::string reply = R"({"bootstrapError":")" + name + R"("})";
  // Bounded: a relay writer blocked on a browser that stopped reading holds
  // standard output for good, and the exit must not wait for it.
  if (Error err = nmprotocol::WriteMessageWithin(reply, nmprotocol::Stdout(), kErrorReplyWait)) {
    log::WithError(err).Errorf("exitOnError: can't write message: &{" + name + "}");
  }
  ExitProcess(static_cast<int>(code));
}

void exitOnError(Code code) {
  if (code != Code::Ok) exitWithErrorReply(code);
}

}  // namespace kivo::autoupdater
