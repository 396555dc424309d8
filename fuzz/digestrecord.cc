// The digest record kept beside a cached binary, read back from the user's
// own folder. A record vouches for a digest only when its text is exactly
// the one written for that very state of the binary (device, inode, size,
// both times to the nanosecond) followed by 64 lower-case hexadecimal digits
// and a line end; any other text, or the same record read for a state that
// differs in one field, means hashing the binary again. What is written for
// a state reads back as the same digest.
//
// Input: byte 0 chooses how the record file is made (the rest of the input
// as it stands; the right head for the state followed by the rest; or a
// record written for a state taken from the input, then read for that state
// and for one that differs in a field the input chooses).

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "client/autoupdater/digestrecord.h"
#include "fuzz/check.h"

namespace au = kivo::autoupdater;

namespace {

const std::string& folder() {
  static const std::string* f = [] {
    char name[] = "/tmp/fuzz-digestrecord-XXXXXX";  // mkdtemp makes it 0700
    FUZZ_CHECK(::mkdtemp(name) != nullptr);
    return new std::string(name);
  }();
  return *f;
}

struct Reader {
  const uint8_t* data;
  size_t size;
  uint64_t Take(size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes && size > 0; ++i, ++data, --size) v = v << 8 | *data;
    return v;
  }
};

std::string timeText(const timespec& t) {
  char ns[16];
  std::snprintf(ns, sizeof ns, "%09ld", static_cast<long>(t.tv_nsec));
  return std::to_string(t.tv_sec) + "." + ns;
}

// The head a record for s starts with, written out from the record's
// definition rather than taken from the code under test.
std::string head(const au::FileStamp& s) {
  return "sha256-record 1 dev " + std::to_string(s.device) + " ino " + std::to_string(s.inode) + " size " +
         std::to_string(s.size) + " mtime " + timeText(s.modified) + " ctime " + timeText(s.changed) + " sha256 ";
}

bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void writeFile(const std::string& path, std::string_view text) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  ::close(fd);
}

au::FileStamp stampFrom(Reader& in) {
  au::FileStamp s;
  s.device = static_cast<dev_t>(in.Take(8));
  s.inode = static_cast<ino_t>(in.Take(8));
  s.size = static_cast<off_t>(in.Take(8) >> 1);
  s.modified.tv_sec = static_cast<time_t>(in.Take(8));
  s.modified.tv_nsec = static_cast<long>(in.Take(4) % 1000000000);
  s.changed.tv_sec = static_cast<time_t>(in.Take(8));
  s.changed.tv_nsec = static_cast<long>(in.Take(4) % 1000000000);
  return s;
}

// s with one field changed, the field chosen by which.
au::FileStamp differing(au::FileStamp s, uint64_t which) {
  switch (which % 7) {
    case 0: s.device ^= 1; break;
    case 1: s.inode += 1; break;
    case 2: s.size ^= 1; break;
    case 3: s.modified.tv_sec = static_cast<time_t>(static_cast<uint64_t>(s.modified.tv_sec) - 1); break;
    case 4: s.modified.tv_nsec = (s.modified.tv_nsec + 1) % 1000000000; break;
    case 5: s.changed.tv_sec = static_cast<time_t>(static_cast<uint64_t>(s.changed.tv_sec) + 1); break;
    default: s.changed.tv_nsec = (s.changed.tv_nsec + 999999999) % 1000000000; break;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string binary = folder() + "/syncclient-0123456789";
  const std::string record = au::digestRecordPath(binary);
  Reader in{data + 1, size - 1};
  const uint8_t mode = data[0] % 3;

  if (mode == 2) {
    const au::FileStamp s = stampFrom(in);
    std::string digest(64, '0');
    for (char& c : digest) c = "0123456789abcdef"[in.Take(1) % 16];
    ::unlink(record.c_str());
    au::writeDigestRecord(binary, s, digest);
    FUZZ_CHECK(au::readDigestRecord(binary, s) == digest);
    FUZZ_CHECK(au::readDigestRecord(binary, differing(s, in.Take(1))).empty());
    return 0;
  }

  // A fixed state, as a stat of a real file might give it.
  au::FileStamp s;
  s.device = 2049;
  s.inode = 1234567;
  s.size = 4096;
  s.modified = {1700000000, 5};
  s.changed = {1700000001, 999999999};
  const std::string expectedHead = head(s);
  const std::string_view rest(reinterpret_cast<const char*>(in.data), in.size);
  const std::string text = mode == 0 ? std::string(rest) : expectedHead + std::string(rest);
  writeFile(record, text);

  const std::string got = au::readDigestRecord(binary, s);
  const bool valid = text.size() == expectedHead.size() + 65 && text.compare(0, expectedHead.size(), expectedHead) == 0 &&
                     text.back() == '\n' && lowerHex(std::string_view(text).substr(expectedHead.size(), 64));
  if (valid) {
    FUZZ_CHECK(got == text.substr(expectedHead.size(), 64));
    FUZZ_CHECK(au::readDigestRecord(binary, differing(s, text.size())).empty());
  } else {
    FUZZ_CHECK(got.empty());
  }
  return 0;
}
