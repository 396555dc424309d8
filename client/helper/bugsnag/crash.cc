#include "client/helper/bugsnag/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include "client/common/hex.h"
#include "client/helper/bugsnag/crash_walk.h"
#include "client/helper/bugsnag/modules.h"
#include "client/helper/bugsnag/stack.h"

namespace kivo::bugsnag {

namespace {

// Everything the handlers need is prepared here beforehand: in a signal
// handler only plain writes of ready data are safe.
struct Module {
  const char* path;  // in modulePaths
  uintptr_t bias;
  uintptr_t lo, hi;
  // Mach-O images: the UUID text ("" for ELF files), where the header was
  // loaded and the address __TEXT was linked at; listed after the stack when
  // a frame lies in the image.
  char uuid[40];
  uintptr_t loadAddress;
  uint64_t vmAddress;
  bool inStack;
};
constexpr int kMaxModules = 1024;
Module modules[kMaxModules];
int moduleCount = 0;
// The modules' paths end to end: a process touches only the pages its own
// few dozen paths fill, not a PATH_MAX buffer for each module (the table
// stays resident for the life of the process).
constexpr size_t kModulePathsSize = 128 * 1024;
char modulePaths[kModulePathsSize];
size_t modulePathsUsed = 0;

std::atomic<bool> reportStarted{false};

char reportToken[kReportTokenLength + 1] = {};

constexpr int kMaxReportFrames = 64;

struct SignalName {
  int sig;
  const char* name;
  const char* text;
};
constexpr SignalName kSignals[] = {
    {SIGSEGV, "SIGSEGV", "segmentation violation"}, {SIGBUS, "SIGBUS", "bus error"},
    {SIGILL, "SIGILL", "illegal instruction"},      {SIGFPE, "SIGFPE", "floating-point exception"},
    {SIGABRT, "SIGABRT", "abort"},
};

alignas(16) char altStack[64 * 1024];

// The report is assembled here and written in one piece: the watcher takes
// output that trickles in long after a report's first line for ordinary
// output, and a dying process may be descheduled between two writes.
char report[32 * 1024];
size_t reportLen = 0;

void put(const char* s) {
  size_t len = std::strlen(s);
  if (len > sizeof report - reportLen) len = sizeof report - reportLen;
  std::memcpy(report + reportLen, s, len);
  reportLen += len;
}

void flushReport() {
  const char* p = report;
  size_t len = reportLen;
  while (len > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    len -= static_cast<size_t>(n);
  }
  reportLen = 0;
}

void putHex(uintptr_t v) {
  char buf[2 + kMaxHexNumberDigits + 1];
  char* end = buf + sizeof buf - 1;
  *end = '\0';
  char* p = PutHexNumber(end, v);
  *--p = 'x';
  *--p = '0';
  put(p);
}

void putDec(long v) {
  char buf[24];
  char* p = buf + sizeof buf - 1;
  *p = '\0';
  bool neg = v < 0;
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) *--p = '-';
  put(p);
}

// One frame line; addr is already the address to look up, exactly the
// interrupted instruction when exact.
void putFrame(uintptr_t addr, bool exact) {
  put("\t");
  for (int i = 0; i < moduleCount; ++i) {
    Module& m = modules[i];
    if (addr >= m.lo && addr < m.hi) {
      put(m.path);
      put("+");
      putHex(addr - m.bias);
      if (m.uuid[0] != '\0') {
        m.inStack = true;
        if (exact) put(" pc");
      }
      put("\n");
      return;
    }
  }
  putHex(addr);
  put("\n");
}

// The Mach-O images the stack lies in, each once.
void putImages() {
  bool any = false;
  for (int i = 0; i < moduleCount; ++i) any = any || modules[i].inStack;
  if (!any) return;
  put(kReportImagesLine.data());
  put("\n");
  for (int i = 0; i < moduleCount; ++i) {
    const Module& m = modules[i];
    if (!m.inStack) continue;
    put("\t");
    putHex(m.loadAddress);
    put(" ");
    putHex(m.vmAddress);
    put(" ");
    put(m.uuid);
    put(" ");
    put(m.path);
    put("\n");
  }
}

// first: index of the frame whose address is exact (the interrupted
// instruction); frames after it hold return addresses.
void putStack(void** pcs, int n, int first, bool firstExact) {
  put("\nstack:\n");
  for (int i = first; i < n; ++i) {
    auto pc = reinterpret_cast<uintptr_t>(pcs[i]);
    const bool exact = i == first && firstExact;
    putFrame(exact ? pc : pc - 1, exact);
  }
  putImages();
}

void dieBy(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Delivered when the handler returns (the signal is blocked until then); a
  // fault that repeats on return meets the default action as well.
  ::raise(sig);
}

void onSignal(int sig, siginfo_t* info, void* context) {
  if (reportStarted.exchange(true)) {
    dieBy(sig);
    return;
  }
  const SignalName* name = nullptr;
  for (const auto& s : kSignals) {
    if (s.sig == sig) name = &s;
  }
  const int savedErrno = errno;
  put(reportToken);
  put(kSignalReportStart.data());
  put("unexpected signal ");
  put(name != nullptr ? name->name : "signal");
  put(" (");
  put(name != nullptr ? name->text : "unknown");
  put(") code=");
  putDec(info != nullptr ? info->si_code : 0);
  put(" addr=");
  putHex(info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
  put("\n");

  void* pcs[kMaxReportFrames];
  int first = 0;
  bool exact = false;
  const int n = InterruptedStack(context, pcs, kMaxReportFrames, &first, &exact);
  putStack(pcs, n, first, exact);
  flushReport();
  errno = savedErrno;
  dieBy(sig);
}

[[noreturn]] void onTerminate() {
  if (!reportStarted.exchange(true)) {
    std::string line = std::string(reportToken) + std::string(kPanicReportStart);
    if (std::exception_ptr ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        line += "uncaught exception " + Demangle(typeid(e).name()) + ": " + e.what();
      } catch (...) {
        const std::type_info* t = abi::__cxa_current_exception_type();
        line += "uncaught exception " + (t != nullptr ? Demangle(t->name()) : std::string("of unknown type"));
      }
    } else {
      line += "terminate called without an active exception";
    }
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line += "\n";
    put(line.c_str());
    void* pcs[kMaxReportFrames];
    int n = ::backtrace(pcs, kMaxReportFrames);
    putStack(pcs, n, 0, false);
    flushReport();
  }
  // The report is out; abort() must not add a second one.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGABRT, &dfl, nullptr);
  std::abort();
}

// Fresh random digits for reportToken; it stays empty when the system has no
// randomness to give, and then the watcher recognises no report at all.
void makeReportToken() {
  unsigned char bytes[kReportTokenLength / 2];
  if (::getentropy(bytes, sizeof bytes) != 0) return;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    PutHexByte(reportToken + 2 * i, bytes[i]);
  }
  reportToken[kReportTokenLength] = '\0';
}

}  // namespace

