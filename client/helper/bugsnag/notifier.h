// Our client for Bugsnag's notification API (payload version 4): the
// process-wide configuration, call stacks, and synchronous delivery of one
// event per request through the process-wide HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/common/error.h"

namespace kivo::bugsnag {

// Where the client's own diagnostics go.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Printf(const std::string& message) = 0;
};

struct Configuration {
  std::string APIKey;
  std::string ReleaseStage;
  std::string AppVersion;
  // The exact URL every notification is posted to.
  std::string Endpoint;
  std::string Hostname;
  std::shared_ptr<Logger> Diagnostics;
};

// Merges the non-empty settings of c into the process-wide configuration
// (empty ones keep what was there: the endpoint build setting, this machine's
// host name, no diagnostics). The first call in a process also starts the
// crash watcher, or, in the instance started as the watcher, turns this
// process into it and never returns.
void Configure(const Configuration& c);

// The process-wide configuration as it is now.
Configuration CurrentConfiguration();

// Where a frame of a Mach-O image lies, in the fields Bugsnag's own macOS
// notifier sends: with them the service applies the image's dSYM (found by
// its UUID) and names function, file and line itself.
struct MachOFrame {
  // The interrupted instruction (IsPC) or the return address, in the
  // reporting process.
  uint64_t FrameAddress = 0;
  uint64_t SymbolAddress = 0;  // where the function begins there; 0: unknown
  std::string File;            // the image's path
  std::string UUID;            // its LC_UUID, upper case with dashes
  uint64_t LoadAddress = 0;    // where its header was loaded
  uint64_t VMAddress = 0;      // the address its __TEXT segment was linked at
  bool IsPC = false;
};

struct StackFrame {
  std::string File;  // "" when the build has no line information
  int64_t LineNumber = 0;
  std::string Method;  // demangled; the address when no symbol is known
  bool InProject = false;
  // Frames in images with a UUID (macOS); ELF files have none, so Linux
  // frames carry only the fields above.
  std::optional<MachOFrame> MachO;
};

// The call stack of the caller, innermost first, at most kMaxFrames frames.
// Frames of this package and of the logger at the top (the hook and the
// logger's dispatch) are left out.
std::vector<StackFrame> CaptureStack();
inline constexpr size_t kMaxFrames = 50;

using Tabs = std::map<std::string, std::map<std::string, std::string>>;

struct Event {
  std::string ErrorClass;
  std::string Message;
  std::vector<StackFrame> Stacktrace;
  std::string Severity = "warning";
  bool Unhandled = false;
  std::string SeverityReason = "handledError";
  Tabs MetaData;
};

// One notification must not hold the logger (and with it every thread that
// logs) for longer than this, however slow the service or the proxy is.
inline constexpr std::chrono::seconds kNotifyTimeLimit{10};

// Sends ev with the given configuration and returns once the service answered
// or the request failed. Only status 200 counts as accepted. A key that is not
// 32 characters long fails without any request.
Error Notify(const Event& ev, const Configuration& config);

// The JSON document Notify posts.
std::string BuildPayload(const Event& ev, const Configuration& config);

}  // namespace kivo::bugsnag
