#include "client/helper/nmprotocol/nmprotocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/common/fd.h"

// splice moves payloads between pipes inside the kernel. Linux has it; the
// portable build leaves it out, so the path macOS takes is the one tested.
#if defined(__linux__) && !defined(KIVO_PORTABLE)
#define KIVO_RELAY_SPLICE 1
#else
#define KIVO_RELAY_SPLICE 0
#endif

namespace kivo::nmprotocol {

namespace {

// A buffer this large is given back after its frame has gone, so one huge
// message does not keep its memory for the rest of the run.
constexpr size_t kKeepCapacity = (1u << 20) + 4;

void putLength(char* out, uint32_t n) {
  out[0] = static_cast<char>(n & 0xFF);
  out[1] = static_cast<char>((n >> 8) & 0xFF);
  out[2] = static_cast<char>((n >> 16) & 0xFF);
  out[3] = static_cast<char>((n >> 24) & 0xFF);
}

uint32_t getLength(const char* in) {
  auto b = [in](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

Error unexpectedEnd(std::string_view what, size_t got, size_t want) {
  return Error(std::string(what) + ": unexpected EOF after " + std::to_string(got) + " of " +
               std::to_string(want) + " bytes");
}

// Reads the length into out[0..4); nullopt at end of input before its first
// byte.
Result<std::optional<uint32_t>> readLength(int fd, char* out) {
  auto got = ReadFull(fd, out, 4);
  if (got.err) return {std::nullopt, got.err};
  if (got.value == 0) return {std::nullopt, Error()};
  if (got.value < 4) return {std::nullopt, unexpectedEnd("message length", got.value, 4)};
  return {getLength(out), Error()};
}

Error checkLimit(uint32_t n) {
  if (n <= kMaxReadLength) return Error();
  return Error("message length " + std::to_string(n) + " exceeds the limit of " + std::to_string(kMaxReadLength) +
               " bytes");
}

Error readPayload(int fd, char* out, size_t n) {
  if (n == 0) return Error();
  auto got = ReadFull(fd, out, n);
  if (got.err) return got.err;
  if (got.value < n) return unexpectedEnd("message payload", got.value, n);
  return Error();
}

}  // namespace

Error writeLocked(Sink& sink, const char* data, size_t len) {
  std::lock_guard<std::mutex> lock(sink.mu_);
  return WriteAll(sink.fd_, data, len);
}

Sink& Stdout() {
  static Sink* out = new Sink(STDOUT_FILENO);
  return *out;
}

void Frame::reserve(size_t total) {
  if (total > capacity_ || (capacity_ > kKeepCapacity && total <= kKeepCapacity)) {
    const size_t cap = std::max<size_t>(total, 4096);
    buf_ = std::make_unique_for_overwrite<char[]>(cap);
    capacity_ = cap;
  }
}

Result<bool> ReadFrame(int fd, Frame& frame) {
  char head[4];
  frame.size_ = 0;
  auto n = readLength(fd, head);
  if (n.err) return {false, n.err};
  if (!n.value) return {false, Error()};
  if (Error err = checkLimit(*n.value)) return {false, err};
  const size_t total = size_t{4} + *n.value;
  frame.reserve(total);
  std::memcpy(frame.buf_.get(), head, 4);
  if (Error err = readPayload(fd, frame.buf_.get() + 4, *n.value)) return {false, err};
  frame.size_ = total;
  return {true, Error()};
}

Error WriteFrame(Sink& sink, const Frame& frame) {
  auto bytes = frame.bytes();
  return writeLocked(sink, bytes.data(), bytes.size());
}

Result<std::optional<uint32_t>> readMessageLength(int fd) {
  char head[4];
  return readLength(fd, head);
}

Result<std::optional<std::string>> ReadMessage(int fd) {
  auto n = readMessageLength(fd);
  if (n.err) return {std::nullopt, n.err};
  if (!n.value) return {std::nullopt, Error()};
  if (Error err = checkLimit(*n.value)) return {std::nullopt, err};
  std::string payload(*n.value, '\0');
  if (Error err = readPayload(fd, payload.data(), payload.size())) return {std::nullopt, err};
  return {std::move(payload), Error()};
}

Error WriteMessage(std::string_view payload, Sink& sink) {
  if (payload.size() > kMaxWriteLength) {
    return Error("message of " + std::to_string(payload.size()) + " bytes is longer than a frame can carry");
  }
  std::string frame(4 + payload.size(), '\0');
  putLength(frame.data(), static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(frame.data() + 4, payload.data(), payload.size());
  return writeLocked(sink, frame.data(), frame.size());
}

Error WriteMessageWithin(std::string_view payload, Sink& sink, std::chrono::milliseconds wait) {
  if (payload.size() > kMaxWriteLength) {
    return Error("message of " + std::to_string(payload.size()) + " bytes is longer than a frame can carry");
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::string waited = std::to_string(wait.count()) + " ms";
  // The lock is a plain mutex, shared with the relay's writers; polling it
  // costs nothing that matters on the way out.
  std::unique_lock<std::mutex> lock(sink.mu_, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("another write has held the sink for " + waited + "; giving up");
    }
    ::usleep(5000);
    lock.try_lock();
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{sink.fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::FromErrno("poll", errno);
    if (r == 0) return Error("the sink took nothing for " + waited + "; giving up");
    break;
  }
  std::string frame(4 + payload.size(), '\0');
  putLength(frame.data(), static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(frame.data() + 4, payload.data(), payload.size());
  return WriteAll(sink.fd_, frame.data(), frame.size());
}

namespace {

#if KIVO_RELAY_SPLICE
bool isPipe(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}
#endif

}  // namespace

FrameMover::FrameMover(int source, Sink& destination, bool payloadsWanted)
    : source_(source), destination_(destination) {
#if KIVO_RELAY_SPLICE
  splice_ = !payloadsWanted && isPipe(source) && isPipe(destination.fd());
#else
  (void)payloadsWanted;
#endif
}

Result<bool> FrameMover::Read() {
  held_ = false;
  char head[4];
  auto n = readLength(source_, head);
  if (n.err) return {false, n.err};
  if (!n.value) return {false, Error()};
  if (Error err = checkLimit(*n.value)) return {false, err};
  if (splice_ && *n.value >= kSpliceMin && ensurePipe()) return readHeld(head, *n.value);
  const size_t total = size_t{4} + *n.value;
  frame_.size_ = 0;
  frame_.reserve(total);
  std::memcpy(frame_.buf_.get(), head, 4);
  if (Error err = readPayload(source_, frame_.buf_.get() + 4, *n.value)) return {false, err};
  frame_.size_ = total;
  return {true, Error()};
}

Error FrameMover::Write() {
  if (held_) return writeHeld();
  auto bytes = frame_.bytes();
  return writeLocked(destination_, bytes.data(), bytes.size());
}

#if KIVO_RELAY_SPLICE

bool FrameMover::ensurePipe() {
  if (pipeRead_ >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    splice_ = false;
    return false;
  }
  pipeRead_ = fds[0];
  pipeWrite_ = fds[1];
  // Room for a 1 MiB payload where the system allows it; with less, more of
  // each payload takes the tail path below.
  (void)::fcntl(pipeWrite_, F_SETPIPE_SZ, 1 << 20);
  return true;
}

void FrameMover::dropPipe() {
  // Whatever is left in it belongs to a frame that will not be written.
  if (pipeRead_ >= 0) ::close(pipeRead_);
  if (pipeWrite_ >= 0) ::close(pipeWrite_);
  pipeRead_ = pipeWrite_ = -1;
  inPipe_ = 0;
}

// Moves the payload from the source into the holding pipe as it arrives.
// Should the pipe fill up before the payload is complete (a source whose
// data sits in many small pieces), the rest, the tail, is read into memory.
Result<bool> FrameMover::readHeld(const char* head, uint32_t n) {
  length_ = n;
  inPipe_ = 0;
  bool sourceReady = false;  // the last poll saw data (or the end) waiting
  while (inPipe_ < n) {
    ssize_t r = ::splice(source_, nullptr, pipeWrite_, nullptr, n - inPipe_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (r > 0) {
      inPipe_ += static_cast<size_t>(r);
      if (inPipe_ == n) break;
    } else if (r == 0) {
      const size_t got = inPipe_;
      dropPipe();
      return {false, unexpectedEnd("message payload", got, n)};
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN) {
      Error err = Error::FromErrno("splice", errno);
      dropPipe();
      return {false, err};
    } else if (sourceReady) {
      break;  // data is waiting, so it is our pipe that is full
    }
    pollfd p{source_, POLLIN, 0};
    int pr = ::poll(&p, 1, -1);
    if (pr < 0 && errno != EINTR) {
      Error err = Error::FromErrno("poll", errno);
      dropPipe();
      return {false, err};
    }
    sourceReady = pr > 0;
  }
  const size_t tail = n - inPipe_;
  frame_.size_ = 0;
  frame_.reserve(4 + tail);
  std::memcpy(frame_.buf_.get(), head, 4);
  if (Error err = readPayload(source_, frame_.buf_.get() + 4, tail)) {
    dropPipe();
    return {false, err};
  }
  frame_.size_ = 4 + tail;
  held_ = true;
  return {true, Error()};
}

Error FrameMover::writeHeld() {
  std::lock_guard<std::mutex> lock(destination_.mu_);
  const int out = destination_.fd_;
  Error err = WriteAll(out, frame_.buf_.get(), 4);
  size_t moved = 0;
  while (!err && moved < inPipe_) {
    ssize_t r = ::splice(pipeRead_, nullptr, out, nullptr, inPipe_ - moved, SPLICE_F_MOVE);
    if (r > 0) {
      moved += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      err = r < 0 ? Error::FromErrno("write", errno) : Error("write: short write");
    }
  }
  if (!err) err = WriteAll(out, frame_.buf_.get() + 4, frame_.size_ - 4);
  if (err) {
    dropPipe();
  } else {
    inPipe_ = 0;
  }
  held_ = false;
  return err;
}

#else

bool FrameMover::ensurePipe() { return false; }
void FrameMover::dropPipe() {}
Result<bool> FrameMover::readHeld(const char*, uint32_t) { return {false, Error("no splice")}; }
Error FrameMover::writeHeld() { return Error("no splice"); }

#endif

}  // namespace kivo::nmprotocol
