// Error reporting through real parts: a program that enables reporting like
// the launcher does (its crash watcher is a second instance of it), the
// notifications delivered over HTTPS to the production host name, which the
// storage stand-in answers through https_proxy with a throwaway CA.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/buildsettings/buildsettings.h"
#include "client/common/fd.h"
#include "client/helper/bugsnag/bugsnag.h"
#include "client/helper/bugsnag/notifier.h"
#include "client/helper/bugsnag/stack.h"
#include "client/helper/bugsnag/watcher.h"
#include "client/platform/platform.h"
#include "tests/support/storage.h"
#include "tests/support/support.h"

namespace kivo::watchedprogram {
// Stands for a function of a program whose crash the watcher reports.
[[gnu::noinline]] int crashSite(int v) { return v * 3 + 1; }
}  // namespace kivo::watchedprogram

namespace kivo::bugsnag {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::ProcessOptions;
using testsupport::Storage;
using testsupport::StorageReply;
using testsupport::StorageRoute;

const std::string kKey = "c9d60ae4c7e70c4b6c4ebd3e8056d2b8";
const std::string kStage = "staging-oss";
const std::string kVersion = "4.5.6";

std::string endpointPath() {
  std::string e(buildsettings::bugsnagEndpoint);
  size_t scheme = e.find("://");
  size_t slash = e.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : e.substr(slash);
}

std::string endpointHost() {
  std::string e(buildsettings::bugsnagEndpoint);
  size_t scheme = e.find("://");
  e = e.substr(scheme == std::string::npos ? 0 : scheme + 3);
  return e.substr(0, e.find_first_of(":/"));
}

std::string hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

class Reporting : public testing::Test {
 protected:
  void SetUp() override { answer(200); }

  void answer(int status) {
    StorageRoute route;
    route.post = {StorageReply::Status(status)};
    storage.SetRoute(endpointPath(), route);
  }

  // Runs the probe to its end (the watcher's output included).
  testsupport::RunResult probe(const std::string& key, const std::vector<std::string>& actions) {
    ProcessOptions opts;
    opts.argv = {KIVO_BUGSNAG_PROBE, kStage, kVersion, key};
    opts.argv.insert(opts.argv.end(), actions.begin(), actions.end());
    opts.env = storage.Env();
    return testsupport::Run(opts, "", std::chrono::seconds(120));
  }

  std::vector<json> notifications() const {
    std::vector<json> out;
    for (const auto& r : storage.Requests()) {
      if (r.method != "POST") continue;
      EXPECT_EQ(r.path, endpointPath());
      EXPECT_EQ(r.host, endpointHost());
      out.push_back(json::parse(testsupport::ReadFile(r.bodyFile)));
    }
    return out;
  }

