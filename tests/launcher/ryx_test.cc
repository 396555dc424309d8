// The built launcher in host mode, run under a fake home folder with real
// pipes: the answers to bad handshakes, and (against the local storage
// stand-in) the client start and the relay.
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "client/buildsettings/buildsettings.h"
#include "client/common/fd.h"
#include "client/env/env.h"
#include "tests/support/storage.h"
#include "tests/support/launcher.h"
#include "tests/support/support.h"

extern char** environ;

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testsupport::Launch;
using testsupport::Frame;
using testsupport::ProcessOptions;
using testsupport::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kSampleClient = KIVO_BINARY_DIR "/tests/harness/sampleclient";
const std::string kHandshake = R"({"command":"version","expected":"2.3.1","id":1})";





struct FailureCase {
  const char* name;
  std::string input;
  int status;
  std::string codeName;
  std::string stderrPrefix;  // a line of standard error starts with it
};

TEST(RyxHandshake, FailuresAnswerTheBrowserAndExit) {
  const std::vector<FailureCase> cases = {
      {"stdin closed before any byte", "", 1, "CannotReadInitialVersionCommand", "Error parsing message: "},
      {"stdin ends inside the length", std::string("\x10\x00", 2), 1, "CannotReadInitialVersionCommand",
       "Error reading message, stopping early: "},
      {"stdin ends inside the payload", std::string("\x10\x00\x00\x00{\"com", 9), 1,
       "CannotReadInitialVersionCommand", "Error reading message, stopping early: "},
      {"empty payload", Frame(""), 1, "CannotReadInitialVersionCommand", "Error parsing message: "},
      {"not JSON", Frame("{command"), 1, "CannotReadInitialVersionCommand", "Error parsing message: "},
      {"NUL and garbage after the object", Frame(std::string(R"({"command":"version","expected":"1.0"})") +
                                                  std::string("\0garbage[", 9)),
       1, "CannotReadInitialVersionCommand", "Error parsing message: "},
      {"a JSON array", Frame(R"(["version"])"), 1, "CannotReadInitialVersionCommand", "Error parsing message: "},
      {"id as a string", Frame(R"({"id":"1","command":"version","expected":"2.3.1"})"), 1,
       "CannotReadInitialVersionCommand", "Error parsing message: "},
      {"id with a fraction", Frame(R"({"id":1.5,"command":"version","expected":"2.3.1"})"), 1,
       "CannotReadInitialVersionCommand", "Error parsing message: "},
      {"id written with an exponent", Frame(R"({"id":1e3,"command":"version","expected":"2.3.1"})"), 1,
       "CannotReadInitialVersionCommand", "Error parsing message: "},
      {"command Version", Frame(R"({"command":"Version","expected":"2.3.1"})"), 2,
       "InitialMessageNotVersionCommand", "Not a version message"},
      {"JSON null", Frame("null"), 2, "InitialMessageNotVersionCommand", "Not a version message"},
      {"expected missing", Frame(R"({"command":"version"})"), 3, "EmptyExpectedVersion",
       "Empty expected version"},
      {"expected null", Frame(R"({"command":"version","expected":null})"), 3, "EmptyExpectedVersion",
       "Empty expected version"},
      {"expected empty", Frame(R"({"command":"version","expected":""})"), 3, "EmptyExpectedVersion",
       "Empty expected version"},
      {"expected climbs out", Frame(R"({"command":"version","expected":"../x"})"), 3, "EmptyExpectedVersion",
       "Expected version is not a single path element"},
      {"expected has a slash", Frame(R"({"command":"version","expected":"a/b"})"), 3, "EmptyExpectedVersion",
       "Expected version is not a single path element"},
      {"expected is ..", Frame(R"({"command":"version","expected":".."})"), 3, "EmptyExpectedVersion",
       "Expected version is not a single path element"},
      {"expected holds a NUL", Frame(R"({"command":"version","expected":"1\u0000"})"), 3,
       "EmptyExpectedVersion", "Expected version is not a single path element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch launch;
    auto r = testsupport::Run(launch.options(), c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, testsupport::ErrorReply(c.codeName));
    EXPECT_THAT(testsupport::Lines(r.err), Contains(StartsWith(c.stderrPrefix))) << r.err;
  }
}

TEST(RyxHandshake, ReplyForCode12IsTheDocumentedBytes) {
  // 27 00 00 00 and the 39 bytes of the reply naming CannotStartCommand.
  EXPECT_EQ(testsupport::ErrorReply("CannotStartCommand"), std::string("\x27\x00\x00\x00", 4) + R"({"bootstrapError":"CannotStartCommand"})");
}

TEST(RyxHandshake, LaunchWithoutOriginNeverReadsStdin) {
  Launch launch;
  launch.setArgs({"-deleteCache"});
  auto r = testsupport::Run(launch.options(), Frame("never read"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

// Runs the launcher with standard output on a pipe nobody reads any more, so
// every frame it writes there fails, and standard input open until it ends.
// Returns the exit status; standard error in *err.
int runWithBrokenStdout(const ProcessOptions& opts, const std::string& input, std::string* err) {
  // The pipe's only read end is closed before anything is written to it.
  auto out = MakePipe();
  auto in = MakePipe();
  auto errPipe = MakePipe();
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.push_back(*e);
  for (auto& [k, v] : opts.env) {
    std::erase_if(envs, [&](const std::string& kv) { return kv.rfind(k + "=", 0) == 0; });
    if (v) envs.push_back(k + "=" + *v);
  }
  std::vector<char*> envp, argv;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in.value.read.get(), 0);
    ::dup2(out.value.write.get(), 1);
    ::dup2(errPipe.value.write.get(), 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  out.value.read.reset();
  out.value.write.reset();
  in.value.read.reset();
  errPipe.value.write.reset();
  ::signal(SIGPIPE, SIG_IGN);
  // Standard input stays open: its end would end the run before the failure
  // under test.
  (void)WriteAll(in.value.write.get(), input.data(), input.size());
  // Standard error stays open until the crash watcher has passed everything on.
  *err = ReadAll(errPipe.value.read.get()).value;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// ---- Client start and relay, against the storage stand-in ---------------

class RyxRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    digest_ = storage_.ServeBinary("2.3.1", kSampleClient);
    launch_.addEnv(storage_.Env());
  }

  std::string cachedBinary() const {
    return launch_.cacheFolder() + "/binary/2.3.1/syncclient-" + digest_.substr(0, 10);
  }

  // Reads one frame's payload from the launcher's output.
  static std::string readFrame(testsupport::Process& p) {
    std::string head = p.ReadStdout(4);
    if (head.size() < 4) return "<no frame: " + std::to_string(head.size()) + " bytes>";
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(head[i])) << (8 * i);
    return p.ReadStdout(n);
  }

  testsupport::Storage storage_;
  Launch launch_;
  std::string digest_;
};

TEST_F(RyxRelay, HandshakeReachesTheClientFirstAndByteForByte) {
  // Odd spacing and an unknown key: the client gets the bytes as sent, and
  // the frame sent right behind the handshake comes after it.
  const std::string handshake = R"( { "command" : "version", "expected":"2.3.1", "Extra": [1, 2.5] } )";
  testsupport::Process p(launch_.options());
  ASSERT_TRUE(p.Write(Frame(handshake) + Frame(R"({"n":2})")));
  EXPECT_EQ(readFrame(p), handshake);
  EXPECT_EQ(readFrame(p), R"({"n":2})");
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0) << p.err();
  EXPECT_EQ(storage_.Count("GET", testsupport::Storage::BinaryPath("2.3.1")), 1u);
}

TEST_F(RyxRelay, ZeroLengthFramesTravelBothWays) {
  testsupport::Process p(launch_.options());
  ASSERT_TRUE(p.Write(Frame(kHandshake) + Frame("") + Frame("after") + Frame("")));
  EXPECT_EQ(readFrame(p), kHandshake);
  EXPECT_EQ(readFrame(p), "");
  EXPECT_EQ(readFrame(p), "after");
  EXPECT_EQ(readFrame(p), "");
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.out(), Frame(kHandshake) + Frame("") + Frame("after") + Frame(""));
}

