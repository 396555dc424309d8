#include "client/helper/bugsnag/stack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>

#include "client/common/hex.h"
#include "client/helper/bugsnag/modules.h"
#include "client/helper/bugsnag/symbolize.h"

namespace kivo::bugsnag {

namespace {

bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

std::string HexAddress(uint64_t v) { return HexNumber(v); }

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s = out;
  std::free(out);
  return s;
}

CodeAddress LocateIn(const std::vector<LoadedModule>& modules, uintptr_t pc) {
  for (const LoadedModule& m : modules) {
    if (pc >= m.lo && pc < m.hi) return {m.path, pc - m.bias};
  }
  return {"", pc};
}

CodeAddress LocateAddress(uintptr_t pc) { return LocateIn(LoadedModules(), pc); }

StackFrame Symbolize(const CodeAddress& addr, uint64_t* symbolStart) {
  StackFrame f = LookupFrame(addr, symbolStart);
  f.InProject = startsWith(f.Method, "kivo::") || f.Method == "main";
  return f;
}

std::optional<MachOFrame> MachOFrameAt(const LoadedModule& image, uint64_t vaddr, bool exact, uint64_t symbolStart) {
  if (image.uuid.empty()) return std::nullopt;
  MachOFrame m;
  // Bugsnag takes a frame's address as the stack held it: the return
  // address, which it steps back into the call itself, unless isPC says the
  // address is the instruction.
  m.FrameAddress = vaddr + image.bias + (exact ? 0 : 1);
  m.SymbolAddress = symbolStart != 0 ? symbolStart + image.bias : 0;
  m.File = image.path;
  m.UUID = image.uuid;
  m.LoadAddress = image.loadAddress;
  m.VMAddress = image.vmAddress;
  m.IsPC = exact;
  return m;
}

std::vector<StackFrame> FramesAt(const std::vector<uintptr_t>& addresses, bool firstExact,
                                 const std::vector<LoadedModule>& images) {
  std::vector<StackFrame> frames;
  frames.reserve(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    const bool exact = i == 0 && firstExact;
    // A return address follows the call: the call itself is one byte earlier.
    const uintptr_t at = exact ? addresses[i] : addresses[i] - 1;
    const CodeAddress addr = LocateIn(images, at);
    uint64_t symbolStart = 0;
    StackFrame f = Symbolize(addr, &symbolStart);
    for (const LoadedModule& m : images) {
      if (!addr.Module.empty() && at >= m.lo && at < m.hi) {
        f.MachO = MachOFrameAt(m, addr.Vaddr, exact, symbolStart);
        break;
      }
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

std::vector<StackFrame> DropOwnFrames(std::vector<StackFrame> frames) {
  size_t skip = 0;
  while (skip < frames.size() &&
         (startsWith(frames[skip].Method, "kivo::bugsnag::") || startsWith(frames[skip].Method, "kivo::log::"))) {
    ++skip;
  }
  frames.erase(frames.begin(), frames.begin() + static_cast<long>(skip));
  return frames;
}

std::vector<StackFrame> CaptureStack() {
  // Room for our own frames on top of the ones reported.
  void* pcs[kMaxFrames + 16];
  int n = ::backtrace(pcs, static_cast<int>(std::size(pcs)));
  std::vector<uintptr_t> addresses;
  for (int i = 0; i < n; ++i) addresses.push_back(reinterpret_cast<uintptr_t>(pcs[i]));
  // Every entry is a return address.
  std::vector<StackFrame> frames = FramesAt(addresses, false, LoadedModules());
  // Whatever wraps backtrace() (a sanitizer's interceptor does) leaves its
  // own frames above ours; they are not the program's.
  auto own = std::find_if(frames.begin(), frames.end(),
                          [](const StackFrame& f) { return startsWith(f.Method, "kivo::bugsnag::"); });
  if (own != frames.end()) frames.erase(frames.begin(), own);
  frames = DropOwnFrames(std::move(frames));
  if (frames.size() > kMaxFrames) frames.resize(kMaxFrames);
  return frames;
}

}  // namespace kivo::bugsnag
