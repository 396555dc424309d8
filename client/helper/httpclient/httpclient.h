// The process-wide HTTP client on libcurl: redirects followed (at most 10,
// the proxy chosen again for every hop; once a request starts on https every
// hop must stay on https; a POST stays within its own origin), certificates
// verified against the system store or the CA named by SSL_CERT_FILE /
// SSL_CERT_DIR (there is no way to turn verification off), the proxy chosen
// per request from the proxy variables (upper case wins when set and not
// empty; no_proxy respected; its user and password handed to libcurl apart
// from the address), a connect time limit and a minimum transfer rate.
//
// No error text this module returns carries the user information
// ("user:password@") of an address: they end up in logs and error reports.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/common/error.h"

namespace kivo::httpclient {

// The most redirects one request follows; one more is a failure.
inline constexpr int kMaxRedirects = 10;

struct Response {
  long status = 0;
  std::string method;
  std::string effectiveUrl;  // the last address after redirects
  // Headers of the final response, in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // Set with a failure that came from one of the time limits.
  bool timedOut = false;

  // Every value of the header `name` (case-insensitive), in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct Limits {
  // Up to a usable connection: TCP, proxy tunnel and TLS handshake.
  std::chrono::seconds connect{30};
  // A transfer that moves less than minRate × stall bytes in any window of
  // `stall` is given up, also while it waits for the response's first byte:
  // a trickling or bursty server must not keep the caller waiting for ever
  // any more than a silent one.
  std::chrono::seconds stall{30};
  long minRate = 1024;
  // 0 means no overall limit.
  std::chrono::seconds total{0};
};

// Receives the final response's status and headers before any body byte (or,
// for an empty body, when the transfer completed); a returned error aborts
// the transfer and becomes the call's error.
using ResponseCallback = std::function<Error(const Response&)>;
// Receives the body in pieces; a returned error aborts the transfer.
using BodyCallback = std::function<Error(const char* data, size_t len)>;

// A transport failure (no answer, or a transfer cut short) comes back as the
// error; any HTTP status is a response. With a failure the value holds what
// was known when it happened (method, address, timedOut, and the status and
// headers if they had arrived).
Result<Response> Head(const std::string& url, const Limits& limits = {});
Result<Response> Get(const std::string& url, const ResponseCallback& onResponse, const BodyCallback& onBody,
                     const Limits& limits = {});
// The same with request headers of the caller's (a Range, say), sent on
// every hop.
Result<Response> Get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                     const ResponseCallback& onResponse, const BodyCallback& onBody, const Limits& limits = {});
// The response body is read and dropped. Redirects are followed only to the
// same origin (scheme, host and port): the headers and body of a POST may
// carry secrets such as an API key.
Result<Response> Post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& body, const Limits& limits = {});

// Closes the connections this thread keeps open between requests (one
// after a request to the storage, for the next request to reuse).
void CloseIdleConnections();

// The proxy for a request to url as a URL with scheme and port
// ("http://host:port"), or "" for a direct connection, from the current
// environment.
std::string ProxyFor(const std::string& url);

// text with the user information of every address in it replaced:
// "http://alice:secret@host" becomes "http://[redacted]@host".
std::string RedactUserInfo(std::string_view text);

}  // namespace kivo::httpclient
