#include "client/helper/httpclient/httpclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "client/buildsettings/buildsettings.h"
#include "tests/support/storage.h"
#include "tests/support/support.h"

namespace kivo::httpclient {
namespace {

using testsupport::Storage;
using testsupport::StorageReply;
using testsupport::StorageRoute;
using ::testing::ElementsAre;

const char* const kProxyVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
const char* const kCertVars[] = {"SSL_CERT_FILE", "SSL_CERT_DIR"};

// Sets the proxy variables of this process for one test (the others removed)
// and puts them and the certificate variables back afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (auto& [k, v] : vars) save(k);
    for (const char* k : kProxyVars) save(k);
    for (const char* k : kCertVars) save(k);
    for (const char* k : kProxyVars) ::unsetenv(k);
    for (auto& [k, v] : vars) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  void save(const std::string& k) {
    if (saved_.count(k)) return;
    const char* v = std::getenv(k.c_str());
    saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

struct ProxyCase {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
  const char* url;
  const char* want;
};

TEST(ProxyFor, ChoosesFromTheEnvironment) {
  const ProxyCase cases[] = {
      {"nothing set", {}, "https://a.example/x", ""},
      {"lower case alone", {{"https_proxy", "http://p:3128"}}, "https://a.example/x", "http://p:3128"},
      {"upper case wins", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:2"}}, "https://a.example/",
       "http://up:1"},
      {"empty upper case ignored", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:2"}}, "https://a.example/",
       "http://low:2"},
      {"http URLs use the http variables", {{"HTTPS_PROXY", "http://s:1"}, {"http_proxy", "http://h:2"}},
       "http://a.example/", "http://h:2"},
      {"https URLs ignore the http variables", {{"HTTP_PROXY", "http://h:2"}}, "https://a.example/", ""},
      {"no scheme means http", {{"https_proxy", "proxy.local:8080"}}, "https://a.example/",
       "http://proxy.local:8080"},
      {"no port: the scheme's", {{"https_proxy", "proxy.local"}}, "https://a.example/", "http://proxy.local:80"},
      {"https proxy without port", {{"https_proxy", "https://proxy.local"}}, "https://a.example/",
       "https://proxy.local:443"},
      {"credentials kept", {{"https_proxy", "http://u:pw@proxy.local:3"}}, "https://a.example/",
       "http://u:pw@proxy.local:3"},
  };
  for (auto& c : cases) {
    ScopedEnv env(c.env);
    EXPECT_EQ(ProxyFor(c.url), c.want) << c.name;
  }
}

struct NoProxyCase {
  const char* list;
  const char* url;
  bool direct;
};

TEST(ProxyFor, HonoursTheNoProxyList) {
  const NoProxyCase cases[] = {
      {"*", "https://anything.example/", true},
      {"example.com", "https://example.com/", true},
      {"example.com", "https://www.example.com/", true},
      {"example.com", "https://notexample.com/", false},
      {".example.com", "https://example.com/", false},
      {".example.com", "https://a.b.example.com/", true},
      {"*.example.com", "https://example.com/", false},
      {"*.example.com", "https://www.example.com/", true},
      {"EXAMPLE.Com", "https://WWW.example.COM/", true},
      {"  other.org , example.com  ", "https://example.com/", true},
      {"other.org,,", "https://example.com/", false},
      {"example.com:443", "https://example.com/", true},
      {"example.com:80", "https://example.com/", false},
      {"example.com:8443", "https://example.com:8443/", true},
      {"10.0.0.0/8", "https://10.1.2.3/", true},
      {"10.0.0.0/8", "https://11.1.2.3/", false},
      {"192.168.1.7", "https://192.168.1.7/", true},
      {"192.168.1.7:443", "https://192.168.1.7/", true},
      {"192.168.1.7:80", "https://192.168.1.7/", false},
      {"fd00::/8", "https://[fd12::1]/", true},
      {"[::2]:443", "https://[::2]/", true},
      {"::2", "https://[::3]/", false},
  };
  for (auto& c : cases) {
    ScopedEnv env({{"https_proxy", "http://p:1"}, {"no_proxy", c.list}});
    EXPECT_EQ(ProxyFor(c.url), c.direct ? "" : "http://p:1") << c.list << " / " << c.url;
  }
}

TEST(ProxyFor, UpperCaseNoProxyWinsWhenNotEmpty) {
  {
    ScopedEnv env({{"https_proxy", "http://p:1"}, {"NO_PROXY", "other.org"}, {"no_proxy", "example.com"}});
    EXPECT_EQ(ProxyFor("https://example.com/"), "http://p:1");
  }
  {
    ScopedEnv env({{"https_proxy", "http://p:1"}, {"NO_PROXY", ""}, {"no_proxy", "example.com"}});
    EXPECT_EQ(ProxyFor("https://example.com/"), "");
  }
}

// Requests through the storage stand-in: the real address, the proxy and the
// test CA, as the launcher sees them.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace(storage_.Env());
    ::setenv("SSL_CERT_FILE", storage_.CaFile().c_str(), 1);
  }
  std::string url(const std::string& path) { return "https://" + Storage::Host() + path; }

