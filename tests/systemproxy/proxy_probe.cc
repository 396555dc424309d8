// A process that starts the way the launcher does (proxy detection first)
// and then shows what the rest of the process and its children get:
//
//   proxy_probe env        the proxy each kind of request would use, then
//                          the environment a child process inherits
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client/helper/httpclient/httpclient.h"
#include "client/helper/systemproxy/systemproxy.h"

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
  return 2;
}