TEST_F(RyxRelay, LargeFramesStayWhole) {
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  testsupport::Process p(launch_.options());
  std::thread writer([&] { p.Write(Frame(kHandshake) + Frame(big) + Frame("tail")); });
  EXPECT_EQ(readFrame(p), kHandshake);
  EXPECT_TRUE(readFrame(p) == big);
  EXPECT_EQ(readFrame(p), "tail");
  writer.join();
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
}

TEST_F(RyxRelay, BrowserClosingStdinEndsTheRunAndTheClientSeesEndOfInput) {
  const std::string eofFile = launch_.root("client-saw-eof");
  launch_.setEnv("SAMPLECLIENT_EOF_FILE", eofFile);
  testsupport::Process p(launch_.options());
  ASSERT_TRUE(p.Write(Frame(kHandshake)));
  EXPECT_EQ(readFrame(p), kHandshake);
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.out(), Frame(kHandshake));
  // The client ends on its own once the launcher's ends of its pipes are
  // gone; give it all the time it needs.
  for (int i = 0; i < 600 && !fs::exists(eofFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(eofFile));
}

TEST_F(RyxRelay, ClientExitingAtOnceEndsTheRunWithZero) {
  launch_.setEnv("SAMPLECLIENT_MODE", "exit");
  testsupport::Process p(launch_.options());
  ASSERT_TRUE(p.Write(Frame(kHandshake)));
  EXPECT_EQ(p.Wait(), 0) << p.err();
  EXPECT_EQ(p.out(), "");
}

