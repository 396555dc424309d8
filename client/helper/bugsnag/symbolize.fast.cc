#include <elfutils/libdwfl.h>

#include <map>
#include <mutex>

#include "client/helper/bugsnag/symbolize.h"

namespace kivo::bugsnag {

namespace {

// One libdw session per ELF file, opened on first use and kept: reading the
// line tables again for every warning would cost more than the request.
class Symbolizer {
 public:
  static Symbolizer& instance() {
    static Symbolizer* s = new Symbolizer;  // never destroyed: threads may log at exit
    return *s;
  }

  StackFrame lookup(const CodeAddress& addr, uint64_t* symbolStart) {
    if (symbolStart != nullptr) *symbolStart = 0;
    StackFrame f;
    f.Method = HexAddress(addr.Vaddr);
    if (addr.Module.empty()) return f;
    std::lock_guard<std::mutex> lock(mu_);
    Dwfl* dwfl = session(addr.Module);
    if (dwfl == nullptr) return f;
    Dwfl_Module* mod = dwfl_addrmodule(dwfl, addr.Vaddr);
    if (mod == nullptr) return f;
    GElf_Off offset = 0;
    GElf_Sym sym;
    if (const char* name = dwfl_module_addrinfo(mod, addr.Vaddr, &offset, &sym, nullptr, nullptr, nullptr)) {
      f.Method = Demangle(name);
      if (symbolStart != nullptr) *symbolStart = addr.Vaddr - offset;
    }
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

}  // namespace

StackFrame LookupFrame(const CodeAddress& addr, uint64_t* symbolStart) {
  return Symbolizer::instance().lookup(addr, symbolStart);
}

}  // namespace kivo::bugsnag
