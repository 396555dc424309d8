/*
 * Checks the native messaging wire format, where each message is a 4-byte unsigned little-endian
 * length followed by that many payload bytes. ReadMessage yields a payload, an empty optional at
 * clean end of input, or an error for a cut-short or over-limit frame. WriteMessage and WriteFrame
 * go through a Sink, which must keep concurrent frames whole. FrameMover passes frames from one
 * descriptor to a Sink, Read before Write. Source and moveAll feed pipes from writer threads so
 * that inputs larger than a pipe's capacity cannot deadlock the test.
 */
#include "client/helper/nmprotocol/nmprotocol.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/common/fd.h"
#include "tests/support/support.h"

namespace kivo::nmprotocol {
namespace {

using testsupport::Frame;

// A pipe fed with `bytes` by a thread, then closed. The reader may stop
// early: closing the read end first ends the writer with EPIPE.
class Source {
 public:
  // SIGPIPE is ignored process-wide so the writer gets EPIPE instead of killing the test when the
  // reader closes first; the write end moves into the thread and closes when it finishes, which
  // gives the reader end of input.
  explicit Source(std::string bytes) : bytes_(std::move(bytes)) {
    std::signal(SIGPIPE, SIG_IGN);
    auto p = MakePipe();
    EXPECT_FALSE(p.err);
    read_ = std::move(p.value.read);
    writer_ = std::thread([this, w = std::move(p.value.write)] {
      (void)WriteAll(w.get(), bytes_.data(), bytes_.size());
    });
  }
  // The read end is closed before join, so a writer still blocked on a full pipe fails with EPIPE
  // and returns; joining first would hang whenever the reader stopped early.
  ~Source() {
    read_.reset();
    writer_.join();
  }
  int get() const { return read_.get(); }

 private:
  // Declared first so it is built before the thread starts reading it; the destructor joins before
  // any member is destroyed.
  std::string bytes_;
  UniqueFd read_;
  std::thread writer_;
};

// Reads until end of input, so every write end of the pipe must already be closed, or this blocks.
std::string drain(int fd) {
  auto all = ReadAll(fd);
  EXPECT_FALSE(all.err);
  return all.value;
}

struct ReadCase {
  const char* name;
  std::string input;
  enum { Payload, End, Failure } want;
  std::string payload;
};

// Le32(n) builds a 4-byte little-endian length; with the writer closed after the bytes, a short
// header or payload meets end of input mid-frame, which is an error, while input that is entirely
// empty is a clean end.
TEST(ReadMessage, Table) {
  const std::vector<ReadCase> cases = {
      {"hello", Frame("hello"), ReadCase::Payload, "hello"},
      {"empty payload is a message", std::string(4, '\0'), ReadCase::Payload, ""},
      {"nothing at all is end of input", "", ReadCase::End, ""},
      {"two bytes of a length", std::string("\x05\x00", 2), ReadCase::Failure, ""},
      {"three bytes of a length", std::string("\x05\x00\x00", 3), ReadCase::Failure, ""},
      {"length without payload", testsupport::Le32(5), ReadCase::Failure, ""},
      {"payload cut short", testsupport::Le32(5) + "hel", ReadCase::Failure, ""},
      {"binary payload", Frame(std::string("\0\xff\n\"", 4)), ReadCase::Payload, std::string("\0\xff\n\"", 4)},
      {"only the first frame is taken", Frame("one") + Frame("two"), ReadCase::Payload, "one"},
      {"length above the limit", testsupport::Le32(kMaxReadLength + 1) + "x", ReadCase::Failure, ""},
      {"largest length the field holds", testsupport::Le32(0xFFFFFFFFu), ReadCase::Failure, ""},
      {"high bit set is a large length, refused", std::string("\x01\x00\x00\x80", 4), ReadCase::Failure, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source src(c.input);
    // A fresh Source per case, so leftover bytes from one case never reach the next.
    auto got = ReadMessage(src.get());
    switch (c.want) {
      case ReadCase::Payload:
        ASSERT_FALSE(got.err) << got.err.Message();
        ASSERT_TRUE(got.value.has_value());
        EXPECT_EQ(*got.value, c.payload);
        break;
      case ReadCase::End:
        EXPECT_FALSE(got.err) << got.err.Message();
        EXPECT_FALSE(got.value.has_value());
        break;
      case ReadCase::Failure:
        EXPECT_TRUE(got.err);
        EXPECT_FALSE(got.value.has_value());
        break;
    }
  }
}

// An empty frame is a message, not end of input; only the closed pipe ends the loop.
TEST(ReadMessage, FramesFollowEachOtherUntilEndOfInput) {
  Source src(Frame("a") + Frame("") + Frame("ccc"));
  std::vector<std::string> got;
  for (;;) {
    auto m = ReadMessage(src.get());
    ASSERT_FALSE(m.err) << m.err.Message();
    if (!m.value) break;
    got.push_back(*m.value);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "", "ccc"}));
}

// Bytes 01 00 00 80 read as 0x80000001 = 2147483649, unsigned and low byte first, never negative.
TEST(ReadMessageLength, IsUnsignedLittleEndian) {
  Source src(std::string("\x01\x00\x00\x80", 4));
  auto n = readMessageLength(src.get());
  ASSERT_FALSE(n.err) << n.err.Message();
  ASSERT_TRUE(n.value.has_value());
  EXPECT_EQ(*n.value, 2147483649u);
}

// The length alone is sent and the writer stays open, so the test would hang if the length were
// accepted; the error message must name the refused length.
TEST(ReadMessage, OverLimitLengthIsRefusedBeforeWaitingForPayload) {
  // The writer stays open: a reader that accepted the length would wait for
  // a payload that never comes.
  Pipe p = testsupport::TestPipe();
  std::string head = testsupport::Le32(kMaxReadLength + 1);
  ASSERT_FALSE(WriteAll(p.write.get(), head.data(), head.size()));
  auto got = ReadMessage(p.read.get());
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err.Message().find(std::to_string(kMaxReadLength + 1)), std::string::npos) << got.err.Message();
}