TEST_F(RyxRelay, ClientWritingHalfAFrameIsAProtocolError) {
  launch_.setEnv("SAMPLECLIENT_MODE", "half");
  testsupport::Process p(launch_.options());
  ASSERT_TRUE(p.Write(Frame(kHandshake)));
  EXPECT_EQ(p.Wait(), 13);
  EXPECT_EQ(p.out(), testsupport::ErrorReply("NativeProtocolError"));
  EXPECT_THAT(testsupport::Lines(p.err()), Contains(StartsWith("Error reading message, stopping early: "))) << p.err();
}

// A verified binary is made runnable (0700) whatever mode it was left with;
// bytes that are no program still cannot be started.
TEST_F(RyxRelay, CachedBinaryThatIsNoProgramCannotBeStarted) {
  const std::string notAProgram = storage_.Folder() + "/not-a-program";
  testsupport::WriteFile(notAProgram, "neither ELF nor a script\n", 0600);
  digest_ = storage_.ServeBinary("2.3.1", notAProgram);
  fs::create_directories(fs::path(cachedBinary()).parent_path());
  fs::copy_file(notAProgram, cachedBinary());
  ASSERT_EQ(::chmod(cachedBinary().c_str(), 0600), 0);
  auto r = testsupport::Run(launch_.options(), Frame(kHandshake));
  EXPECT_EQ(r.status, 12);
  EXPECT_EQ(r.out, testsupport::ErrorReply("CannotStartCommand"));
  EXPECT_THAT(testsupport::Lines(r.err),
              Contains("Could not start command: fork/exec " + cachedBinary() + ": Exec format error"))
      << r.err;
  EXPECT_EQ(storage_.Count("GET", testsupport::Storage::BinaryPath("2.3.1")), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(cachedBinary().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(RyxRelay, ClientGetsTheLauncherArgumentsAndNothingElseOfItsState) {
  launch_.setArgs({testsupport::AllowedOrigin(), "A", "B"});
  testsupport::Process p(launch_.options());
  ASSERT_TRUE(p.Write(Frame(kHandshake) + Frame(R"({"command":"argv"})") + Frame(R"({"command":"fds"})") +
                      Frame(R"({"command":"signals"})")));
  EXPECT_EQ(readFrame(p), kHandshake);
  EXPECT_EQ(nlohmann::json::parse(readFrame(p)),
            nlohmann::json({cachedBinary(), testsupport::AllowedOrigin(), "A", "B"}));
  // No descriptor of the launcher (log file, watcher pipe, the other
  // pipe ends) reaches the client, and the launcher's ignored SIGPIPE is
  // not passed on.
  EXPECT_EQ(nlohmann::json::parse(readFrame(p)), nlohmann::json({0, 1, 2}));
  EXPECT_EQ(nlohmann::json::parse(readFrame(p)), nlohmann::json({{"sigpipeIgnored", false}, {"blocked", false}}));
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
}

TEST_F(RyxRelay, ErrorReplyThatCannotBeWrittenIsLoggedAndTheStatusStands) {
  storage_.SetRoute(testsupport::Storage::BinaryPath("2.3.1"),
                    {{testsupport::StorageReply::Status(404)}, {}, {}});
  std::string err;
  EXPECT_EQ(runWithBrokenStdout(launch_.options(), Frame(kHandshake), &err), 5) << err;
  const std::string log = testsupport::ReadFile(launch_.cacheFolder() + "/logs/bootstrap.log");
  EXPECT_THAT(log, HasSubstr("Exiting with BinaryNotAvailable (code 5)"));
  EXPECT_THAT(log, HasSubstr("exitOnError: can't write message: &{BinaryNotAvailable}"));
}

TEST_F(RyxRelay, BrowserNoLongerReadingIsAProtocolError) {
  std::string err;
  EXPECT_EQ(runWithBrokenStdout(launch_.options(), Frame(kHandshake), &err), 13);
  EXPECT_THAT(testsupport::Lines(err), Contains(StartsWith("Error writing message, stopping early: "))) << err;
  const std::string log = testsupport::ReadFile(launch_.cacheFolder() + "/logs/bootstrap.log");
  EXPECT_THAT(log, HasSubstr("exitOnError: can't write message: &{NativeProtocolError}"));
}

// Whether the child has ended, waiting up to `limit`, without reaping it (and
// without reading its output, which would free a writer blocked on it).
bool endsWithin(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The browser stops reading while a large frame comes back from the client,
// then sends a frame with an impossible length: the relay writer holds
// standard output for good, so the error reply is skipped and the launcher
// still ends with its status.
TEST_F(RyxRelay, BadFrameWhileTheBrowserStopsReadingStillEnds) {
  testsupport::Process p(launch_.options());
  ASSERT_TRUE(p.Write(Frame(kHandshake)));
  ASSERT_EQ(readFrame(p), kHandshake);
  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(p.Write(Frame("\"" + big + "\"")));
  // The echo's first bytes arrived: its writer holds standard output, and
  // the rest cannot fit in the pipe we no longer read.
  ASSERT_EQ(p.ReadStdout(4).size(), 4u);
  ASSERT_TRUE(p.Write(std::string("\xff\xff\xff\xff", 4)));
  EXPECT_TRUE(endsWithin(p.pid(), std::chrono::seconds(60)));
  EXPECT_EQ(p.Wait(), 13);
  const std::string log = testsupport::ReadFile(launch_.cacheFolder() + "/logs/bootstrap.log");
  EXPECT_THAT(log, HasSubstr("Exiting with NativeProtocolError (code 13)"));
  EXPECT_THAT(log, HasSubstr("exitOnError: can't write message: &{NativeProtocolError}"));
  EXPECT_THAT(log, HasSubstr("another write has held the sink"));
}

}  // namespace
}  // namespace kivo
