// The system profiler's network report. Every value is the rest of one
// line, a port is 0 or the decimal text of its line, a switch is on only for
// "Yes", and a proxy auto-configuration address, when it parses, splits into
// parts that hold no control characters.
#include <cstdint>
#include <string>
#include <string_view>

#include "client/helper/systemproxy/systemproxy.h"
#include "fuzz/check.h"

namespace sp = kivo::systemproxy;

namespace {

bool noControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void checkPort(std::string_view report, std::string_view key, int64_t port) {
  const std::string text = sp::parseString(report, key);
  if (port == 0) return;
  // The text is the number, written with an optional sign and perhaps
  // leading zeros.
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  std::string want = std::to_string(port);
  if (negative) {
    FUZZ_CHECK(want.front() == '-');
    want.erase(0, 1);
  }
  FUZZ_CHECK(digits == want);
}

void checkUrl(const sp::Url& u) {
  for (const std::string* part : {&u.Scheme, &u.Host, &u.Path, &u.RawQuery, &u.Fragment}) {
    FUZZ_CHECK(noControl(*part));
  }
  for (char c : u.Scheme) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  FUZZ_CHECK(u.Host.find_first_of("/?#") == std::string::npos);
  FUZZ_CHECK(u.Path.find_first_of("?#") == std::string::npos);
  FUZZ_CHECK(u.RawQuery.find('#') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view report(reinterpret_cast<const char*>(data), size);
  const sp::ProxyConf c = sp::parseProxyConf(report);
  for (const std::string* s : {&c.ExceptionList, &c.HttpProxyServer, &c.HttpsProxyServer}) {
    FUZZ_CHECK(s->find('\n') == std::string::npos);
  }
  FUZZ_CHECK(c.HttpProxyEnabled == (sp::parseString(report, "HTTP Proxy Enabled") == "Yes"));
  checkPort(report, "HTTP Proxy Port", c.HttpProxyPort);
  checkPort(report, "HTTPS Proxy Port", c.HttpsProxyPort);
  if (c.AutoConfigureUrl) checkUrl(*c.AutoConfigureUrl);

  // The address parser on its own, fed the first line of the input.
  const std::string line = "Auto Configure URL: " + std::string(report.substr(0, report.find('\n')));
  if (auto u = sp::parseUrl(line, "Auto Configure URL")) checkUrl(*u);
  return 0;
}
