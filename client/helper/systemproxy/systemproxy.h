// The operating system's proxy settings, read once at process start from the
// macOS system profiler's network report and turned into the conventional
// proxy variables http_proxy, https_proxy and no_proxy. The process-wide HTTP
// client (client/helper/httpclient) chooses its proxy per request from those
// variables, so setting them is all it takes to route our traffic.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/common/error.h"
#include "client/platform/platform.h"

namespace kivo::systemproxy {

// A URL reference split into its parts (RFC 3986, generic syntax). Only kept
// for the record: a proxy auto-configuration address is never fetched.
struct Url {
  std::string Scheme;
  std::string Host;  // host and port as written, without userinfo
  std::string Path;
  std::string RawQuery;
  std::string Fragment;
};

struct ProxyConf {
  std::string ExceptionList;
  bool FtpPassiveMode = false;
  bool HttpProxyEnabled = false;
  int64_t HttpProxyPort = 0;
  std::string HttpProxyServer;
  bool HttpsProxyEnabled = false;
  int64_t HttpsProxyPort = 0;
  std::string HttpsProxyServer;
  bool AutoConfigureEnabled = false;
  std::optional<Url> AutoConfigureUrl;
  bool AutoDiscoveryEnabled = false;
};

// How long the system profiler may take before it is killed and detection
// gives up. The browser's first message waits for detection, so a hung
// profiler must not hold the launcher for ever; a healthy one answers in well
// under a second.
inline constexpr std::chrono::seconds kSystemProfilerTimeLimit{10};

// The most of the profiler's report that is read. A real one is a few
// kilobytes; without a bound a runaway one would cost its size in memory,
// twice over (the launcher and its crash watcher both detect proxies).
inline constexpr size_t kSystemProfilerReportMax = 4u << 20;

// Runs the system profiler, sets the proxy variables from its report and
// logs what it found; on failure logs one warning and changes nothing.
// Called once, at process start, before anything else may use the network.
void AutoDetectProxy();

// ---- The steps, for the package's tests ----------------------------------

// The profiler's report parsed; never a partial record beside an error.
Result<ProxyConf> getSystemProfilerProxyConf();

// Standard output of "system_profiler SPNetworkDataType", found through PATH
// or, when PATH (or its absence) leads to no such program, at
// facts.systemProfilerPath, with empty standard input and standard error
// discarded. Fails when the program cannot be started, exits with a non-zero
// status, dies from a signal, or runs longer than kSystemProfilerTimeLimit
// (it is then killed).
// A report longer than kSystemProfilerReportMax is cut at the last line end
// within it and the profiler is killed: the rest counts as absent.
Result<std::string> getSPNetworkDataTypeOutput(const platform::Facts& facts = platform::Target());

ProxyConf parseProxyConf(std::string_view report);

// The rest of the line after the first occurrence of key, ":" and one or more
// white-space characters (line feeds included); "" when absent.
std::string parseString(std::string_view report, std::string_view key);

// The value as a decimal int64 with an optional sign and nothing else, or 0.
int64_t parseInt(std::string_view report, std::string_view key);

// The value as a URL reference, or nullopt when it is not one.
std::optional<Url> parseUrl(std::string_view report, std::string_view key);

// Sets http_proxy, https_proxy and no_proxy as the record says, with one info
// line per finding.
void overrideEnv(const ProxyConf& conf);

}  // namespace kivo::systemproxy
