/*
 * Reads a 64-bit Mach-O image's load commands straight from memory, without system headers, and
 * turns them into a LoadedModule. The walk keeps the __TEXT segment's linked address, the slid
 * load address and the code range, plus the LC_UUID as text. Any command whose size is too small
 * or runs past sizeofcmds ends the walk.
 */
#include "client/helper/bugsnag/macho.h"

#include <cstring>

#include "client/common/hex.h"

namespace kivo::bugsnag {

namespace {

// The parts of <mach-o/loader.h> read here, at their fixed offsets.
constexpr uint32_t kMagic64 = 0xfeedfacf;  // MH_MAGIC_64
constexpr uint32_t kSegment64 = 0x19;      // LC_SEGMENT_64
constexpr uint32_t kUuid = 0x1b;           // LC_UUID
constexpr size_t kHeaderSize = 32;         // sizeof(mach_header_64)
constexpr size_t kCommandSize = 8;         // cmd, cmdsize
constexpr size_t kSegmentSize = 72;        // sizeof(segment_command_64)
constexpr size_t kUuidCommandSize = 24;    // sizeof(uuid_command)

template <typename T>
T read(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

std::string UuidText(const unsigned char* bytes) {
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes split the 16 bytes 4-2-2-2-6, giving 32 upper-case digits and four dashes, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    AppendHexByte(out, bytes[i], true);
  }
  return out;
}

std::optional<LoadedModule> MachOImage(const std::string& path, const unsigned char* header, uintptr_t slide) {
  // Only the 64-bit magic in native byte order is accepted, so a 32-bit or byte-swapped image
  // returns nullopt; ncmds and sizeofcmds sit at offsets 16 and 20.
  if (header == nullptr || read<uint32_t>(header) != kMagic64) return std::nullopt;
  const uint32_t ncmds = read<uint32_t>(header + 16);
  const uint32_t sizeofcmds = read<uint32_t>(header + 20);
  LoadedModule m;
  m.path = path;
  m.bias = slide;
  bool text = false;
  // Every command must lie within sizeofcmds: a damaged list ends the walk.
  size_t at = 0;
  for (uint32_t i = 0; i < ncmds && at + kCommandSize <= sizeofcmds; ++i) {
    const unsigned char* cmd = header + kHeaderSize + at;
    const uint32_t kind = read<uint32_t>(cmd);
    const uint32_t size = read<uint32_t>(cmd + 4);
    // A size of at least 8 keeps at moving forward, and the size must fit what is left; for
    // example, with sizeofcmds 100 and at 80, a size of 24 stops the walk.
    if (size < kCommandSize || size > sizeofcmds - at) break;
    // segname is a 16-byte field that need not end in NUL, hence strncmp with 16; vmaddr and
    // vmsize follow at offsets 24 and 32.
    if (kind == kSegment64 && size >= kSegmentSize && std::strncmp(reinterpret_cast<const char*>(cmd + 8), "__TEXT", 16) == 0) {
      const uint64_t vmaddr = read<uint64_t>(cmd + 24);
      const uint64_t vmsize = read<uint64_t>(cmd + 32);
      m.vmAddress = vmaddr;
      // For example, vmaddr 0x100000000 with slide 0x3c00000 gives loadAddress and lo 0x103c00000.
      m.loadAddress = static_cast<uintptr_t>(vmaddr) + slide;
      m.lo = m.loadAddress;
      m.hi = m.lo + static_cast<uintptr_t>(vmsize);
      text = vmsize != 0;
    } else if (kind == kUuid && size >= kUuidCommandSize) {
      m.uuid = UuidText(cmd + 8);
    }
    at += size;
  }
  // An image whose __TEXT segment is empty is rejected, since its range could match no address.
  if (!text) return std::nullopt;
  return m;
}

}  // namespace kivo::bugsnag
