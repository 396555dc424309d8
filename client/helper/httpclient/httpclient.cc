#include "client/helper/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "client/buildsettings/buildsettings.h"
#include "client/common/quote.h"
#include "client/common/text.h"
#include "client/helper/httpclient/cafolder.h"

namespace kivo::httpclient {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Each thread keeps one handle, and with it its connections, from request to
// request: the digest request and the download that follows it share one
// connection and one TLS handshake. libcurl's shared connection cache is not
// safe across threads, and error reports are posted from whatever thread
// logs, so the handle stays with its thread.
thread_local EasyHandle keptHandle;
thread_local bool keptHandleBusy = false;

// The thread's kept handle, reset to libcurl's defaults (live connections
// stay), or a handle of its own for a request made while the kept one is
// busy: an error logged from inside a transfer's callback posts a report on
// the same thread.
class HandleLease {
 public:
  HandleLease() {
    if (keptHandleBusy) {
      own_.reset(curl_easy_init());
      handle_ = own_.get();
      return;
    }
    if (keptHandle) {
      curl_easy_reset(keptHandle.get());
    } else {
      keptHandle.reset(curl_easy_init());
    }
    handle_ = keptHandle.get();
    kept_ = handle_ != nullptr;
    keptHandleBusy = kept_;
  }
  ~HandleLease() {
    if (kept_) keptHandleBusy = false;
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  CURL* get() const { return handle_; }

 private:
  EasyHandle own_;
  CURL* handle_ = nullptr;
  bool kept_ = false;
};

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = asciiLower(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A variable counts only when set and not empty, as the proxy convention and
// OpenSSL's certificate variables have it.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Upper case first: an inherited HTTPS_PROXY must win over the lower-case
// variable that proxy detection writes at start-up.
std::string envUpperFirst(const char* upper, const char* lowerName) {
  if (auto v = env(upper)) return *v;
  if (auto v = env(lowerName)) return *v;
  return "";
}

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return "";
  CurlString owned(out);
  return owned.get();
}

struct Target {
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets
  std::string port;  // explicit or the scheme's default
};

std::optional<Target> parseTarget(const std::string& url) {
  globalInit();
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Target t;
  t.scheme = lower(urlPart(u.get(), CURLUPART_SCHEME));
  t.host = lower(urlPart(u.get(), CURLUPART_HOST));
  t.port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  return t;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 in the last four) and its family.
struct Ip {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<Ip> parseIp(std::string s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool samePrefix(const Ip& a, const Ip& b, int prefix) {
  if (a.family != b.family) return false;
  for (int i = 0; i < prefix; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a.bytes[byte] >> bit) & 1) != ((b.bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

// host:port, [v6]:port or a bare host; the port only when it is all digits.
std::pair<std::string, std::string> splitHostPort(const std::string& entry) {
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return {entry, ""};
    std::string host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') return {host, entry.substr(close + 2)};
    return {host, ""};
  }
  auto colon = entry.rfind(':');
  if (colon == std::string::npos || entry.find(':') != colon) return {entry, ""};
  std::string port = entry.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return {entry, ""};
  return {entry.substr(0, colon), port};
}

// Whether the no-proxy list sends a request to this host and port direct.
// Entries: "*" (everything), an IP or a CIDR block, or a name that matches
// itself and its subdomains ("." or "*." in front: subdomains only); IPs and
// names may carry ":port".
bool bypassesProxy(const std::string& list, const Target& t) {
  auto hostIp = parseIp(t.host);
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = lower(trim(std::string_view(list).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = parseIp(entry.substr(0, slash));
      std::string len = entry.substr(slash + 1);
      if (!net || len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos) continue;
      int prefix = std::stoi(len);
      if (prefix > net->bits()) continue;
      if (hostIp && samePrefix(*net, *hostIp, prefix)) return true;
      continue;
    }

    auto [host, port] = splitHostPort(entry);
    if (host.empty()) continue;
    bool portOk = port.empty() || port == t.port;
    if (auto ip = parseIp(host)) {
      if (hostIp && samePrefix(*ip, *hostIp, ip->bits()) && portOk) return true;
      continue;
    }
    bool matchSelf = true;
    if (host.rfind("*.", 0) == 0) host = host.substr(1);
    if (host.front() == '.') {
      matchSelf = false;
    } else {
      host = "." + host;
    }
    bool nameOk = (t.host.size() > host.size() && t.host.compare(t.host.size() - host.size(), host.size(), host) == 0) ||
                  (matchSelf && t.host == host.substr(1));
    if (nameOk && portOk) return true;
  }
  return false;
}

// The proxy of one request. libcurl gets the address without user
// information and the user and password through their own options, so that
// neither can turn up in its error texts.
struct ProxyChoice {
  std::string address;   // scheme, host and port; "" for a direct connection
  std::string user;      // decoded; empty when the proxy has none
  std::string password;  // decoded
  std::string full;      // address with the user information, as ProxyFor reports it
  // The variable whose value is not a usable address, or nullptr.
  const char* unusable = nullptr;
};

// A proxy value as libcurl needs it: with a scheme (none means HTTP) and an
// explicit port (libcurl would otherwise assume 1080 for HTTP proxies).
ProxyChoice normalizeProxy(const std::string& value, const char* variable) {
  ProxyChoice choice;
  std::string v = value.find("://") == std::string::npos ? "http://" + value : value;
  UrlHandle u(curl_url());
  // A value libcurl cannot parse would be passed through and quoted back,
  // password included, in its error text: it is refused here instead.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, v.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      urlPart(u.get(), CURLUPART_HOST).empty()) {
    choice.unusable = variable;
    choice.full = v;
    return choice;
  }
  if (urlPart(u.get(), CURLUPART_PORT).empty()) {
    std::string scheme = lower(urlPart(u.get(), CURLUPART_SCHEME));
    const char* port = scheme == "https" ? "443" : scheme.rfind("socks", 0) == 0 ? "1080" : "80";
    curl_url_set(u.get(), CURLUPART_PORT, port, 0);
  }
  // A proxy has no path; drop the "/" that libcurl writes for one.
  auto withoutPath = [&]() {
    std::string out = urlPart(u.get(), CURLUPART_URL);
    if (!out.empty() && out.back() == '/' && urlPart(u.get(), CURLUPART_PATH) == "/") out.pop_back();
    return out;
  };
  choice.full = withoutPath();
  choice.user = urlPart(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  choice.password = urlPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  choice.address = withoutPath();
  if (choice.address.empty() || choice.full.empty()) {
    choice = ProxyChoice();
    choice.unusable = variable;
    choice.full = v;
  }
  return choice;
}

ProxyChoice proxyForTarget(const Target& t) {
  const char* upper = nullptr;
  const char* lowerName = nullptr;
  if (t.scheme == "https") {
    upper = "HTTPS_PROXY";
    lowerName = "https_proxy";
  } else if (t.scheme == "http") {
    upper = "HTTP_PROXY";
    lowerName = "http_proxy";
  } else {
    return {};
  }
  const char* variable = env(upper) ? upper : lowerName;
  std::string value = envUpperFirst(upper, lowerName);
  if (value.empty()) return {};
  if (bypassesProxy(envUpperFirst("NO_PROXY", "no_proxy"), t)) return {};
  return normalizeProxy(value, variable);
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The rate floor over a sliding window: the bytes moved in any `window`
// must reach `floor`, also while the answer is awaited. libcurl's own
// low-speed check starts again with every burst, so a server that sends a
// few KiB every twenty seconds held a request for ever. Progress is
// sampled as it happens (coalesced to a twentieth of a second), and libcurl
// calls in at least once a second when nothing moves, so a window is
// judged within a second of its end.
class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;

  void Start(std::chrono::seconds window, long minRate) {
    window_ = window;
    floor_ = static_cast<curl_off_t>(minRate) * window.count();
    samples_.clear();
    samples_.push_back({Clock::now(), 0});
  }

  // False once the window that just ended moved less than the floor.
  bool Fine(curl_off_t moved) {
    if (floor_ <= 0 || window_.count() <= 0) return true;
    const auto now = Clock::now();
    if (moved != samples_.back().second) {
      if (now - samples_.back().first >= std::chrono::milliseconds(50) || samples_.size() == 1) {
        samples_.push_back({now, moved});
      } else {
        samples_.back() = {now, moved};
      }
    }
    // The newest sample at least a window old is what had moved when the
    // window began; older ones are of no further use.
    const auto begin = now - window_;
    while (samples_.size() > 1 && samples_[1].first <= begin) samples_.pop_front();
    if (samples_.front().first > begin) return true;  // younger than a window
    return moved - samples_.front().second >= floor_;
  }

  curl_off_t floor() const { return floor_; }

 private:
  std::chrono::seconds window_{0};
  curl_off_t floor_ = 0;
  std::deque<std::pair<Clock::time_point, curl_off_t>> samples_;
};

// One request with its redirects: the state the libcurl callbacks share.
struct Transfer {
  const ResponseCallback* onResponse = nullptr;
  const BodyCallback* onBody = nullptr;
  Response response;        // the hop in progress
  bool redirecting = false;  // this hop's answer is a redirect we follow
  bool delivered = false;    // onResponse has seen the final response
  Error callbackError;
  RateWindow rate;
  bool tooSlow = false;

  Error deliver() {
    delivered = true;
    if (onResponse && *onResponse) return (*onResponse)(response);
    return Error();
  }
};

size_t onHeaderLine(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nitems;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after an interim 1xx or on a new hop): only the final
    // one's headers count.
    t->response.headers.clear();
    t->redirecting = false;
    auto sp = line.find(' ');
    t->response.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    bool hasLocation = !t->response.HeaderValues("Location").empty();
    t->redirecting = isFollowedRedirect(t->response.status) && hasLocation;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    auto& value = t->response.headers.back().second;
    value += (value.empty() ? "" : " ") + std::string(content);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  return n;
}

size_t onBodyBytes(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  if (t->redirecting) return n;  // the body of a redirect we follow is of no use
  if (!t->delivered) {
    if (Error err = t->deliver()) {
      t->callbackError = err;
      return 0;
    }
  }
  if (n > 0 && t->onBody && *t->onBody) {
    if (Error err = (*t->onBody)(data, n)) {
      t->callbackError = err;
      return 0;
    }
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->rate.Fine(dlnow + ulnow)) return 0;
  t->tooSlow = true;
  return 1;  // aborts the transfer
}

std::string userAgent() { return "RYX/" + std::string(buildsettings::versionString); }

Error transportError(const std::string& method, const std::string& url, CURLcode rc, const char* detail) {
  std::string text = curl_easy_strerror(rc);
  if (detail && *detail && text != detail) text += ": " + std::string(trim(detail));
  return Error(method + " " + Quote(url) + ": " + text, "*url.Error");
}

// Every option is checked: one the library refuses (an older libcurl, a
// value it cannot take) fails the request rather than letting it run without
// the protection or limit the option stands for. After the first refusal the
// rest are skipped; the request is not made.
class Options {
 public:
  explicit Options(CURL* h) : h_(h) {}
  template <class T>
  void Set(CURLoption option, const char* name, T value) {
    if (rc_ != CURLE_OK) return;
    rc_ = curl_easy_setopt(h_, option, value);
    if (rc_ != CURLE_OK) failed_ = name;
  }
  // For a certificate folder, which some TLS libraries cannot take (Secure
  // Transport, one of macOS's): there the library's own trust store stays,
  // so verification is as strict as ever.
  template <class T>
  void SetIfBuiltIn(CURLoption option, const char* name, T value) {
    if (rc_ != CURLE_OK) return;
    const CURLcode rc = curl_easy_setopt(h_, option, value);
    if (rc == CURLE_NOT_BUILT_IN || rc == CURLE_UNKNOWN_OPTION) return;
    rc_ = rc;
    if (rc_ != CURLE_OK) failed_ = name;
  }
  Error Failure(const std::string& method, const std::string& url) const {
    if (rc_ == CURLE_OK) return Error();
    return Error(method + " " + Quote(url) + ": libcurl refused " + failed_ + ": " + curl_easy_strerror(rc_),
                 "*url.Error");
  }

 private:
  CURL* h_;
  CURLcode rc_ = CURLE_OK;
  const char* failed_ = "";
};

#define KIVO_SETOPT(options, option, value) (options).Set(option, #option, value)

// CURLOPT_PROTOCOLS_STR came with libcurl 7.85, which deprecated the bitmask
// options; macOS 11 ships 7.64. The library that runs decides, since the
// headers we were built with may be newer than it.
void restrictProtocols(Options& o) {
#if LIBCURL_VERSION_NUM >= 0x075500
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info != nullptr && info->version_num >= 0x075500) {
    KIVO_SETOPT(o, CURLOPT_PROTOCOLS_STR, "http,https");
    KIVO_SETOPT(o, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    return;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  KIVO_SETOPT(o, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  KIVO_SETOPT(o, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#if LIBCURL_VERSION_NUM >= 0x075500
#pragma GCC diagnostic pop
#endif
}

bool sameOrigin(const Target& a, const Target& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

enum class Method { Head, Get, Post };

Result<Response> performHops(Method method, const std::string& startUrl,
                             const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                             const ResponseCallback* onResponse, const BodyCallback* onBody, const Limits& limits) {
  globalInit();
  Transfer t;
  t.onResponse = onResponse;
  t.onBody = onBody;
  const char* methodName = method == Method::Head ? "HEAD" : method == Method::Get ? "GET" : "POST";
  t.response.method = methodName;
  t.response.effectiveUrl = startUrl;

  HandleLease easy;
  if (!easy.get()) return {t.response, Error(std::string(methodName) + " " + Quote(startUrl) + ": cannot start libcurl")};
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  HeaderList list;
  for (auto& [name, value] : headers) {
    curl_slist* grown = curl_slist_append(list.get(), (name + ": " + value).c_str());
    if (!grown) return {t.response, Error("cannot build request headers")};
    list.release();
    list.reset(grown);
  }
  if (method == Method::Post) {
    // Bodies are small; waiting for a "100 Continue" would only add a delay.
    curl_slist* grown = curl_slist_append(list.get(), "Expect:");
    if (grown) {
      list.release();
      list.reset(grown);
    }
  }

  const std::string agent = userAgent();
  Options o(h);
  KIVO_SETOPT(o, CURLOPT_NOSIGNAL, 1L);
  KIVO_SETOPT(o, CURLOPT_ERRORBUFFER, errbuf);
  KIVO_SETOPT(o, CURLOPT_USERAGENT, agent.c_str());
  restrictProtocols(o);
  // Redirects are followed here, hop by hop, so that each hop gets its own
  // proxy decision and its own scheme and origin check.
  KIVO_SETOPT(o, CURLOPT_FOLLOWLOCATION, 0L);
  KIVO_SETOPT(o, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  KIVO_SETOPT(o, CURLOPT_SSL_VERIFYPEER, 1L);
  KIVO_SETOPT(o, CURLOPT_SSL_VERIFYHOST, 2L);
  KIVO_SETOPT(o, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  KIVO_SETOPT(o, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // libcurl ignores OpenSSL's variables; honour them as OpenSSL would: each
  // replaces its own default (file or folder), the other default stays.
  std::optional<std::string> caFile = env("SSL_CERT_FILE"), caDir = env("SSL_CERT_DIR");
  if (caFile) {
    KIVO_SETOPT(o, CURLOPT_CAINFO, caFile->c_str());
    KIVO_SETOPT(o, CURLOPT_PROXY_CAINFO, caFile->c_str());
  }
  if (caDir) {
    o.SetIfBuiltIn(CURLOPT_CAPATH, "CURLOPT_CAPATH", caDir->c_str());
    o.SetIfBuiltIn(CURLOPT_PROXY_CAPATH, "CURLOPT_PROXY_CAPATH", caDir->c_str());
  } else if (const char* folder = caFile ? nullptr : SystemCaFolder()) {
    // The system folder holds the bundle's certificates under their hashes:
    // OpenSSL reads just the few a chain needs instead of parsing the whole
    // bundle on every start. The same certificates, so the same trust.
    KIVO_SETOPT(o, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    KIVO_SETOPT(o, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    KIVO_SETOPT(o, CURLOPT_CAPATH, folder);
    KIVO_SETOPT(o, CURLOPT_PROXY_CAPATH, folder);
  }
  KIVO_SETOPT(o, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count() * 1000));
  KIVO_SETOPT(o, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count() * 1000));
  // Bodies arrive in pieces of this size, as curl's own tool takes them: a
  // 100 MiB download in 16 KiB pieces spends its time in the calls.
  KIVO_SETOPT(o, CURLOPT_BUFFERSIZE, 128L * 1024);
  KIVO_SETOPT(o, CURLOPT_HEADERFUNCTION, onHeaderLine);
  KIVO_SETOPT(o, CURLOPT_HEADERDATA, &t);
  KIVO_SETOPT(o, CURLOPT_WRITEFUNCTION, onBodyBytes);
  KIVO_SETOPT(o, CURLOPT_WRITEDATA, &t);
  KIVO_SETOPT(o, CURLOPT_XFERINFOFUNCTION, onProgress);
  KIVO_SETOPT(o, CURLOPT_XFERINFODATA, &t);
  KIVO_SETOPT(o, CURLOPT_NOPROGRESS, 0L);
  if (list) KIVO_SETOPT(o, CURLOPT_HTTPHEADER, list.get());

  switch (method) {
    case Method::Head:
      KIVO_SETOPT(o, CURLOPT_NOBODY, 1L);
      break;
    case Method::Get:
      KIVO_SETOPT(o, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
      KIVO_SETOPT(o, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      KIVO_SETOPT(o, CURLOPT_POSTFIELDS, body.data());
      break;
  }
  if (Error err = o.Failure(t.response.method, startUrl)) return {t.response, err};

  std::optional<Target> first;
  std::string url = startUrl;
  for (int hop = 0;; ++hop) {
    auto target = parseTarget(url);
    if (!target || (target->scheme != "http" && target->scheme != "https")) {
      return {t.response, Error(t.response.method + " " + Quote(url) + ": unsupported address", "*url.Error")};
    }
    if (!first) first = target;
    // A hop to plain http would let anyone on the way swap the digest and
    // the binary that is then executed.
    if (first->scheme == "https" && target->scheme != "https") {
      return {t.response, Error(t.response.method + " " + Quote(t.response.effectiveUrl) +
                                    ": refused redirect from https to " + Quote(url),
                                "*url.Error")};
    }
    if (method == Method::Post && !sameOrigin(*first, *target)) {
      return {t.response, Error(t.response.method + " " + Quote(t.response.effectiveUrl) +
                                    ": refused redirect to another origin " + Quote(url),
                                "*url.Error")};
    }
    ProxyChoice proxy = proxyForTarget(*target);
    if (proxy.unusable) {
      return {t.response, Error(t.response.method + " " + Quote(url) + ": the proxy in " + proxy.unusable +
                                    " is not a usable address",
                                "*url.Error")};
    }
    t.response.effectiveUrl = url;
    t.response.headers.clear();
    t.response.status = 0;
    t.redirecting = false;
    errbuf[0] = '\0';
    KIVO_SETOPT(o, CURLOPT_URL, url.c_str());
    KIVO_SETOPT(o, CURLOPT_PROXY, proxy.address.c_str());
    KIVO_SETOPT(o, CURLOPT_NOPROXY, "");
    // nullptr clears what an earlier hop's proxy set.
    KIVO_SETOPT(o, CURLOPT_PROXYUSERNAME, proxy.user.empty() ? nullptr : proxy.user.c_str());
    KIVO_SETOPT(o, CURLOPT_PROXYPASSWORD, proxy.user.empty() ? nullptr : proxy.password.c_str());
    if (Error err = o.Failure(t.response.method, url)) return {t.response, err};

    t.rate.Start(limits.stall, limits.minRate);
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      if (t.callbackError) return {t.response, t.callbackError};
      if (t.tooSlow) {
        t.response.timedOut = true;
        return {t.response, Error(t.response.method + " " + Quote(url) + ": Operation too slow: less than " +
                                      std::to_string(t.rate.floor()) + " bytes in " +
                                      std::to_string(limits.stall.count()) + " seconds",
                                  "*url.Error")};
      }
      t.response.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
      return {t.response, transportError(t.response.method, url, rc, errbuf)};
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;

    if (!t.redirecting) break;
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) break;  // a Location that does not resolve: this is the answer
    if (hop == kMaxRedirects) {
      return {t.response, Error(t.response.method + " " + Quote(url) + ": stopped after " +
                                    std::to_string(kMaxRedirects) + " redirects",
                                "*url.Error")};
    }
    url = next;
    // As browsers do: a POST that is redirected with 301, 302 or 303 goes on
    // as a GET without its body; 307 and 308 repeat it.
    if (method == Method::Post && (status == 301 || status == 302 || status == 303)) {
      KIVO_SETOPT(o, CURLOPT_HTTPGET, 1L);
      t.response.method = "GET";
    }
  }

  if (!t.delivered) {
    if (Error err = t.deliver()) return {t.response, err};
  }
  return {t.response, Error()};
}

#undef KIVO_SETOPT

Result<Response> perform(Method method, const std::string& startUrl,
                         const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                         const ResponseCallback* onResponse, const BodyCallback* onBody, const Limits& limits) {
  Result<Response> r = performHops(method, startUrl, headers, body, onResponse, onBody, limits);
  r.value.effectiveUrl = RedactUserInfo(r.value.effectiveUrl);
  if (r.err) r.err = Error(RedactUserInfo(r.err.Message()), r.err.TypeName());
  return r;
}

}  // namespace

std::vector<std::string> Response::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

Result<Response> Head(const std::string& url, const Limits& limits) {
  return perform(Method::Head, url, {}, "", nullptr, nullptr, limits);
}

Result<Response> Get(const std::string& url, const ResponseCallback& onResponse, const BodyCallback& onBody,
                     const Limits& limits) {
  return perform(Method::Get, url, {}, "", &onResponse, &onBody, limits);
}

Result<Response> Get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                     const ResponseCallback& onResponse, const BodyCallback& onBody, const Limits& limits) {
  return perform(Method::Get, url, headers, "", &onResponse, &onBody, limits);
}

Result<Response> Post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& body, const Limits& limits) {
  return perform(Method::Post, url, headers, body, nullptr, nullptr, limits);
}

void CloseIdleConnections() {
  if (!keptHandleBusy) keptHandle.reset();
}

std::string ProxyFor(const std::string& url) {
  auto target = parseTarget(url);
  if (!target) return "";
  return proxyForTarget(*target).full;
}

std::string RedactUserInfo(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (size_t scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", pos)) {
    size_t start = scheme + 3;
    // The authority ends at the path, query or fragment, or where a quoted
    // or line-based text ends; its last "@" closes the user information
    // (an unencoded "@" in a password is common in hand-written settings).
    size_t end = text.find_first_of("/?#\"\n", start);
    if (end == std::string_view::npos) end = text.size();
    size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) {
      out.append(text.substr(pos, start - pos));
      pos = start;
      continue;
    }
    out.append(text.substr(pos, start - pos));
    out += "[redacted]";
    pos = start + at;  // keeps the "@"
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace kivo::httpclient