// Exactly kMaxReadLength is accepted; the differing last byte shows the tail was read, and the
// writer runs in a thread because the frame exceeds a pipe's capacity.
TEST(ReadMessage, PayloadAtTheLimitIsRead) {
  Pipe p = testsupport::TestPipe();
  std::string payload(kMaxReadLength, 'x');
  payload.back() = 'y';
  std::thread writer([&] {
    std::string f = Frame(payload);
    EXPECT_FALSE(WriteAll(p.write.get(), f.data(), f.size()));
  });
  auto got = ReadMessage(p.read.get());
  writer.join();
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_TRUE(got.value);
  EXPECT_TRUE(*got.value == payload);
}

TEST(ReadMessage, AssemblesAPayloadArrivingInPieces) {
  // Far above a pipe's capacity, so the reader necessarily gets it in
  // several reads; the writer also sends it in odd-sized pieces.
  Pipe p = testsupport::TestPipe();
  std::string payload;
  // 300000 letters cycling a..z; with the header the frame is 300004 bytes, sent in pieces of
  // 4093, an odd size that never lines up with the header or with pages.
  for (int i = 0; i < 300000; ++i) payload += static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    std::string f = Frame(payload);
    for (size_t at = 0; at < f.size(); at += 4093) {
      size_t n = std::min<size_t>(4093, f.size() - at);
      EXPECT_FALSE(WriteAll(p.write.get(), f.data() + at, n));
    }
  });
  auto got = ReadMessage(p.read.get());
  writer.join();
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_TRUE(got.value);
  EXPECT_TRUE(*got.value == payload);
}

// Does nothing; it exists so SIGUSR1 interrupts the read instead of ending the process.
void noteSignal(int) {}

TEST(ReadMessage, SurvivesInterruptedReads) {
  struct sigaction sa {};
  sa.sa_handler = noteSignal;  // no SA_RESTART: a blocked read returns EINTR
  struct sigaction old {};
  // The previous action is saved and restored after the test.
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  Pipe p = testsupport::TestPipe();
  std::atomic<bool> done{false};
  Result<std::optional<std::string>> got;
  std::thread reader([&] {
    got = ReadMessage(p.read.get());
    done = true;
  });
  // pthread_kill aims the signal at the reader thread, so its own blocked read is the one
  // interrupted.
  const pthread_t tid = reader.native_handle();
  std::string f = Frame("interrupted");
  // One byte at a time with up to 20 signals before each, so interrupts land both while the length
  // is awaited and mid-payload.
  for (size_t i = 0; i < f.size(); ++i) {
    for (int k = 0; k < 20 && !done; ++k) {
      ::pthread_kill(tid, SIGUSR1);
      std::this_thread::yield();
    }
    ASSERT_FALSE(WriteAll(p.write.get(), f.data() + i, 1));
  }
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_TRUE(got.value);
  EXPECT_EQ(*got.value, "interrupted");
}

TEST(WriteMessage, WritesLengthThenPayload) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello", std::string("\x05\x00\x00\x00hello", 9)},
      {"", std::string(4, '\0')},
      {std::string(300, 'z'), std::string("\x2c\x01\x00\x00", 4) + std::string(300, 'z')},
  };
  // 300 is 0x12C, so its length field reads 2c 01 00 00; closing the write end before draining
  // lets drain see end of input.
  for (const auto& [payload, wire] : cases) {
    Pipe p = testsupport::TestPipe();
    Sink sink(p.write.get());
    ASSERT_FALSE(WriteMessage(payload, sink));
    p.write.reset();
    EXPECT_EQ(drain(p.read.get()), wire);
  }
}

