// The system profiler's network report. Every value is what a plain scan
// for "<key>:", white space and the rest of a line finds, a port is 0 or the
// decimal text of its line, a switch is on only for "Yes", and a proxy
// auto-configuration address, when it parses, splits into parts that hold
// no control characters.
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

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The first place where "<key>:" is followed by white space (at least one
// character) and then at least one character that is not a line feed; the
// value runs to the end of that line. White space is taken greedily but
// gives back what the value needs, so a key followed only by white space
// still yields the last of it that is not a line feed.
std::string scan(std::string_view report, std::string_view key) {
  const std::string head = std::string(key) + ":";
  for (size_t at = report.find(head); at != std::string_view::npos; at = report.find(head, at + 1)) {
    const size_t from = at + head.size();
    size_t end = from;
    while (end < report.size() && space(report[end])) ++end;
    if (end == from) continue;
    size_t start = end;
    if (end == report.size()) {
      start = std::string_view::npos;
      for (size_t p = end - 1; p > from; --p) {
        if (report[p] != '\n') {
          start = p;
          break;
        }
      }
      if (start == std::string_view::npos) continue;
    }
    return std::string(report.substr(start, report.find('\n', start) - start));
  }
  return "";
}

void checkPort(std::string_view report, std::string_view key, int64_t port) {
  const std::string text = scan(report, key);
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
  FUZZ_CHECK(c.ExceptionList == scan(report, "Exceptions List"));
  FUZZ_CHECK(c.HttpProxyServer == scan(report, "HTTP Proxy Server"));
  FUZZ_CHECK(c.HttpsProxyServer == scan(report, "HTTPS Proxy Server"));
  FUZZ_CHECK(c.HttpProxyEnabled == (scan(report, "HTTP Proxy Enabled") == "Yes"));
  FUZZ_CHECK(c.HttpsProxyEnabled == (scan(report, "HTTPS Proxy Enabled") == "Yes"));
  FUZZ_CHECK(c.AutoConfigureEnabled == (scan(report, "Auto Configure Enabled") == "Yes"));
  checkPort(report, "HTTP Proxy Port", c.HttpProxyPort);
  checkPort(report, "HTTPS Proxy Port", c.HttpsProxyPort);
  if (c.AutoConfigureUrl) checkUrl(*c.AutoConfigureUrl);

  // The address parser on its own, fed the first line of the input.
  const std::string line = "Auto Configure URL: " + std::string(report.substr(0, report.find('\n')));
  if (auto u = sp::parseUrl(line, "Auto Configure URL")) checkUrl(*u);
  return 0;
}
