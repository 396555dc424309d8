#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <re2/re2.h>

#include "client/helper/log/log.h"
#include "client/helper/systemproxy/systemproxy.h"

namespace kivo::systemproxy {

namespace {

bool validPercentEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

// Go's net/url reading of a URL reference, which is what the system settings
// are written for: lenient about content, strict about control characters,
// escapes, the port and a colon in a scheme-less first segment.
std::optional<Url> parseUrlReference(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  Url u;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!validPercentEscapes(u.Fragment)) return std::nullopt;
  }
  // A scheme is letters first, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.Scheme = std::string(rest.substr(0, i));
      for (auto& ch : u.Scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//" && (!u.Scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
    }
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (!validPercentEscapes(authority)) return std::nullopt;
    u.Host = std::string(authority);
  } else if (u.Scheme.empty()) {
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) return std::nullopt;
  }
  if (!validPercentEscapes(rest)) return std::nullopt;
  u.Path = std::string(rest);
  return u;
}

bool isYes(std::string_view report, std::string_view key) { return parseString(report, key) == "Yes"; }

}  // namespace

std::string parseString(std::string_view report, std::string_view key) {
  // Byte-wise matching: a report is not guaranteed to be valid UTF-8, and the
  // keys are plain ASCII. RE2's \s is exactly space, \t, \n, \f and \r.
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  RE2 re(std::string(key) + ":\\s+([^\\n]+)", opts);
  if (!re.ok()) return "";
  std::string value;
  if (!RE2::PartialMatch(report, re, &value)) return "";
  return value;
}

int64_t parseInt(std::string_view report, std::string_view key) {
  const std::string text = parseString(report, key);
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return 0;
  for (size_t j = i; j < text.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(text[j]))) return 0;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return 0;
  return static_cast<int64_t>(v);
}

std::optional<Url> parseUrl(std::string_view report, std::string_view key) {
  return parseUrlReference(parseString(report, key));
}

ProxyConf parseProxyConf(std::string_view report) {
  ProxyConf c;
  c.ExceptionList = parseString(report, "Exceptions List");
  c.FtpPassiveMode = isYes(report, "FTP Passive Mode");
  c.HttpProxyEnabled = isYes(report, "HTTP Proxy Enabled");
  c.HttpProxyPort = parseInt(report, "HTTP Proxy Port");
  c.HttpProxyServer = parseString(report, "HTTP Proxy Server");
  c.HttpsProxyEnabled = isYes(report, "HTTPS Proxy Enabled");
  c.HttpsProxyPort = parseInt(report, "HTTPS Proxy Port");
  c.HttpsProxyServer = parseString(report, "HTTPS Proxy Server");
  c.AutoConfigureEnabled = isYes(report, "Auto Configure Enabled");
  c.AutoConfigureUrl = parseUrl(report, "Auto Configure URL");
  c.AutoDiscoveryEnabled = isYes(report, "Auto Discovery Enabled");
  return c;
}

Result<ProxyConf> getSystemProfilerProxyConf() {
  Result<std::string> out = getSPNetworkDataTypeOutput();
  if (out.err) return {ProxyConf{}, out.err};
  return {parseProxyConf(out.value), Error()};
}

// A proxy setting as it may be shown: the user information of
// "user:password@host", with a scheme in front or without one, becomes
// "[redacted]@host". The lines go to standard error, the log and error
// reports; the variables keep the whole setting, which the proxy needs.
// A "://" after a "/", "?", "#" or "@" belongs to the path or the password,
// not to a scheme.
std::string shownProxy(std::string_view value) {
  const size_t scheme = value.find("://");
  const bool hasScheme =
      scheme != std::string_view::npos && value.substr(0, scheme).find_first_of("/?#@") == std::string_view::npos;
  const size_t start = hasScheme ? scheme + 3 : 0;
  size_t end = value.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = value.size();
  const size_t at = value.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  return std::string(value.substr(0, start)) + "[redacted]" + std::string(value.substr(start + at));
}

void overrideEnv(const ProxyConf& conf) {
  if (conf.HttpProxyEnabled) {
    std::string value = conf.HttpProxyServer + ":" + std::to_string(conf.HttpProxyPort);
    log::Infof("HTTP proxy detected: " + shownProxy(value));
    (void)::setenv("http_proxy", value.c_str(), 1);
  }
  if (conf.HttpsProxyEnabled) {
    std::string value = conf.HttpsProxyServer + ":" + std::to_string(conf.HttpsProxyPort);
    log::Infof("HTTPS proxy detected: " + shownProxy(value));
    (void)::setenv("https_proxy", value.c_str(), 1);
  }
  if (!conf.ExceptionList.empty()) {
    log::Infof("Proxy exclusion list detected: " + conf.ExceptionList);
    std::string list;
    for (char c : conf.ExceptionList) {
      if (c != ' ') list += c;
    }
    (void)::setenv("no_proxy", list.c_str(), 1);
  }
  if (!conf.HttpProxyEnabled && !conf.HttpsProxyEnabled) {
    log::Infof("No proxy detected, using direct connection");
  }
}

void AutoDetectProxy() {
  Result<ProxyConf> conf = getSystemProfilerProxyConf();
  if (conf.err) {
    log::Warnf("Could not detect proxy from local system configuration: " + conf.err.Message());
    return;
  }
  overrideEnv(conf.value);
  // The HTTP client reads the proxy variables (upper case first) for every
  // request, so the variables just set are all the transport needs.
}

}  // namespace kivo::systemproxy