TEST(WriteMessage, RefusesAPayloadTheLengthFieldCannotExpress) {
  // A real 4 GiB mapping, never touched: only its size matters.
  const size_t size = size_t{1} << 32;
  void* mem = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  Pipe p = testsupport::TestPipe();
  Sink sink(p.write.get());
  Error err = WriteMessage(std::string_view(static_cast<const char*>(mem), size), sink);
  ::munmap(mem, size);
  EXPECT_TRUE(err);
  p.write.reset();
  // Nothing at all reaches the pipe: the size is refused before the length is written.
  EXPECT_EQ(drain(p.read.get()), "");
}

TEST(WriteMessage, WriteToAClosedReaderFails) {
  // With SIGPIPE ignored, writing to a pipe with no reader returns EPIPE, which must surface as an
  // error.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe p = testsupport::TestPipe();
  p.read.reset();
  Sink sink(p.write.get());
  EXPECT_TRUE(WriteMessage("x", sink));
}

TEST(Frames, ReadFrameKeepsTheWireBytesForWriteFrame) {
  // Mixed sizes, including an empty frame and one above a pipe's capacity; the collector drains
  // concurrently so the writes never block forever.
  const std::string wire = Frame("first") + Frame("") + Frame(std::string(200000, 'q')) + Frame("last");
  Source src(wire);
  Pipe out = testsupport::TestPipe();
  Sink sink(out.write.get());
  std::string copied;
  std::thread collector([&] { copied = drain(out.read.get()); });
  nmprotocol::Frame frame;
  std::vector<size_t> sizes;
  for (;;) {
    auto got = ReadFrame(src.get(), frame);
    ASSERT_FALSE(got.err) << got.err.Message();
    if (!got.value) break;
    // ReadFrame reuses one Frame, and its payload view gives each frame's size.
    sizes.push_back(frame.payload().size());
    ASSERT_FALSE(WriteFrame(sink, frame));
  }
  out.write.reset();
  collector.join();
  EXPECT_EQ(sizes, (std::vector<size_t>{5, 0, 200000, 4}));
  // The copy must be byte-identical, headers included.
  EXPECT_TRUE(copied == wire);
}

TEST(Sink, TwoWritersNeverInterleave) {
  Pipe p = testsupport::TestPipe();
  Sink sink(p.write.get());
  std::string received;
  std::thread reader([&] { received = drain(p.read.get()); });
  // Frames well above PIPE_BUF, which the pipe alone would not keep whole.
  auto writer = [&](char tag) {
    for (int i = 0; i < 200; ++i) {
      // Sizes vary per frame, e.g. i = 1 gives 1997 tag bytes then "1"; the index suffix lets each
      // frame be matched to its expected content.
      std::string payload(1000 + (i * 997) % 70000, tag);
      payload += std::to_string(i);
      EXPECT_FALSE(WriteMessage(payload, sink));
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  p.write.reset();
  reader.join();
  std::string rest;
  auto frames = testsupport::Unframe(received, &rest);
  // An empty rest means no partial frame trailed; then each writer's frames must appear in its own
  // order, checked with a per-tag counter.
  EXPECT_EQ(rest, "");
  ASSERT_EQ(frames.size(), 400u);
  int next[2] = {0, 0};
  for (const auto& f : frames) {
    const char tag = f.front();
    ASSERT_TRUE(tag == 'a' || tag == 'b');
    const int i = next[tag - 'a']++;
    std::string want(1000 + (i * 997) % 70000, tag);
    want += std::to_string(i);
    ASSERT_TRUE(f == want) << "frame " << i << " of writer " << tag << " is damaged";
  }
}

TEST(Sink, ABlockedSinkDoesNotHoldUpAnother) {
  Pipe stuck = testsupport::TestPipe();  // nobody reads this one for now
  Pipe free = testsupport::TestPipe();
  Sink stuckSink(stuck.write.get()), freeSink(free.write.get());
  std::thread blocked([&] { EXPECT_FALSE(WriteMessage(std::string(1 << 20, 's'), stuckSink)); });
  // Wait until the pipe is full: the writer now sits in write() holding the
  // stuck sink's lock.
  const int capacity = ::fcntl(stuck.write.get(), F_GETPIPE_SZ);
  for (int queued = 0; queued < capacity;) {
    ASSERT_EQ(::ioctl(stuck.read.get(), FIONREAD, &queued), 0);
    std::this_thread::yield();
  }
  // Succeeds only if each Sink has its own lock.
  ASSERT_FALSE(WriteMessage("through", freeSink));
  free.write.reset();
  EXPECT_EQ(drain(free.read.get()), Frame("through"));
  std::string rest;
  // Draining in a thread releases the blocked writer; the whole 1 MiB frame must arrive intact.
  std::thread unblock([&] { rest = drain(stuck.read.get()); });
  blocked.join();
  stuck.write.reset();
  unblock.join();
  EXPECT_TRUE(rest == Frame(std::string(1 << 20, 's')));
}

}  // namespace
}  // namespace kivo::nmprotocol