std::string_view ReportToken() { return reportToken; }

void InstallCrashHandlers() {
  makeReportToken();
  moduleCount = 0;
  modulePathsUsed = 0;
  for (const LoadedModule& loaded : LoadedModules()) {
    if (moduleCount >= kMaxModules || loaded.path.size() + 1 > kModulePathsSize - modulePathsUsed) continue;
    Module& m = modules[moduleCount++];
    char* path = modulePaths + modulePathsUsed;
    std::memcpy(path, loaded.path.c_str(), loaded.path.size() + 1);
    modulePathsUsed += loaded.path.size() + 1;
    m.path = path;
    m.bias = loaded.bias;
    m.lo = loaded.lo;
    m.hi = loaded.hi;
    m.uuid[0] = '\0';
    if (loaded.uuid.size() < sizeof m.uuid) std::memcpy(m.uuid, loaded.uuid.c_str(), loaded.uuid.size() + 1);
    m.loadAddress = loaded.loadAddress;
    m.vmAddress = loaded.vmAddress;
    m.inStack = false;
  }
  PrepareStackWalk();
  // The first backtrace() loads the unwinder, which is not safe inside a
  // handler; do it now.
  void* warm[2];
  (void)::backtrace(warm, 2);

  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = onSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (const auto& s : kSignals) ::sigaction(s.sig, &sa, nullptr);
  std::set_terminate(onTerminate);
}

}  // namespace kivo::bugsnag
