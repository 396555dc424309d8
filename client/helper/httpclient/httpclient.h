// The process-wide HTTP client on libcurl: redirects followed (bounded),
// certificates verified against the system store or the CA named by
// SSL_CERT_FILE / SSL_CERT_DIR, the proxy chosen per request from the proxy
// variables (upper case wins when set and not empty; no_proxy respected), a
// connect time limit and a stall limit.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/common/error.h"

namespace kivo::httpclient {

struct Response {
  long status = 0;
  std::string method;
  std::string effectiveUrl;  // the last address after redirects
  // Headers of the final response, in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // Every value of the header `name` (case-insensitive), in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct Limits {
  std::chrono::seconds connect{30};
  // A transfer that moves no byte for this long is given up.
  std::chrono::seconds stall{30};
  // 0 means no overall limit.
  std::chrono::seconds total{0};
};

// Receives the final response's status and headers before any body byte; a
// returned error aborts the transfer and becomes the call's error.
using ResponseCallback = std::function<Error(const Response&)>;
// Receives the body in pieces; a returned error aborts the transfer.
using BodyCallback = std::function<Error(const char* data, size_t len)>;

// A transport failure (no answer) comes back as the error; any HTTP status
// is a response.
Result<Response> Head(const std::string& url, const Limits& limits = {});
Result<Response> Get(const std::string& url, const ResponseCallback& onResponse, const BodyCallback& onBody,
                     const Limits& limits = {});
Result<Response> Post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& body, const Limits& limits = {});

// The proxy (without scheme it means an HTTP proxy) for a request to url, or
// "" for a direct connection, from the current environment.
std::string ProxyFor(const std::string& url);

}  // namespace kivo::httpclient