  Storage storage;
};

void expectCommonFields(const json& body) {
  EXPECT_EQ(body["apiKey"], kKey);
  EXPECT_EQ(body["payloadVersion"], "4");
  ASSERT_EQ(body["events"].size(), 1u);
  const json& ev = body["events"][0];
  EXPECT_EQ(ev["app"]["releaseStage"], kStage);
  EXPECT_EQ(ev["app"]["version"], kVersion);
  EXPECT_EQ(ev["device"]["hostname"], hostname());
  EXPECT_EQ(ev["device"]["osName"], std::string(platform::Target().osName));
  ASSERT_EQ(ev["exceptions"].size(), 1u);
  const json& stack = ev["exceptions"][0]["stacktrace"];
  EXPECT_GE(stack.size(), 1u);
  EXPECT_LE(stack.size(), kMaxFrames);
}

// The Linux build reads files and lines from the debug information; the
// portable stack source (macOS's) has function names only.
#if defined(KIVO_PORTABLE)
constexpr bool kLineInfo = false;
#else
constexpr bool kLineInfo = true;
#endif

void expectSourceFile(const json& frame, const std::string& file) {
  if (kLineInfo) {
    EXPECT_THAT(frame.value("file", ""), HasSubstr(file)) << frame.dump();
    EXPECT_GT(frame.value("lineNumber", 0), 0) << frame.dump();
  } else {
    EXPECT_EQ(frame.value("file", ""), "") << frame.dump();
  }
}

// The innermost frame is the probe's own function that logged or crashed,
// with its file and line: the reporting code itself is not in the stack.
void expectTopFrame(const json& ev, const std::string& function) {
  const json& top = ev["exceptions"][0]["stacktrace"][0];
  EXPECT_THAT(top["method"].get<std::string>(), StartsWith("kivo::probe::" + function)) << ev.dump(1);
  expectSourceFile(top, "bugsnag_probe.cc");
  EXPECT_TRUE(top["inProject"].get<bool>());
}

TEST_F(Reporting, EachWarningOrErrorLineIsOneNotification) {
  auto r = probe(kKey, {"debug:quiet", "info:also quiet", "warn:first warning", "errorfield:open failed:disk gone",
                        "errortext:text field:secret-text-value", "field:with field:path=/tmp/x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("Failed to fire hook")));
  // Every line is written, reported or not.
  for (auto msg : {"msg=quiet", "msg=\"also quiet\"", "msg=\"first warning\"", "msg=\"open failed\"",
                   "msg=\"text field\"", "msg=\"with field\""}) {
    EXPECT_THAT(r.err, HasSubstr(msg));
  }

  const std::vector<json> sent = notifications();
  ASSERT_EQ(sent.size(), 4u) << r.err;
  struct Want {
    std::string errorClass, message;
    json metadata;
  };
  const std::vector<Want> want = {
      {"*errors.errorString", "first warning", json::object()},
      {"*probe.Error", "disk gone", json::object()},
      {"*errors.errorString", "text field", json::object()},
      {"*errors.errorString", "with field", {{"path", "/tmp/x"}}},
  };
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    expectCommonFields(sent[i]);
    const json& ev = sent[i]["events"][0];
    EXPECT_EQ(ev["exceptions"][0]["errorClass"], want[i].errorClass);
    EXPECT_EQ(ev["exceptions"][0]["message"], want[i].message);
    EXPECT_EQ(ev["severity"], "warning");
    EXPECT_EQ(ev["unhandled"], false);
    EXPECT_EQ(ev["severityReason"]["type"], "handledError");
    const json tabs = {
        {"metadata", want[i].metadata},
        {"device", {{"os", std::string(platform::Target().osName)}, {"arch", std::string(platform::Target().arch)}}},
        {"user", {{"email", ""}, {"domain", ""}}},
    };
    EXPECT_EQ(ev["metaData"], tabs);
    expectTopFrame(ev, "logLine");
  }
  // A text in the "error" field goes nowhere.
  EXPECT_THAT(sent[2].dump(), Not(HasSubstr("secret-text-value")));
  // The process ended normally: the watcher reported nothing and said nothing.
  EXPECT_THAT(r.err, Not(HasSubstr("fatal error: ")));
  EXPECT_THAT(r.err, Not(HasSubstr("panic: ")));
}

TEST_F(Reporting, ARefusedNotificationIsReportedOnStandardErrorAndTheLineStillWritten) {
  answer(500);
  auto r = probe(kKey, {"warn:refused once", "info:not sent"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(notifications().size(), 1u);
  const std::string failure = "Failed to fire hook: failed to send error to Bugsnag: got HTTP status 500 from " +
                              std::string(buildsettings::bugsnagEndpoint) + "\n";
  EXPECT_EQ(count(r.err, failure), 1u) << r.err;
  EXPECT_EQ(count(r.err, "Failed to fire hook"), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("level=warning msg=\"refused once\""));
  EXPECT_LT(r.err.find(failure), r.err.find("msg=\"refused once\""));
}

// A notification redirected to another origin is not sent on: its key and
// report would go with it. Within the endpoint's own origin it is.
TEST_F(Reporting, ANotificationFollowsRedirectsOnlyWithinItsOrigin) {
  const std::string other = "https://" + endpointHost() + ":8443/elsewhere";
  for (const auto& [location, delivered] :
       std::vector<std::pair<std::string, bool>>{{other, false}, {"/moved", true}}) {
    SCOPED_TRACE(location);
    storage.ClearRoutes();
    StorageRoute redirect, target;
    redirect.post = {StorageReply::Redirect(location, 307)};
    target.post = {StorageReply::Status(200)};
    storage.SetRoute(endpointPath(), redirect);
    storage.SetRoute("/elsewhere", target);
    storage.SetRoute("/moved", target);
    auto r = probe(kKey, {"warn:redirected"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(storage.Count("POST", "/elsewhere"), 0u);
    EXPECT_EQ(storage.Count("POST", "/moved"), delivered ? 1u : 0u);
    EXPECT_EQ(count(r.err, "Failed to fire hook"), delivered ? 0u : 1u) << r.err;
    if (!delivered) {
      EXPECT_THAT(r.err, HasSubstr("refused redirect to another origin")) << r.err;
    }
  }
}

TEST_F(Reporting, AKeyOfTheWrongLengthFailsWithoutARequest) {
  auto r = probe(kKey.substr(1), {"warn:one", "error:two"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(storage.Requests().empty());
  EXPECT_EQ(count(r.err, "Failed to fire hook: failed to send error to Bugsnag: invalid API key"), 2u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("level=warning msg=one"));
  EXPECT_THAT(r.err, HasSubstr("level=error msg=two"));
}

TEST_F(Reporting, WithoutAKeyNothingIsSentButCrashesAreStillWatched) {
  auto r = probe("", {"warn:unreported", "segv"});
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.err;
  EXPECT_TRUE(storage.Requests().empty());
  EXPECT_THAT(r.err, Not(HasSubstr("Failed to fire hook")));
  EXPECT_THAT(r.err, HasSubstr("level=warning msg=unreported"));
  EXPECT_THAT(r.err, HasSubstr("\nfatal error: unexpected signal SIGSEGV (segmentation violation)"));
}

struct CrashCase {
  std::string action;
  int status;
  std::string errorClass;
  std::string messageStart;
};

TEST_F(Reporting, ACrashIsWrittenOutAndSentOnceAsUnhandled) {
  const std::vector<CrashCase> cases = {
      {"segv", 128 + SIGSEGV, "fatal error", "unexpected signal SIGSEGV (segmentation violation) code="},
      {"abort", 128 + SIGABRT, "fatal error", "unexpected signal SIGABRT (abort)"},
      {"throw", 128 + SIGABRT, "panic", "uncaught exception std::runtime_error: probe failure"},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.action);
    storage.ClearRoutes();
    answer(200);
    const size_t before = notifications().size();
    auto r = probe(kKey, {"info:started", c.action});
    EXPECT_EQ(r.status, c.status) << r.err;
    // The first instance's own output passed through, then the report.
    EXPECT_THAT(r.err, HasSubstr("level=info msg=started"));
    const std::string firstLine = c.errorClass + ": " + c.messageStart;
    ASSERT_THAT(r.err, HasSubstr("\n" + firstLine)) << r.err;
    EXPECT_EQ(count(r.err, c.errorClass + ": "), 1u) << r.err;
    EXPECT_THAT(r.err.substr(r.err.find(firstLine)), HasSubstr("\nstack:\n\t"));

    std::vector<json> sent = notifications();
    ASSERT_EQ(sent.size(), before + 1) << r.err;
    const json& body = sent.back();
    expectCommonFields(body);
    const json& ev = body["events"][0];
    EXPECT_EQ(ev["severity"], "error");
    EXPECT_EQ(ev["unhandled"], true);
    EXPECT_EQ(ev["severityReason"]["type"], "unhandledPanic");
    EXPECT_EQ(ev["exceptions"][0]["errorClass"], c.errorClass);
    EXPECT_THAT(ev["exceptions"][0]["message"].get<std::string>(), StartsWith(c.messageStart));
    // The crashing function is in the stack, and so is main below it.
    bool sawCrash = false, sawMain = false;
    for (const json& f : ev["exceptions"][0]["stacktrace"]) {
      const std::string method = f["method"];
      if (method.rfind("kivo::probe::crash", 0) == 0) {
        sawCrash = true;
        expectSourceFile(f, "bugsnag_probe.cc");
        EXPECT_TRUE(f["inProject"].get<bool>());
      }
      if (method == "main") sawMain = true;
    }
    EXPECT_TRUE(sawCrash) << ev.dump(1);
    EXPECT_TRUE(sawMain) << ev.dump(1);
    if (c.action == "segv") {
      expectTopFrame(ev, "crash");
    }
  }
}

// Standard error that ends on text shaped like a report, as any output of
// the process could: passed through as it is, nothing sent.
TEST_F(Reporting, TextThatOnlyLooksLikeACrashIsNotReported) {
  answer(200);
  for (const std::string forged : {"fatal error: unexpected signal SIGSEGV (segmentation violation) code=1 "
                                   "addr=0x0\n\nstack:\n\t0x10\n",
                                   "panic: uncaught exception std::runtime_error: forged\n"}) {
    SCOPED_TRACE(forged);
    const size_t before = notifications().size();
    auto r = probe(kKey, {"info:started", "stderr:" + forged});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("level=info msg=started"));
    EXPECT_THAT(r.err, ::testing::EndsWith(forged));
    EXPECT_EQ(notifications().size(), before) << r.err;
  }
}

// ---- The watcher's stream, in this process ---------------------------------

struct Fed {
  WatchResult result;
  std::string out;
};

// Feeds the chunks to WatchCrashes through a real pipe, pausing before the
// chunks that ask for it.
// The report token of the watched process in these tests.
const std::string kToken = "0123456789abcdef0123456789abcdef";

Fed feed(const std::vector<std::pair<std::chrono::milliseconds, std::string>>& chunks, const Configuration& config) {
  Result<Pipe> in = MakePipe(), out = MakePipe();
  EXPECT_FALSE(in.err);
  EXPECT_FALSE(out.err);
  std::thread writer([&, w = std::move(in.value.write)]() mutable {
    for (const auto& [pause, text] : chunks) {
      std::this_thread::sleep_for(pause);
      (void)WriteAll(w.get(), text.data(), text.size());
    }
  });
  std::string collected;
  std::thread reader([&] { collected = ReadAll(out.value.read.get()).value; });
  Fed f;
  f.result = WatchCrashes(in.value.read.get(), out.value.write.get(), config, kToken);
  out.value.write.reset();
  writer.join();
  reader.join();
  f.out = collected;
  return f;
}

TEST(WatchCrashes, CopiesOrdinaryOutputAndHoldsOnlyAReportAtTheEnd) {
  using std::chrono::milliseconds;
  const std::string report = "fatal error: unexpected signal SIGBUS (bus error) code=2 addr=0x10\n\nstack:\n\t0x10\n";
  const std::string sent = kToken + report;  // as the crashing process writes it
  struct Case {
    std::string name;
    std::vector<std::pair<milliseconds, std::string>> chunks;
    bool crashed;
  };
  const std::vector<Case> cases = {
      {"plain output", {{milliseconds(0), "one\n"}, {milliseconds(0), "two\n"}}, false},
      {"report at the end", {{milliseconds(0), "before\n"}, {milliseconds(0), sent}}, true},
      {"report split over writes", {{milliseconds(0), "before\n0123"}, {milliseconds(0), sent.substr(4)}}, true},
      {"split inside the first words",
       {{milliseconds(0), "before\n" + sent.substr(0, 35)}, {milliseconds(0), sent.substr(35)}},
       true},
      // The process lived on well past the hold-back time: not a crash.
      {"output long after", {{milliseconds(0), sent}, {milliseconds(1500), "still alive\n"}}, false},
      {"not at a line start", {{milliseconds(0), "say " + sent}}, false},
      {"a beginning that never completes", {{milliseconds(0), kToken + "pani"}}, false},
      // Text that only looks like a report: without the token, or with
      // another one.
      {"forged without the token", {{milliseconds(0), "before\n"}, {milliseconds(0), report}}, false},
      {"forged with another token", {{milliseconds(0), "fedcba9876543210fedcba9876543210" + report}}, false},
      {"forged panic", {{milliseconds(0), "flag provided but not defined: -x\npanic: forged\n"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string all;
    for (auto& ch : c.chunks) all += ch.second;
    Configuration none;  // no key: nothing may be sent
    Fed f = feed(c.chunks, none);
    EXPECT_EQ(f.result.crashed, c.crashed);
    if (c.crashed) {
      // Everything came through, in order, the report without its token.
      EXPECT_EQ(f.result.report, report);
      all.replace(all.find(kToken), kToken.size(), "");
    }
    EXPECT_EQ(f.out, all);
  }
}

TEST(WatchCrashes, SendsTheReportItEndsOn) {
  Storage storage;
  StorageRoute route;
  route.post = {StorageReply::Status(200)};
  storage.SetRoute(endpointPath(), route);
  storage.ApplyEnv();

  // A stack as a crashing instance of this program would write it.
  CodeAddress here = LocateAddress(reinterpret_cast<uintptr_t>(&watchedprogram::crashSite) + 1);
  std::ostringstream text;
  text << "panic: uncaught exception std::logic_error: watched\n\nstack:\n\t" << here.Module << "+0x" << std::hex
       << here.Vaddr << "\n\t0x1234\n";
  Configuration config;
  config.APIKey = kKey;
  config.ReleaseStage = kStage;
  config.AppVersion = kVersion;
  config.Endpoint = std::string(buildsettings::bugsnagEndpoint);
  config.Hostname = hostname();
  Fed f = feed({{std::chrono::milliseconds(0), "ordinary line\n" + kToken + text.str()}}, config);
  ASSERT_TRUE(f.result.crashed);
  EXPECT_FALSE(f.result.notifyErr) << f.result.notifyErr.Message();

  auto requests = storage.Requests();
  ASSERT_EQ(requests.size(), 1u);
  json body = json::parse(testsupport::ReadFile(requests[0].bodyFile));
  expectCommonFields(body);
  const json& ev = body["events"][0];
  EXPECT_EQ(ev["exceptions"][0]["errorClass"], "panic");
  EXPECT_EQ(ev["exceptions"][0]["message"], "uncaught exception std::logic_error: watched");
  EXPECT_EQ(ev["unhandled"], true);
  EXPECT_EQ(ev["severity"], "error");
  EXPECT_EQ(ev["severityReason"]["type"], "unhandledPanic");
  const json& stack = ev["exceptions"][0]["stacktrace"];
  ASSERT_EQ(stack.size(), 2u);
  EXPECT_EQ(stack[0]["method"], "kivo::watchedprogram::crashSite(int)");
  EXPECT_EQ(stack[0]["inProject"], true);
  expectSourceFile(stack[0], "bugsnag_test.cc");
  EXPECT_EQ(stack[1]["method"], "0x1234");
  EXPECT_EQ(stack[1]["inProject"], false);
}

// ---- The request itself, seen on the wire ----------------------------------

// Accepts one connection on 127.0.0.1, keeps the request, answers 200.
class OneShotServer {
 public:
  OneShotServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 1);
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string Request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    UniqueFd c(::accept(listener_.get(), nullptr, nullptr));
    if (!c.valid()) return;
    char buf[65536];
    size_t want = std::string::npos;
    while (request_.size() < want) {
      ssize_t n = ::read(c.get(), buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
      size_t end = request_.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t cl = request_.find("Content-Length: ");
        want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16)));
      }
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)WriteAll(c.get(), reply.data(), reply.size());
  }

  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST(Notify, PostsPayloadVersion4WithTheKeyInItsHeaders) {
  for (auto v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  OneShotServer server;
  Configuration config;
  config.APIKey = kKey;
  config.Endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  Event ev;
  ev.ErrorClass = "*errors.errorString";
  ev.Message = "over the wire";
  Error err = Notify(ev, config);
  EXPECT_FALSE(err) << err.Message();
  const std::string req = server.Request();
  EXPECT_THAT(req, StartsWith("POST / HTTP/1.1\r\n"));
  EXPECT_THAT(req, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(req, HasSubstr("\r\nBugsnag-Api-Key: " + kKey + "\r\n"));
  EXPECT_THAT(req, HasSubstr("\r\nBugsnag-Payload-Version: 4\r\n"));
  EXPECT_THAT(req, testing::ContainsRegex("\r\nBugsnag-Sent-At: 20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:"
                                          "[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9]Z\r\n"));
  json body = json::parse(req.substr(req.find("\r\n\r\n") + 4));
  EXPECT_EQ(body["events"][0]["exceptions"][0]["message"], "over the wire");
}

}  // namespace
}  // namespace kivo::bugsnag