  Storage storage_;
  std::optional<ScopedEnv> env_;
};

TEST_F(StorageTest, HeadKeepsTheFinalResponseHeadersAfterRedirects) {
  StorageRoute first, second;
  first.head = {StorageReply::Redirect("/second")};
  first.head[0].headers.push_back({"X-Only-On-Redirect", "1"});
  second.head = {StorageReply::Digest("abc")};
  second.head[0].headers.push_back({"x-goog-meta-hash-sha256", "DEF"});
  storage_.SetRoute("/first", first);
  storage_.SetRoute("/second", second);

  auto r = Head(url("/first"));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value.status, 200);
  EXPECT_EQ(r.value.method, "HEAD");
  EXPECT_EQ(r.value.effectiveUrl, url("/second"));
  EXPECT_THAT(r.value.HeaderValues("X-GOOG-META-HASH-SHA256"), ElementsAre("abc", "DEF"));
  EXPECT_TRUE(r.value.HeaderValues("X-Only-On-Redirect").empty());
  EXPECT_EQ(storage_.Count("HEAD", "/first"), 1u);
  EXPECT_EQ(storage_.Count("HEAD", "/second"), 1u);
}

TEST_F(StorageTest, GetStreamsTheBodyAfterTheResponse) {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + "\n";
  std::string file = storage_.Folder() + "/body";
  testsupport::WriteFile(file, content);
  StorageRoute route;
  route.get = {StorageReply::Redirect("/body", 307)};
  storage_.SetRoute("/start", route);
  route.get = {StorageReply::File(file)};
  storage_.SetRoute("/body", route);

  std::string got;
  int responses = 0;
  auto r = Get(
      url("/start"),
      [&](const Response& resp) {
        ++responses;
        EXPECT_EQ(resp.status, 200);
        EXPECT_TRUE(got.empty());
        return Error();
      },
      [&](const char* data, size_t len) {
        got.append(data, len);
        return Error();
      });
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(responses, 1);
  EXPECT_EQ(got, content);
  EXPECT_EQ(r.value.effectiveUrl, url("/body"));
}

TEST_F(StorageTest, ResponseCallbackSeesEmptyAnswersAndCanStopTheTransfer) {
  StorageRoute route;
  route.get = {StorageReply::Status(404)};
  storage_.SetRoute("/missing", route);
  long seen = 0;
  auto r = Get(
      url("/missing"),
      [&](const Response& resp) {
        seen = resp.status;
        return Error("refused");
      },
      [&](const char*, size_t) { return Error(); });
  EXPECT_EQ(seen, 404);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "refused");
}

