// Native messaging frames: a 4-byte little-endian unsigned length, then that
// many bytes of payload. Every sink carries its own write lock so frames from
// different threads never interleave on it, and a writer blocked on one sink
// never holds up another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/common/error.h"

namespace kivo::nmprotocol {

// The largest frame we accept when reading. The browser itself refuses to
// send a host a message above 64 MiB, and without a bound a peer could make
// us allocate up to 4 GiB from one length field.
inline constexpr uint32_t kMaxReadLength = 64u << 20;

// The largest payload the length field can express.
inline constexpr uint64_t kMaxWriteLength = 0xFFFFFFFFull;

// A byte sink that receives whole frames. The fd is not owned.
class Sink {
 public:
  explicit Sink(int fd) : fd_(fd) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  int fd() const { return fd_; }

 private:
  friend Error writeLocked(Sink& sink, const char* data, size_t len);
  friend Error WriteMessageWithin(std::string_view payload, Sink& sink, std::chrono::milliseconds wait);
  friend class FrameMover;
  const int fd_;
  std::mutex mu_;
};

// The process's standard output, shared by every thread that answers the
// browser. Never destroyed, so a thread may still write while the process
// exits.
Sink& Stdout();

// A frame as it travels on the wire (length and payload in one buffer), so a
// relay can pass it on without copying. The buffer is reused by the next read
// into the same Frame.
class Frame {
 public:
  Frame() = default;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  std::string_view payload() const { return {buf_.get() + 4, size_ - 4}; }
  std::string_view bytes() const { return {buf_.get(), size_}; }

 private:
  friend Result<bool> ReadFrame(int fd, Frame& frame);
  friend class FrameMover;
  void reserve(size_t total);

  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// Reads the next frame from fd into frame. true: a frame (possibly with an
// empty payload); false: the source ended at a frame boundary; or a failure,
// also when the source ends inside a frame or the length is above
// kMaxReadLength (refused before anything is allocated).
Result<bool> ReadFrame(int fd, Frame& frame);

// Writes a frame read by ReadFrame to sink, whole, under the sink's lock.
Error WriteFrame(Sink& sink, const Frame& frame);

// Payloads from this size on are moved by splice where FrameMover can. Below
// it copying costs no more, and the memory is small anyway.
inline constexpr uint32_t kSpliceMin = 256u << 10;

// Passes frames from a source to a sink one at a time, as a relay does. A
// frame is read whole before any byte of it is written, and written whole
// under the sink's lock, as with ReadFrame and WriteFrame. On Linux, when
// both ends are pipes and the caller does not need to see payloads, large
// payloads wait in a kernel pipe and are moved with splice: they are never
// copied through our memory, and do not count towards its size.
class FrameMover {
 public:
  FrameMover(int source, Sink& destination, bool payloadsWanted);
  ~FrameMover() { dropPipe(); }
  FrameMover(const FrameMover&) = delete;
  FrameMover& operator=(const FrameMover&) = delete;

  // The next frame: true, false at end of input at a frame boundary, or a
  // failure as for ReadFrame.
  Result<bool> Read();
  // Writes the frame just read.
  Error Write();
  // The payload of the frame just read; empty when it was moved through a
  // pipe (only when payloads were not wanted).
  std::string_view payload() const { return held_ ? std::string_view() : frame_.payload(); }

 private:
  Result<bool> readHeld(const char* head, uint32_t n);
  Error writeHeld();
  bool ensurePipe();
  void dropPipe();

  const int source_;
  Sink& destination_;
  bool splice_ = false;
  Frame frame_;        // the whole frame, or (held) the header and the tail
  bool held_ = false;  // the payload's head waits in the holding pipe
  // The holding pipe; builds without splice never use it.
  [[maybe_unused]] uint32_t length_ = 0;
  [[maybe_unused]] size_t inPipe_ = 0;  // payload bytes in the holding pipe
  [[maybe_unused]] int pipeRead_ = -1;
  [[maybe_unused]] int pipeWrite_ = -1;
};

// The next payload from fd; nullopt at end of input at a frame boundary; a
// failure as for ReadFrame.
Result<std::optional<std::string>> ReadMessage(int fd);

// The next frame's length as sent (no limit applied); nullopt when the source
// ends before its first byte, a failure when it ends after 1 to 3 bytes.
Result<std::optional<uint32_t>> readMessageLength(int fd);

// Frames payload and writes it to sink in one piece under the sink's lock. A
// payload the length field cannot express is refused without writing.
Error WriteMessage(std::string_view payload, Sink& sink);

// As WriteMessage, for a last word before the process ends: gives up without
// writing anything when, within `wait`, the sink's lock is not free (another
// writer is stuck on a reader that no longer reads) or the sink cannot take
// the frame. Frames are small here; a larger one may still block part way.
Error WriteMessageWithin(std::string_view payload, Sink& sink, std::chrono::milliseconds wait);

}  // namespace kivo::nmprotocol
