#include "client/autoupdater/nativeproxy.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/autoupdater/messagetext.h"
#include "client/autoupdater/prune.h"
#include "client/autoupdater/reply.h"
#include "client/common/exit.h"
#include "client/common/fd.h"
#include "client/common/spawn.h"
#include "client/helper/log/log.h"
#include "client/platform/platform.h"

namespace kivo::autoupdater {

using exitcodes::Code;

namespace {

struct ClientPipes {
  UniqueFd stdinWrite;   // frames to the client
  UniqueFd stdoutRead;   // frames from the client
};

// Starts the client with stdin and stdout on new pipes and stderr on the null
// device. Its argument list is its own path followed by the launcher's
// arguments; environment and working folder are inherited.
Result<ClientPipes> startClient(const std::string& binaryPath) {
  auto in = MakePipe();
  if (in.err) return {{}, in.err};
  auto out = MakePipe();
  if (out.err) return {{}, out.err};

  SpawnOptions options;
  options.program = binaryPath;
  options.argv.push_back(binaryPath);
  const auto& own = platform::Arguments();
  for (size_t i = 1; i < own.size(); ++i) options.argv.push_back(own[i]);
  options.in = in.value.read.get();
  options.out = out.value.write.get();
  options.err = SpawnOptions::kNullDevice;
  auto started = Spawn(options);
  if (started.err) return {{}, started.err};

  // The child's ends close here with the Pipe halves we do not keep. The
  // client is never waited for: it ends by its own logic once our ends close.
  return {{std::move(in.value.write), std::move(out.value.read)}, Error()};
}

}  // namespace

RelayOutcome relayFrames(int source, nmprotocol::Sink& destination) {
  // Payload text is only needed for debug lines; without them large
  // payloads may bypass our memory altogether.
  const bool logPayloads = static_cast<int>(log::GetLevel()) >= static_cast<int>(log::Level::Debug);
  nmprotocol::FrameMover mover(source, destination, logPayloads);
  for (;;) {
    auto got = mover.Read();
    if (got.err) return {RelayEnd::ReadFailed, got.err};
    if (!got.value) return {RelayEnd::SourceEnded, Error()};
    logMessageText("Received ", mover.payload());
    if (Error err = mover.Write()) return {RelayEnd::WriteFailed, err};
    logMessageText("Sent ", mover.payload());
  }
}

void exitAfterRelay(const RelayOutcome& outcome) {
  switch (outcome.end) {
    case RelayEnd::SourceEnded:
      log::Infof("No message left, exiting normally");
      ExitProcess(0);
    case RelayEnd::ReadFailed:
      StderrLine("Error reading message, stopping early: " + outcome.err.Message());
      break;
    case RelayEnd::WriteFailed:
      StderrLine("Error writing message, stopping early: " + outcome.err.Message());
      break;
  }
  exitWithErrorReply(Code::NativeProtocolError);
}

Error pipeMessages(nmprotocol::Sink& destination, int source) {
  try {
    // The thread that ends first ends the process, so that a direction
    // blocked in a read (or a main task still writing the first payload or
    // tidying the cache) does not hold the exit up.
    std::thread([&destination, source] { exitAfterRelay(relayFrames(source, destination)); }).detach();
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start relay thread: ") + e.what());
  }
  return Error();
}

Code startAndWait(const std::string& binaryPath, const std::string& firstPayload) {
  log::Debugf("Starting message proxy loop");
  auto client = startClient(binaryPath);
  if (client.err) {
    StderrLine("Could not start command: " + client.err.Message());
    return Code::CannotStartCommand;
  }
  // Both ends live as long as the process: relay threads use them until the
  // process exits, and no destructor runs then.
  const int clientOut = client.value.stdoutRead.release();
  auto* clientIn = new nmprotocol::Sink(client.value.stdinWrite.release());

  if (Error err = pipeMessages(nmprotocol::Stdout(), clientOut)) {
    StderrLine("Could not start command: " + err.Message());
    return Code::CannotStartCommand;
  }
  // The inbound relay starts only after the first payload has been written,
  // so nothing from the browser can overtake it.
  if (Error err = nmprotocol::WriteMessage(firstPayload, *clientIn)) {
    log::WithError(err).Errorf("startAndWait: Error writing first message " + loggableText(firstPayload));
  }
  if (Error err = pipeMessages(*clientIn, STDIN_FILENO)) {
    StderrLine("Could not start command: " + err.Message());
    return Code::CannotStartCommand;
  }
  // The client runs and frames flow: the idle main task tidies the cache.
  pruneCache(binaryPath);
  for (;;) ::pause();
}

}  // namespace kivo::autoupdater