TEST_F(StorageTest, UntrustedCertificateIsRefused) {
  // The system store does not know the test CA: neither the system's
  // certificate folder (what is used with both variables unset) nor the
  // bundle beside a folder of SSL_CERT_DIR.
  ::unsetenv("SSL_CERT_FILE");
  StorageRoute route;
  route.head = {StorageReply::Digest("abc")};
  storage_.SetRoute("/x", route);
  for (const char* dir : {static_cast<const char*>(nullptr), "/nonexistent"}) {
    if (dir) {
      ::setenv("SSL_CERT_DIR", dir, 1);
    } else {
      ::unsetenv("SSL_CERT_DIR");
    }
    auto r = Head(url("/x"));
    ASSERT_TRUE(r.err) << (dir ? dir : "no SSL_CERT_DIR");
    EXPECT_THAT(r.err.Message(), ::testing::HasSubstr("certificate")) << (dir ? dir : "no SSL_CERT_DIR");
  }
  EXPECT_EQ(storage_.Count("HEAD", "/x"), 0u);
  // The same CA named by SSL_CERT_DIR (a hashed folder) is trusted.
  testsupport::TempDir dir;
  testsupport::ProcessOptions opts;
  opts.argv = {"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", storage_.CaFile()};
  std::string hashed = testsupport::Run(opts).out;
  hashed.erase(hashed.find_last_not_of("\n") + 1);
  ASSERT_EQ(::symlink(storage_.CaFile().c_str(), (dir / (hashed + ".0")).c_str()), 0);
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  auto r = Head(url("/x"));
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value.status, 200);
}

TEST_F(StorageTest, RedirectLoopStopsAfterTheLimit) {
  StorageRoute route;
  route.head = {StorageReply::Redirect("/loop")};
  storage_.SetRoute("/loop", route);
  auto r = Head(url("/loop"));
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Message(), ::testing::HasSubstr("redirects"));
  EXPECT_EQ(storage_.Count("HEAD", "/loop"), static_cast<size_t>(kMaxRedirects + 1));
}

TEST_F(StorageTest, TruncatedBodyIsAFailure) {
  StorageRoute route;
  route.get = {StorageReply::Status(200)};
  route.get[0].body = "only part";
  route.get[0].contentLength = 1000;
  storage_.SetRoute("/short", route);
  auto r = Get(url("/short"), [](const Response&) { return Error(); }, [](const char*, size_t) { return Error(); });
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.value.timedOut);
}

// A server that accepts the request and then sends nothing, not even a
// status line, and one that stops in the middle of the body: both run into
// the stall limit. Short limits keep the test quick; the server stays silent
// far longer than the limit.
TEST_F(StorageTest, SilentServerHitsTheStallLimit) {
  StorageRoute route;
  route.head = {StorageReply::Digest("abc")};
  route.head[0].stallBeforeHeaders = 120;
  route.get = {StorageReply::Status(200)};
  route.get[0].body = std::string(4096, 'x');
  route.get[0].stallAfterBytes = 100;
  route.get[0].stallSeconds = 120;
  storage_.SetRoute("/silent", route);
  Limits limits;
  limits.stall = std::chrono::seconds(2);

  auto head = Head(url("/silent"), limits);
  ASSERT_TRUE(head.err);
  EXPECT_TRUE(head.value.timedOut) << head.err.Message();

  size_t got = 0;
  bool responded = false;
  auto get = Get(
      url("/silent"),
      [&](const Response&) {
        responded = true;
        return Error();
      },
      [&](const char*, size_t len) {
        got += len;
        return Error();
      },
      limits);
  ASSERT_TRUE(get.err);
  EXPECT_TRUE(get.value.timedOut) << get.err.Message();
  EXPECT_TRUE(responded);
  EXPECT_EQ(got, 100u);
}

