// Native messaging frames: a 4-byte little-endian unsigned length, then that
// many bytes of payload. Every sink carries its own write lock so frames from
// different threads never interleave on it, and a writer blocked on one sink
// never holds up another.
#pragma once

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

// The next payload from fd; nullopt at end of input at a frame boundary; a
// failure as for ReadFrame.
Result<std::optional<std::string>> ReadMessage(int fd);

// The next frame's length as sent (no limit applied); nullopt when the source
// ends before its first byte, a failure when it ends after 1 to 3 bytes.
Result<std::optional<uint32_t>> readMessageLength(int fd);

// Frames payload and writes it to sink in one piece under the sink's lock. A
// payload the length field cannot express is refused without writing.
Error WriteMessage(std::string_view payload, Sink& sink);

}  // namespace kivo::nmprotocol
