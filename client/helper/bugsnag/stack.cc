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

StackFrame Symbolize(const CodeAddress& addr) {
  StackFrame f = LookupFrame(addr);
  f.InProject = startsWith(f.Method, "kivo::") || f.Method == "main";
  return f;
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
  const std::vector<LoadedModule> modules = LoadedModules();
  std::vector<StackFrame> frames;
  for (int i = 0; i < n; ++i) {
    // Every entry is a return address; the call itself is one byte earlier.
    frames.push_back(Symbolize(LocateIn(modules, reinterpret_cast<uintptr_t>(pcs[i]) - 1)));
  }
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
