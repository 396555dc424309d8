// A process that starts the way the launcher does (proxy detection first)
// and then shows what the rest of the process and its children get:
//
//   proxy_probe env        the proxy each kind of request would use, then
//                          the environment a child process inherits
//   proxy_probe report P   the profiler's report as macOS's platform data
//                          would have it run, with P as the system's own
//                          copy, or "error: " and why not
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client/helper/httpclient/httpclient.h"
#include "client/helper/systemproxy/systemproxy.h"
#include "client/platform/platform.h"

int main(int argc, char** argv) {
  kivo::systemproxy::AutoDetectProxy();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "env") {
    std::printf("PROXYFOR http=%s\n", kivo::httpclient::ProxyFor("http://example.test/").c_str());
    std::printf("PROXYFOR https=%s\n", kivo::httpclient::ProxyFor("https://example.test/").c_str());
    std::fflush(stdout);
    ::execl("/usr/bin/env", "env", static_cast<char*>(nullptr));
    return 127;
  }
  if (mode == "report" && argc > 2) {
    kivo::platform::Facts mac = *kivo::platform::ForName("darwin");
    mac.systemProfilerPath = argv[2];
    auto report = kivo::systemproxy::getSPNetworkDataTypeOutput(mac);
    if (report.err) {
      std::printf("error: %s\n", report.err.Message().c_str());
    } else {
      std::fputs(report.value.c_str(), stdout);
    }
    return 0;
  }
  return 2;
}
