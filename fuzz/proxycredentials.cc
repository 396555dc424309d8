// Proxy settings with credentials in the system profiler's report. Whatever
// surrounds them, the password of "user:password@host" (with a scheme in
// front or without one) never reaches what the launcher prints, while the
// proxy variable keeps the whole setting, which the proxy needs.
//
// Input: byte 0 chooses the line (HTTP, HTTPS or both) and the scheme (none,
// http, https or one spelled by the input); the rest is split at NUL bytes
// into the user, the host part, the port and the rest of the report.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/helper/log/log.h"
#include "client/helper/systemproxy/systemproxy.h"
#include "fuzz/check.h"

namespace sp = kivo::systemproxy;

namespace {

// Never in the input (see keep()), so finding it in the output means the
// planted password leaked.
constexpr std::string_view kPassword = "~pa55word~";

std::string keep(std::string_view s, std::string_view drop) {
  std::string out;
  for (char c : s) {
    if (c != '~' && c != '\n' && drop.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

std::string schemeChars(std::string_view s) {
  std::string out;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
        c == '.') {
      out += c;
    }
  }
  return out;
}

int printed() {
  static const int fd = [] {
    const int f = ::memfd_create("fuzz-proxycredentials", 0);
    FUZZ_CHECK(f >= 0);
    kivo::log::SetDestination(f);
    kivo::log::SetLevel(kivo::log::Level::Debug);
    return f;
  }();
  return fd;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<std::string_view> parts;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (int i = 0; i < 4; ++i) {
    const size_t nul = i < 3 ? rest.find('\0') : std::string_view::npos;
    parts.push_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  std::string scheme;
  switch (data[0] >> 2 & 3) {
    case 0: break;
    case 1: scheme = "http://"; break;
    case 2: scheme = "https://"; break;
    default: scheme = schemeChars(parts[0]) + "://"; break;
  }
  // The user part of a URL holds no "/", "?", "#", "@" or ":" (nor, so, a
  // report key of its own, which would be read from there: the report is
  // scanned for keys anywhere); the host part may hold anything but a line
  // end.
  const std::string user = keep(parts[0], "/?#@:");
  const std::string value = scheme + user + ":" + std::string(kPassword) + "@" + keep(parts[1], "");
  const std::string port = keep(parts[2], "");
  const bool http = (data[0] & 3) != 1, https = (data[0] & 3) != 0;
  std::string report;
  if (http) report += "HTTP Proxy Enabled: Yes\nHTTP Proxy Server: " + value + "\nHTTP Proxy Port: " + port + "\n";
  if (https) report += "HTTPS Proxy Enabled: Yes\nHTTPS Proxy Server: " + value + "\nHTTPS Proxy Port: " + port + "\n";
  report += keep(parts[3], "");

  const int out = printed();
  FUZZ_CHECK(::ftruncate(out, 0) == 0 && ::lseek(out, 0, SEEK_SET) == 0);
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
  const sp::ProxyConf conf = sp::parseProxyConf(report);
  sp::overrideEnv(conf);
  FUZZ_CHECK(readAll(out).find(kPassword) == std::string::npos);

  // The variables carry the setting as the report gave it: the value with
  // the white space after "Server:" taken off.
  for (const auto& [name, planted] : {std::pair{"http_proxy", http}, std::pair{"https_proxy", https}}) {
    if (!planted) continue;
    const char* set = ::getenv(name);
    FUZZ_CHECK(set != nullptr);
    FUZZ_CHECK(std::string_view(set).find(kPassword) != std::string_view::npos);
  }
  return 0;
}
