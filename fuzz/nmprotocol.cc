// Frames read back from a byte stream are exactly the ones an independent
// reading of the same bytes finds, whichever reader takes them (ReadFrame,
// ReadMessage, FrameMover with or without payloads), whether they come from
// a pipe fed in pieces or from a memory file; and what is passed on is those
// frames byte for byte, none after the first bad one.
//
// Input: byte 0 chooses the reader and the transport, byte 1 the size of
// the writer's pieces, the rest is the stream. In "built" streams every 4
// bytes describe a frame (a 16-bit length scaled by up to 16, so up to
// 1 MiB, and a fill byte) and 1 to 3 bytes left over cut the last frame
// short, so large frames and the splice path of FrameMover are reached
// without megabytes of input.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/common/fd.h"
#include "client/helper/nmprotocol/nmprotocol.h"
#include "fuzz/check.h"

namespace nm = kivo::nmprotocol;

namespace {

enum class Reader { Frames, Messages, MoverWithPayloads, MoverWithoutPayloads };

std::string le32(uint32_t n) {
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
}

uint32_t scaled(const uint8_t* p, size_t n) {
  const uint32_t low = p[0] | (n > 1 ? p[1] << 8 : 0);
  return low << (n > 2 ? p[2] % 5 : 0);
}

std::string build(const uint8_t* data, size_t size) {
  std::string wire;
  size_t at = 0;
  for (int frames = 0; at + 4 <= size && frames < 4; at += 4, ++frames) {
    const uint32_t n = scaled(data + at, 3);
    wire += le32(n);
    wire.append(n, static_cast<char>(data[at + 3]));
  }
  if (size_t left = size - at; left > 0 && left < 4) {
    const uint32_t n = scaled(data + at, left) + 1;
    wire += le32(n);
    wire.append(n / 2, 'c');
  }
  return wire;
}

// The frames of wire as the format defines them, and whether the stream
// ends cleanly after them.
struct Expected {
  std::vector<std::string_view> payloads;
  size_t wholeBytes = 0;  // bytes of the whole frames before the end or the fault
  bool clean = true;
};

Expected expect(std::string_view wire) {
  Expected e;
  size_t at = 0;
  while (at < wire.size()) {
    if (wire.size() - at < 4) {
      e.clean = false;
      break;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(wire.data() + at);
    const uint32_t n = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    if (n > nm::kMaxReadLength || wire.size() - at - 4 < n) {
      e.clean = false;
      break;
    }
    e.payloads.push_back(wire.substr(at + 4, n));
    at += 4 + size_t{n};
  }
  e.wholeBytes = at;
  return e;
}

kivo::UniqueFd memoryFile(std::string_view bytes) {
  kivo::UniqueFd fd(::memfd_create("fuzz-frames", MFD_CLOEXEC));
  FUZZ_CHECK(fd.valid());
  FUZZ_CHECK(!kivo::WriteAll(fd.get(), bytes.data(), bytes.size()));
  FUZZ_CHECK(::lseek(fd.get(), 0, SEEK_SET) == 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader may stop before the writer is done; the writer then sees
  // EPIPE instead of dying.
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Reader reader = static_cast<Reader>(data[0] & 3);
  const bool fromPipe = data[0] & 4;
  const bool built = data[0] & 8;
  const std::string wire = built ? build(data + 2, size - 2)
                                 : std::string(reinterpret_cast<const char*>(data) + 2, size - 2);
  // At most about 512 writes: pieces of a few KiB still leave a megabyte
  // payload in more pieces than the holding pipe has slots.
  const size_t piece = std::max<size_t>(1 + size_t{data[1]} * 1031, wire.size() / 512);
  const Expected want = expect(wire);
  // A length up to the limit with too little payload behind it costs an
  // allocation of that size and nothing else; tens of megabytes per run
  // would only slow the search down. Built streams cover large frames.
  if (!built && !want.clean && wire.size() - want.wholeBytes >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(wire.data() + want.wholeBytes);
    const uint32_t n = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    if (n > (4u << 20) && n <= nm::kMaxReadLength) return -1;
  }

  // The source: a memory file holding the stream, or a pipe a thread fills
  // piece by piece and then closes.
  kivo::UniqueFd source;
  std::thread writer;
  if (fromPipe) {
    auto in = kivo::MakePipe();
    FUZZ_CHECK(!in.err);
    source = std::move(in.value.read);
    writer = std::thread([&wire, piece, w = std::move(in.value.write)] {
      for (size_t at = 0; at < wire.size(); at += piece) {
        if (kivo::WriteAll(w.get(), wire.data() + at, std::min(piece, wire.size() - at))) return;
      }
    });
  } else {
    source = memoryFile(wire);
  }
  // The sink: a pipe a thread drains, so FrameMover may splice into it.
  auto out = kivo::MakePipe();
  FUZZ_CHECK(!out.err);
  std::string passedOn;
  std::thread collector([&passedOn, r = std::move(out.value.read)] {
    auto all = kivo::ReadAll(r.get());
    FUZZ_CHECK(!all.err);
    passedOn = std::move(all.value);
  });

  // Each frame is compared as it comes.
  size_t count = 0;
  auto check = [&](std::string_view payload) {
    FUZZ_CHECK(count < want.payloads.size());
    FUZZ_CHECK(payload == want.payloads[count]);
    ++count;
  };
  bool clean = false;
  {
    nm::Sink sink(out.value.write.get());
    switch (reader) {
      case Reader::Frames: {
        nm::Frame frame;
        for (;;) {
          auto r = nm::ReadFrame(source.get(), frame);
          if (r.err || !r.value) {
            clean = !r.err;
            break;
          }
          FUZZ_CHECK(frame.bytes().size() == frame.payload().size() + 4);
          check(frame.payload());
          FUZZ_CHECK(!nm::WriteFrame(sink, frame));
        }
        break;
      }
      case Reader::Messages:
        for (;;) {
          auto r = nm::ReadMessage(source.get());
          if (r.err || !r.value) {
            FUZZ_CHECK(!r.value);
            clean = !r.err;
            break;
          }
          check(*r.value);
          FUZZ_CHECK(!nm::WriteMessage(*r.value, sink));
        }
        break;
      case Reader::MoverWithPayloads:
      case Reader::MoverWithoutPayloads: {
        const bool wanted = reader == Reader::MoverWithPayloads;
        nm::FrameMover mover(source.get(), sink, wanted);
        for (;;) {
          auto r = mover.Read();
          if (r.err || !r.value) {
            clean = !r.err;
            break;
          }
          // A payload moved through the holding pipe is not shown; what
          // it was shows in the bytes passed on.
          if (!wanted && mover.payload().empty() && count < want.payloads.size() &&
              !want.payloads[count].empty()) {
            FUZZ_CHECK(want.payloads[count].size() >= nm::kSpliceMin);
            ++count;
          } else {
            check(mover.payload());
          }
          FUZZ_CHECK(!mover.Write());
        }
        break;
      }
    }
  }
  source.reset();  // a writer still at work gets EPIPE
  if (writer.joinable()) writer.join();
  out.value.write.reset();
  collector.join();

  FUZZ_CHECK(clean == want.clean);
  FUZZ_CHECK(count == want.payloads.size());
  FUZZ_CHECK(passedOn == std::string_view(wire).substr(0, want.wholeBytes));
  return 0;
}
