#include "client/helper/nmprotocol/nmprotocol.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "client/common/fd.h"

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

}  // namespace kivo::nmprotocol