// A body that keeps coming, a few bytes at a time, is slower than the
// minimum rate: given up like a silent one. So are bursts that keep the
// average above the rate but leave whole windows of the stall limit nearly
// empty (libcurl's own check started again with each burst). Short limits
// keep the test quick; either body would go on far longer.
TEST_F(StorageTest, SlowWindowsHitTheLimit) {
  struct Case {
    const char* name;
    size_t size, piece;
    double every;
  };
  for (const Case c : {Case{"trickle", 4000, 20, 0.25}, Case{"bursts", 40000, 4000, 3.5}}) {
    SCOPED_TRACE(c.name);
    StorageRoute route;
    route.get = {StorageReply::Status(200)};
    route.get[0].body = std::string(c.size, 'x');
    route.get[0].trickleBytes = static_cast<long long>(c.piece);
    route.get[0].trickleSeconds = c.every;
    storage_.SetRoute("/slow", route);
    Limits limits;
    limits.stall = std::chrono::seconds(2);
    limits.minRate = 1024;
    size_t got = 0;
    auto r = Get(
        url("/slow"), [](const Response&) { return Error(); },
        [&](const char*, size_t len) {
          got += len;
          return Error();
        },
        limits);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.value.timedOut) << r.err.Message();
    EXPECT_NE(r.err.Message().find("less than 2048 bytes in 2 seconds"), std::string::npos) << r.err.Message();
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, c.size);
  }
}

TEST_F(StorageTest, PlainHttpGoesThroughTheHttpProxy) {
  StorageRoute route;
  route.head = {StorageReply::Digest("plain")};
  storage_.SetRoute("/plain", route);
  auto r = Head("http://" + Storage::Host() + "/plain");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_THAT(r.value.HeaderValues("x-goog-meta-hash-sha256"), ElementsAre("plain"));
}

TEST_F(StorageTest, PostSendsHeadersAndBody) {
  StorageRoute route;
  route.post = {StorageReply::Status(200)};
  storage_.SetRoute("/notify", route);
  auto r = Post(url("/notify"), {{"Content-Type", "application/json"}}, R"({"a":1})");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value.status, 200);
  auto reqs = storage_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].userAgent, "RYX/" + std::string(buildsettings::versionString));
  EXPECT_EQ(testsupport::ReadFile(reqs[0].bodyFile), R"({"a":1})");
}

// Once a request starts on https, no hop may leave it (the digest and the
// binary would come over plain HTTP and be executed); a POST, which carries
// the Bugsnag key, stays within its origin. The refused hop's address is
// never asked.
struct RedirectCase {
  const char* name;
  const char* method;
  std::string start;     // full address
  std::string location;  // the first answer's Location
  int status;
  bool followed;
};

TEST_F(StorageTest, RedirectsKeepHttpsAndPostsKeepTheirOrigin) {
  const std::string https = "https://" + Storage::Host();
  const std::string http = "http://" + Storage::Host();
  const RedirectCase cases[] = {
      {"HEAD https to http", "HEAD", https + "/from", http + "/to", 302, false},
      {"GET https to http", "GET", https + "/from", http + "/to", 307, false},
      {"POST https to http", "POST", https + "/from", http + "/to", 308, false},
      {"HEAD https to https elsewhere", "HEAD", https + "/from", https + ":8443/to", 302, true},
      {"GET https to https elsewhere", "GET", https + "/from", https + ":8443/to", 301, true},
      {"HEAD http to http", "HEAD", http + "/from", http + "/to", 302, true},
      {"POST within its origin", "POST", https + "/from", "/to", 307, true},
      {"POST same origin spelt out", "POST", https + "/from", https + ":443/to", 308, true},
      {"POST to another port", "POST", https + "/from", https + ":8443/to", 307, false},
      {"POST to another host", "POST", https + "/from", "https://localhost/to", 307, false},
  };
  for (auto& c : cases) {
    storage_.ClearRoutes();
    StorageRoute from, to;
    from.head = from.get = from.post = {StorageReply::Redirect(c.location, c.status)};
    to.head = {StorageReply::Digest("abc")};
    to.get = to.post = {StorageReply::Status(200)};
    storage_.SetRoute("/from", from);
    storage_.SetRoute("/to", to);
    const size_t before = storage_.Requests().size();

    Result<Response> r;
    if (std::string(c.method) == "HEAD") {
      r = Head(c.start);
    } else if (std::string(c.method) == "GET") {
      r = Get(c.start, [](const Response&) { return Error(); }, [](const char*, size_t) { return Error(); });
    } else {
      r = Post(c.start, {{"Bugsnag-Api-Key", "k"}}, "{}");
    }
    auto reqs = storage_.Requests();
    size_t toRequests = 0;
    for (size_t i = before; i < reqs.size(); ++i) toRequests += reqs[i].path == "/to";
    if (c.followed) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.Message();
      EXPECT_EQ(r.value.status, 200) << c.name;
      EXPECT_EQ(toRequests, 1u) << c.name;
    } else {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_THAT(r.err.Message(), ::testing::HasSubstr("refused redirect")) << c.name;
      EXPECT_EQ(toRequests, 0u) << c.name;
    }
  }
}

