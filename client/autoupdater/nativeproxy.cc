#include "client/autoupdater/nativeproxy.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/autoupdater/autoupdater.h"
#include "client/common/fd.h"
#include "client/helper/log/log.h"
#include "client/platform/platform.h"

extern char** environ;

namespace kivo::autoupdater {

using exitcodes::Code;

namespace {

struct ClientPipes {
  UniqueFd stdinWrite;   // frames to the client
  UniqueFd stdoutRead;   // frames from the client
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

Error spawnError(const char* what, int rc) { return Error(std::string(what) + ": " + std::strerror(rc)); }

// Starts the client with stdin and stdout on new pipes and stderr on the null
// device. Its argument list is its own path followed by the launcher's
// arguments; environment and working folder are inherited.
Result<ClientPipes> startClient(const std::string& binaryPath) {
  auto in = MakePipe();
  if (in.err) return {{}, in.err};
  auto out = MakePipe();
  if (out.err) return {{}, out.err};

  SpawnActions actions;
  int rc = ::posix_spawn_file_actions_adddup2(actions.get(), in.value.read.get(), STDIN_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), out.value.write.get(), STDOUT_FILENO);
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our own fds are close-on-exec; this also keeps out any the launcher
  // inherited without that flag.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
#endif
  if (rc != 0) return {{}, spawnError("posix_spawn_file_actions", rc)};

  // The launcher ignores SIGPIPE, and an ignored signal survives exec: give
  // the client the default back, and an empty signal mask.
  SpawnAttr attr;
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  rc = ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &mask);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return {{}, spawnError("posix_spawnattr", rc)};

  std::vector<std::string> args;
  args.push_back(binaryPath);
  const auto& own = platform::Arguments();
  for (size_t i = 1; i < own.size(); ++i) args.push_back(own[i]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid;
  rc = ::posix_spawn(&pid, binaryPath.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return {{}, spawnError(("fork/exec " + binaryPath).c_str(), rc)};

  // The child's ends close here with the Pipe halves we do not keep. The
  // client is never waited for: it ends by its own logic once our ends close.
  return {{std::move(in.value.write), std::move(out.value.read)}, Error()};
}

[[noreturn]] void relay(nmprotocol::Sink& destination, int source) {
  // Payload text is only needed for debug lines; without them large
  // payloads may bypass our memory altogether.
  const bool logPayloads = static_cast<int>(log::GetLevel()) >= static_cast<int>(log::Level::Debug);
  nmprotocol::FrameMover mover(source, destination, logPayloads);
  for (;;) {
    auto got = mover.Read();
    if (got.err) {
      stderrLine("Error reading message, stopping early: " + got.err.Message());
      exitOnError(Code::NativeProtocolError);
    }
    if (!got.value) {
      log::Infof("No message left, exiting normally");
      ::_exit(0);
    }
    logMessageText("Received ", mover.payload());
    if (Error err = mover.Write()) {
      stderrLine("Error writing message, stopping early: " + err.Message());
      exitOnError(Code::NativeProtocolError);
    }
    logMessageText("Sent ", mover.payload());
  }
}

}  // namespace

Error pipeMessages(nmprotocol::Sink& destination, int source) {
  try {
    std::thread([&destination, source] { relay(destination, source); }).detach();
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start relay thread: ") + e.what());
  }
  return Error();
}

Code startAndWait(const std::string& binaryPath, const std::string& firstPayload) {
  log::Debugf("Starting message proxy loop");
  auto client = startClient(binaryPath);
  if (client.err) {
    stderrLine("Could not start command: " + client.err.Message());
    return Code::CannotStartCommand;
  }
  // Both ends live as long as the process: relay threads use them until the
  // process exits, and no destructor runs then.
  const int clientOut = client.value.stdoutRead.release();
  auto* clientIn = new nmprotocol::Sink(client.value.stdinWrite.release());

  if (Error err = pipeMessages(nmprotocol::Stdout(), clientOut)) {
    stderrLine("Could not start command: " + err.Message());
    return Code::CannotStartCommand;
  }
  // The inbound relay starts only after the first payload has been written,
  // so nothing from the browser can overtake it.
  if (Error err = nmprotocol::WriteMessage(firstPayload, *clientIn)) {
    log::WithError(err).Errorf("startAndWait: Error writing first message " + loggableText(firstPayload));
  }
  if (Error err = pipeMessages(*clientIn, STDIN_FILENO)) {
    stderrLine("Could not start command: " + err.Message());
    return Code::CannotStartCommand;
  }
  for (;;) ::pause();
}

}  // namespace kivo::autoupdater
