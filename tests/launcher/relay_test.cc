// The relay in process, over real pipes: what each direction passes on and
// how it tells its end. The process-level outcomes (statuses, replies,
// standard error) are in ryx_test and faults_test.
#include <csignal>
#include <fcntl.h>
#include <future>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/autoupdater/nativeproxy.h"
#include "client/common/fd.h"
#include "client/helper/log/log.h"
#include "client/helper/nmprotocol/nmprotocol.h"
#include "tests/support/support.h"

namespace kivo::autoupdater {
namespace {

using testsupport::Frame;

// Above the size from which the relay may move a payload through a kernel
// pipe instead of our memory, and above a pipe's buffer.
std::string largePayload() {
  std::string s(nmprotocol::kSpliceMin + 300001, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// One direction of the relay: a source pipe the test feeds and a
// destination pipe the test drains, with relayFrames running between them on
// its own thread.
class Direction {
 public:
  enum Reader { Drained, NoReader };
  explicit Direction(Reader reader = Drained) {
    Pipe in = testsupport::TestPipe();
    Pipe out = testsupport::TestPipe();
    feed_ = std::move(in.write);
    source_ = std::move(in.read);
    drain_ = std::move(out.read);
    destFd_ = std::move(out.write);
    sink_ = std::make_unique<nmprotocol::Sink>(destFd_.get());
    ended_ = std::async(std::launch::async, [this] { return relayFrames(source_.get(), *sink_); });
    if (reader == NoReader) {
      drain_.reset();
      return;
    }
    received_ = std::async(std::launch::async, [this] {
      auto all = ReadAll(drain_.get());
      EXPECT_FALSE(all.err) << all.err.Message();
      return all.value;
    });
  }
  ~Direction() {
    feed_.reset();
    if (ended_.valid()) ended_.wait();
    destFd_.reset();
    if (received_.valid()) received_.wait();
  }

  // Writes bytes to the source from another thread (a large frame does not
  // fit into the pipe before the relay reads it).
  void send(const std::string& bytes) {
    auto writing = std::async(std::launch::async, [&] { return WriteAll(feed_.get(), bytes.data(), bytes.size()); });
    Error err = writing.get();
    EXPECT_FALSE(err) << err.Message();
  }
  // Ends the source: end of input for the relay.
  void close() { feed_.reset(); }
  // How the relay ended; waits for it.
  RelayOutcome ended() { return ended_.get(); }
  // Everything the destination got; only after the relay ended.
  std::string received() {
    destFd_.reset();
    return received_.get();
  }

 private:
  UniqueFd feed_, source_, drain_, destFd_;
  std::unique_ptr<nmprotocol::Sink> sink_;
  std::future<RelayOutcome> ended_;
  std::future<std::string> received_;
};

// The relay picks its way of moving payloads by the log level: with debug
// lines it copies them (to log them), without them large ones go through a
// kernel pipe where the build has one.
class Relay : public ::testing::TestWithParam<log::Level> {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    saved_ = log::GetLevel();
    log::SetLevel(GetParam());
  }
  void TearDown() override { log::SetLevel(saved_); }

 private:
  log::Level saved_ = log::Level::Info;
};

TEST_P(Relay, FramesPassBothWaysUnchangedAndEachEndsOnItsOwn) {
  const std::vector<std::string> toClient = {"", R"({"command":"version","expected":"1.2.3"})",
                                             R"({"token":"ya29.secret"})", largePayload(), "after"};
  const std::vector<std::string> toBrowser = {largePayload(), std::string("\0\xff\n\"", 4), ""};
  std::string inboundBytes, outboundBytes;
  for (const auto& p : toClient) inboundBytes += Frame(p);
  for (const auto& p : toBrowser) outboundBytes += Frame(p);

  Direction inbound, outbound;
  inbound.send(inboundBytes);
  outbound.send(outboundBytes);

  // The browser goes: only the inbound direction ends.
  inbound.close();
  RelayOutcome in = inbound.ended();
  EXPECT_EQ(in.end, RelayEnd::SourceEnded);
  EXPECT_FALSE(in.err) << in.err.Message();
  EXPECT_EQ(inbound.received(), inboundBytes);

  // The other direction still relays until its own source ends.
  outbound.send(Frame("late"));
  outbound.close();
  RelayOutcome out = outbound.ended();
  EXPECT_EQ(out.end, RelayEnd::SourceEnded);
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(outbound.received(), outboundBytes + Frame("late"));
}

struct ReadFailureCase {
  const char* name;
  std::string bytes;
};

TEST_P(Relay, ReadFailuresEndWithTheProtocolErrorAfterTheWholeFramesBeforeThem) {
  const std::string large = largePayload();
  const std::vector<ReadFailureCase> cases = {
      {"length above the limit", testsupport::Le32(nmprotocol::kMaxReadLength + 1) + "x"},
      {"largest length the field holds", testsupport::Le32(0xFFFFFFFFu)},
      {"end inside the length", std::string("\x05\x00", 2)},
      {"end inside a small payload", testsupport::Le32(5) + "hel"},
      {"end inside a large payload", testsupport::Le32(static_cast<uint32_t>(large.size())) + large.substr(0, large.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Frame("first") + Frame(large);
    Direction d;
    d.send(before + c.bytes);
    d.close();
    RelayOutcome o = d.ended();
    EXPECT_EQ(o.end, RelayEnd::ReadFailed);
    EXPECT_TRUE(o.err);
    EXPECT_EQ(d.received(), before);
  }
}

TEST_P(Relay, ADestinationWithoutReaderEndsWithAWriteFailure) {
  for (const std::string& payload : {std::string("small"), largePayload()}) {
    SCOPED_TRACE(payload.size());
    Direction d(Direction::NoReader);
    d.send(Frame(payload));
    RelayOutcome o = d.ended();
    EXPECT_EQ(o.end, RelayEnd::WriteFailed);
    EXPECT_TRUE(o.err);
  }
}

INSTANTIATE_TEST_SUITE_P(LogLevels, Relay, ::testing::Values(log::Level::Info, log::Level::Debug),
                         [](const auto& info) { return std::string(log::LevelWord(info.param)); });

}  // namespace
}  // namespace kivo::autoupdater