// Credentials of a proxy reach the proxy, decoded, and nothing else; a proxy
// setting libcurl cannot parse is refused with a fixed text, and no error
// text shows a password.
TEST_F(StorageTest, ProxyCredentialsGoToTheProxyOnly) {
  StorageRoute route;
  route.head = {StorageReply::Digest("abc")};
  storage_.SetRoute("/x", route);
  const std::string port = std::to_string(storage_.port());
  ::setenv("https_proxy", ("http://alice:p%40ss%20w@127.0.0.1:" + port).c_str(), 1);
  auto r = Head(url("/x"));
  ASSERT_FALSE(r.err) << r.err.Message();
  auto reqs = storage_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].proxyAuthorization, "Basic YWxpY2U6cEBzcyB3");  // alice:p@ss w

  ::setenv("https_proxy", ("http://127.0.0.1:" + port).c_str(), 1);
  r = Head(url("/x"));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(storage_.Requests().back().proxyAuthorization, "");
}

TEST_F(StorageTest, UnusableProxiesAreRefusedWithoutTheirPassword) {
  struct Case {
    std::string proxy;
    const char* message;  // what the error says after the address
  };
  const Case cases[] = {
      {"http://alice:pa ss@host:9", "the proxy in https_proxy is not a usable address"},
      {"http://alice:secret@host:notaport", "the proxy in https_proxy is not a usable address"},
      {"http://alice:secret@[::1:9", "the proxy in https_proxy is not a usable address"},
      {"alice:secret@[::1", "the proxy in https_proxy is not a usable address"},
      // Parsable, but nobody listens: libcurl's own text, password-free.
      {"http://alice:secret@127.0.0.1:1", "Couldn't connect to server"},
  };
  StorageRoute route;
  route.head = {StorageReply::Digest("abc")};
  storage_.SetRoute("/x", route);
  for (auto& c : cases) {
    ::setenv("https_proxy", c.proxy.c_str(), 1);
    auto r = Head(url("/x"));
    ASSERT_TRUE(r.err) << c.proxy;
    EXPECT_THAT(r.err.Message(), ::testing::StartsWith("HEAD \"" + url("/x") + "\": " + c.message)) << c.proxy;
    EXPECT_THAT(r.err.Message(), ::testing::Not(::testing::HasSubstr("secret"))) << r.err.Message();
    EXPECT_THAT(r.err.Message(), ::testing::Not(::testing::HasSubstr("pa ss"))) << r.err.Message();
  }
  EXPECT_EQ(storage_.Count("HEAD", "/x"), 0u);
}

TEST(RedactUserInfo, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://alice:secret@host:9", "http://[redacted]@host:9"},
      {"GET \"https://a:b@h/x?u=c@d\": failed", "GET \"https://[redacted]@h/x?u=c@d\": failed"},
      {"proxy http://alice:p@ss w@host:9 refused", "proxy http://[redacted]@host:9 refused"},
      {"two http://u:p@a/ and socks5://v:q@b:1", "two http://[redacted]@a/ and socks5://[redacted]@b:1"},
      {"https://host/path@x", "https://host/path@x"},
      {"no address at all: a@b", "no address at all: a@b"},
      {"", ""},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(RedactUserInfo(in), want) << in;
}

}  // namespace
}  // namespace kivo::httpclient
