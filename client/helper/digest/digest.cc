#include "client/helper/digest/digest.h"

#include <unistd.h>

#include <cerrno>

#include "client/common/hex.h"

namespace kivo::digest {

std::string Hex(const uint8_t* bytes, size_t len) { return HexBytes(bytes, len); }

Error Hasher::UpdateFrom(int fd, const std::string& what) {
  // Large enough to keep the system calls few, small enough for the stack of
  // any thread.
  char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(what, errno);
    }
    if (n == 0) return Error();
    Update(buf, static_cast<size_t>(n));
  }
}

std::string Hasher::HexSum() const {
  std::vector<uint8_t> sum = Sum();
  return Hex(sum.data(), sum.size());
}

}  // namespace kivo::digest
