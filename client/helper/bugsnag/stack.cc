#include "client/helper/bugsnag/stack.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "client/platform/platform.h"

namespace kivo::bugsnag {

namespace {

std::string hex(uint64_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), digits[v & 0xf]);
    v >>= 4;
  } while (v != 0);
  return "0x" + s;
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// One libdw session per ELF file, opened on first use and kept: reading the
// line tables again for every warning would cost more than the request.
class Symbolizer {
 public:
  static Symbolizer& instance() {
    static Symbolizer* s = new Symbolizer;  // never destroyed: threads may log at exit
    return *s;
  }

  StackFrame lookup(const CodeAddress& addr) {
    StackFrame f;
    f.Method = hex(addr.Vaddr);
    if (addr.Module.empty()) return f;
    std::lock_guard<std::mutex> lock(mu_);
    Dwfl* dwfl = session(addr.Module);
    if (dwfl == nullptr) return f;
    Dwfl_Module* mod = dwfl_addrmodule(dwfl, addr.Vaddr);
    if (mod == nullptr) return f;
    if (const char* name = dwfl_module_addrname(mod, addr.Vaddr)) f.Method = Demangle(name);
    if (Dwfl_Line* line = dwfl_module_getsrc(mod, addr.Vaddr)) {
      int lineNo = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &lineNo, nullptr, nullptr, nullptr)) {
        f.File = file;
        f.LineNumber = lineNo;
      }
    }
    return f;
  }

 private:
  Dwfl* session(const std::string& path) {
    auto it = sessions_.find(path);
    if (it != sessions_.end()) return it->second;
    Dwfl* dwfl = dwfl_begin(&callbacks_);
    if (dwfl != nullptr) {
      dwfl_report_begin(dwfl);
      // Bias 0: the module's addresses are the file's own virtual addresses.
      Dwfl_Module* mod = dwfl_report_elf(dwfl, path.c_str(), path.c_str(), -1, 0, false);
      dwfl_report_end(dwfl, nullptr, nullptr);
      if (mod == nullptr) {
        dwfl_end(dwfl);
        dwfl = nullptr;
      }
    }
    sessions_[path] = dwfl;  // a file libdw cannot read is not tried again
    return dwfl;
  }

  std::mutex mu_;
  std::map<std::string, Dwfl*> sessions_;
  char* debuginfoPath_ = nullptr;
  Dwfl_Callbacks callbacks_{nullptr, dwfl_standard_find_debuginfo, dwfl_offline_section_address, &debuginfoPath_};
};

struct LocateQuery {
  uintptr_t pc;
  CodeAddress result;
  bool found = false;
};

int locateIn(dl_phdr_info* info, size_t, void* data) {
  auto* q = static_cast<LocateQuery*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    if (q->pc < lo || q->pc >= lo + ph.p_memsz) continue;
    q->found = true;
    q->result.Vaddr = q->pc - info->dlpi_addr;
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
      q->result.Module = info->dlpi_name;
    } else {
      // The main program has no name in the list; the kernel's vDSO has one
      // but no file, which libdw then fails to open.
      Result<std::string> exe = platform::ExecutablePath();
      if (!exe.err) q->result.Module = exe.value;
    }
    return 1;
  }
  return 0;
}

}  // namespace

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s = out;
  std::free(out);
  return s;
}

CodeAddress LocateAddress(uintptr_t pc) {
  LocateQuery q{pc, {}};
  dl_iterate_phdr(locateIn, &q);
  if (!q.found) q.result.Vaddr = pc;
  return q.result;
}

StackFrame Symbolize(const CodeAddress& addr) {
  StackFrame f = Symbolizer::instance().lookup(addr);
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
  std::vector<StackFrame> frames;
  for (int i = 0; i < n; ++i) {
    // Every entry is a return address; the call itself is one byte earlier.
    frames.push_back(Symbolize(LocateAddress(reinterpret_cast<uintptr_t>(pcs[i]) - 1)));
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