namespace kivo::nmprotocol {
namespace {

// Runs frames from `wire` (written in pieces of `piece` bytes) through a
// FrameMover between two pipes; returns what came out and the last result.
struct Moved {
  std::string out;
  std::vector<size_t> sizes;
  Error err;
};

// The writer thread stops at its first failed write; the mover's Sink is destroyed in the inner
// scope before the out write end is closed.
Moved moveAll(const std::string& wire, size_t piece, bool payloadsWanted) {
  std::signal(SIGPIPE, SIG_IGN);
  auto in = MakePipe();
  auto out = MakePipe();
  Moved m;
  std::thread writer([&, w = std::move(in.value.write)] {
    for (size_t at = 0; at < wire.size(); at += piece) {
      if (WriteAll(w.get(), wire.data() + at, std::min(piece, wire.size() - at))) return;
    }
  });
  std::thread collector([&] { m.out = ReadAll(out.value.read.get()).value; });
  {
    Sink sink(out.value.write.get());
    FrameMover mover(in.value.read.get(), sink, payloadsWanted);
    for (;;) {
      auto got = mover.Read();
      // An empty optional means a clean end and leaves err empty; a failed Read or Write ends the
      // loop with its error.
      if (got.err || !got.value) {
        m.err = got.err;
        break;
      }
      if (payloadsWanted) m.sizes.push_back(mover.payload().size());
      if ((m.err = mover.Write())) break;
    }
  }
  // Closing the input read end lets a writer blocked on a full pipe fail with EPIPE, so it can be
  // joined even when the mover stopped early.
  in.value.read.reset();
  writer.join();
  // Closing the out write end gives the collector end of input.
  out.value.write.reset();
  collector.join();
  return m;
}

std::string patterned(size_t n, char seed) {
  std::string s(n, '\0');
  // The i/4096 term shifts the pattern for each 4096-byte block, so misplaced pages show: i = 1
  // gives seed+7, and i = 4096 gives 28673 % 61 = 3, so seed+3.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 61);
  return s;
}

TEST(FrameMover, FramesArriveWholeAndInOrder) {
  std::string wire;
  // kSpliceMin - 1 and kSpliceMin straddle that boundary, and the MiB sizes exceed any pipe's
  // capacity.
  std::vector<size_t> sizes = {0, 10, kSpliceMin - 1, kSpliceMin, 100000, 1 << 20, 3 << 20, 5};
  for (size_t i = 0; i < sizes.size(); ++i) wire += Frame(patterned(sizes[i], static_cast<char>('0' + i)));
  struct Case {
    const char* name;
    size_t piece;
    bool payloadsWanted;
  };
  // Small pieces leave the source pipe in many partly filled pages, which
  // can fill the holding pipe before a payload is complete.
  for (const Case& c : {Case{"large writes", 1 << 20, false}, Case{"small writes", 100, false},
                        Case{"payloads wanted", 65536, true}}) {
    SCOPED_TRACE(c.name);
    Moved m = moveAll(wire, c.piece, c.payloadsWanted);
    EXPECT_FALSE(m.err) << m.err.Message();
    // The output must be byte-identical to the input.
    EXPECT_TRUE(m.out == wire) << "got " << m.out.size() << " bytes of " << wire.size();
    if (c.payloadsWanted) {
      EXPECT_EQ(m.sizes, sizes);
    }
  }
}

TEST(FrameMover, APayloadCutShortIsNotPassedOn) {
  for (size_t n : {size_t{100}, size_t{kSpliceMin} + 1000, size_t{2} << 20}) {
    SCOPED_TRACE(n);
    const std::string whole = Frame("before");
    // The cut keeps the 4-byte header plus half the payload, e.g. 54 bytes for n = 100, so input
    // ends mid-payload.
    const std::string cut = Frame(patterned(n, 'a')).substr(0, 4 + n / 2);
    Moved m = moveAll(whole + cut, 4096, false);
    EXPECT_TRUE(m.err);
    // Only the complete earlier frame comes out: none of the cut frame, not even its header, is
    // forwarded.
    EXPECT_EQ(m.out, whole);
  }
}

TEST(FrameMover, RefusesAnOverLimitLength) {
  // An over-limit length fails at once, and nothing reaches the output.
  Moved m = moveAll(testsupport::Le32(kMaxReadLength + 1) + "xyz", 4096, false);
  EXPECT_TRUE(m.err);
  EXPECT_EQ(m.out, "");
}

}  // namespace
}  // namespace kivo::nmprotocol
