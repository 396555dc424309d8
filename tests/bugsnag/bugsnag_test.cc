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
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/buildsettings/buildsettings.h"
#include "client/common/fd.h"
#include "client/common/hex.h"
#include "client/helper/bugsnag/bugsnag.h"
#include "client/helper/bugsnag/macho.h"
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
    // ELF files have no UUID: no images follow the stack, no frame is marked.
    EXPECT_THAT(r.err, Not(HasSubstr("\nimages:\n")));
    EXPECT_THAT(r.err, Not(HasSubstr(" pc\n")));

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
      // ELF files carry no UUID: Linux frames keep the generic fields only.
      std::set<std::string> keys;
      for (const auto& [k, v] : f.items()) keys.insert(k);
      EXPECT_EQ(keys, (std::set<std::string>{"file", "lineNumber", "method", "inProject"})) << f.dump();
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

// ---- Frames of Mach-O images, as macOS reports them ------------------------
//
// The images are laid out by hand the way dyld lists them on macOS (an
// executable moved by ASLR, system libraries in the shared cache), so the
// payload of a macOS report is built and read here.

// A mach_header_64 with its load commands, as dyld maps it.
class MachOHeader {
 public:
  MachOHeader() { bytes_.resize(32); }
  MachOHeader& Segment(const char* name, uint64_t vmaddr, uint64_t vmsize, int32_t initprot = 5) {
    unsigned char cmd[72] = {};
    put32(cmd, 0x19);
    put32(cmd + 4, sizeof cmd);
    std::strncpy(reinterpret_cast<char*>(cmd + 8), name, 16);
    put64(cmd + 24, vmaddr);
    put64(cmd + 32, vmsize);
    put32(cmd + 60, static_cast<uint32_t>(initprot));
    return add(cmd, sizeof cmd);
  }
  MachOHeader& Uuid(const unsigned char (&uuid)[16]) {
    unsigned char cmd[24] = {};
    put32(cmd, 0x1b);
    put32(cmd + 4, sizeof cmd);
    std::memcpy(cmd + 8, uuid, 16);
    return add(cmd, sizeof cmd);
  }
  // The header itself, magic first; sizeofcmds may be cut short.
  const unsigned char* Bytes(uint32_t magic = 0xfeedfacf, int cutCommands = 0) {
    put32(bytes_.data(), magic);
    put32(bytes_.data() + 4, 0x01000007);  // CPU_TYPE_X86_64
    put32(bytes_.data() + 12, 2);          // MH_EXECUTE
    put32(bytes_.data() + 16, ncmds_);
    put32(bytes_.data() + 20, static_cast<uint32_t>(bytes_.size() - 32 - static_cast<size_t>(cutCommands)));
    return bytes_.data();
  }

 private:
  static void put32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }
  static void put64(unsigned char* p, uint64_t v) { std::memcpy(p, &v, 8); }
  MachOHeader& add(const unsigned char* cmd, size_t n) {
    bytes_.insert(bytes_.end(), cmd, cmd + n);
    ++ncmds_;
    return *this;
  }
  std::vector<unsigned char> bytes_;
  uint32_t ncmds_ = 0;
};

constexpr unsigned char kRyxUuid[16] = {0x4c, 0x4c, 0x44, 0x71, 0x55, 0x55, 0x31, 0x44,
                                        0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18};
constexpr unsigned char kLibcUuid[16] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71,
                                         0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
constexpr unsigned char kCurlUuid[16] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10,
                                         0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const std::string kRyxPath =
    "/Users/someone/Library/Application Support/Google/Chrome/NativeMessagingHosts/com.velmora.syncclient.oss/RYX";

// An image is the range of its __TEXT segment and nothing else. In the
// shared cache an image's data lies in regions shared with other images, past
// the text of the images after it: a range over all segments would swallow
// them (here libcurl's text lies inside libsystem_c's __DATA span).
TEST(MachOImage, TakesTheTextSegmentAndTheUuid) {
  const uintptr_t slide = 0xa3c2000, cacheSlide = 0x9e30000;
  MachOHeader ryx, libc, curl;
  ryx.Segment("__PAGEZERO", 0, 0x100000000, 0)
      .Segment("__TEXT", 0x100000000, 0x107000)
      .Segment("__DATA_CONST", 0x100107000, 0x4000, 3)
      .Segment("__DATA", 0x10010b000, 0x8000, 3)
      .Segment("__LINKEDIT", 0x100113000, 0x90000, 1)
      .Uuid(kRyxUuid);
  libc.Segment("__TEXT", 0x7ff8001d4000, 0x80000)
      .Segment("__DATA", 0x7ff840000000, 0x2000, 3)
      .Segment("__LINKEDIT", 0x7ff850000000, 0x1000000, 1)
      .Uuid(kLibcUuid);
  curl.Uuid(kCurlUuid).Segment("__TEXT", 0x7ff80f000000, 0x60000).Segment("__DATA", 0x7ff840010000, 0x1000, 3);

  auto r = MachOImage(kRyxPath, ryx.Bytes(), slide);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->path, kRyxPath);
  EXPECT_EQ(r->uuid, "4C4C4471-5555-3144-A1B2-C3D4E5F60718");
  EXPECT_EQ(r->bias, slide);
  EXPECT_EQ(r->loadAddress, 0x100000000 + slide);
  EXPECT_EQ(r->vmAddress, 0x100000000u);
  EXPECT_EQ(r->lo, 0x100000000 + slide);
  EXPECT_EQ(r->hi, 0x100107000 + slide);

  auto c = MachOImage("/usr/lib/system/libsystem_c.dylib", libc.Bytes(), cacheSlide);
  auto k = MachOImage("/usr/lib/libcurl.4.dylib", curl.Bytes(), cacheSlide);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(c->hi - c->lo, 0x80000u);
  EXPECT_EQ(k->uuid, "FEDCBA98-7654-3210-0123-456789ABCDEF");
  // An address in libcurl's code is libcurl's, whichever image comes first.
  const uintptr_t inCurl = 0x7ff80f001234 + cacheSlide;
  for (const auto& images : {std::vector<LoadedModule>{*c, *k}, std::vector<LoadedModule>{*k, *c}}) {
    std::vector<StackFrame> frames = FramesAt({inCurl}, true, images);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(frames[0].MachO.has_value());
    EXPECT_EQ(frames[0].MachO->File, "/usr/lib/libcurl.4.dylib");
  }

  // Not a 64-bit image, no __TEXT, load commands cut off before __TEXT.
  MachOHeader noText;
  noText.Segment("__DATA", 0x100000000, 0x1000, 3).Uuid(kRyxUuid);
  EXPECT_FALSE(MachOImage("/x", ryx.Bytes(0xfeedface), 0).has_value());
  EXPECT_FALSE(MachOImage("/x", noText.Bytes(), 0).has_value());
  MachOHeader late;
  late.Segment("__PAGEZERO", 0, 0x100000000, 0).Segment("__TEXT", 0x100000000, 0x1000);
  EXPECT_FALSE(MachOImage("/x", late.Bytes(0xfeedfacf, 72), 0).has_value());
  EXPECT_TRUE(MachOImage("/x", late.Bytes(), 0).has_value());
}

// A handled error's stack in a macOS process: the payload carries, per frame,
// the fields Bugsnag's macOS notifier sends, with the addresses of that
// process. A frame outside every image, and one in an image without a UUID
// (an ELF file), carry none of them.
TEST(MachOFrames, ThePayloadCarriesWhatADsymIsAppliedWith) {
  MachOHeader ryx, libc;
  ryx.Segment("__PAGEZERO", 0, 0x100000000, 0).Segment("__TEXT", 0x100000000, 0x107000).Uuid(kRyxUuid);
  libc.Segment("__TEXT", 0x7ff8001d4000, 0x80000).Uuid(kLibcUuid);
  std::vector<LoadedModule> images = {*MachOImage(kRyxPath, ryx.Bytes(), 0xa3c2000),
                                      *MachOImage("/usr/lib/system/libsystem_c.dylib", libc.Bytes(), 0x9e30000)};
  LoadedModule elf;
  elf.path = "/usr/lib/x86_64-linux-gnu/libc.so.6";
  elf.lo = 0x7f0000000000;
  elf.hi = 0x7f0000200000;
  elf.bias = 0x7f0000000000;
  images.push_back(elf);

  // The interrupted instruction in RYX, a return address in RYX, one in
  // libsystem_c, one in the ELF file, one nowhere.
  const std::vector<uintptr_t> stack = {0x10a3c3f10, 0x10a3c52a7, 0x7ff80a005b1d, 0x7f0000001000, 0x1234};
  Event ev;
  ev.ErrorClass = "fatal error";
  ev.Message = "unexpected signal SIGSEGV";
  ev.Stacktrace = FramesAt(stack, true, images);
  Configuration config;
  config.APIKey = kKey;
  const json frames = json::parse(BuildPayload(ev, config))["events"][0]["exceptions"][0]["stacktrace"];
  ASSERT_EQ(frames.size(), 5u);

  struct Want {
    std::string frameAddress, file, uuid, loadAddress, vmAddress;
    bool isPC;
  };
  const std::vector<Want> want = {
      {"0x10a3c3f10", kRyxPath, "4C4C4471-5555-3144-A1B2-C3D4E5F60718", "0x10a3c2000", "0x100000000", true},
      {"0x10a3c52a7", kRyxPath, "4C4C4471-5555-3144-A1B2-C3D4E5F60718", "0x10a3c2000", "0x100000000", false},
      {"0x7ff80a005b1d", "/usr/lib/system/libsystem_c.dylib", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
       "0x7ff80a004000", "0x7ff8001d4000", false},
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const json& f = frames[i];
    // No symbols of these files are at hand here: the address stands in.
    EXPECT_THAT(f["method"].get<std::string>(), StartsWith("0x"));
    if (i >= want.size()) {
      for (const char* key : {"frameAddress", "symbolAddress", "machoFile", "machoUUID", "machoLoadAddress",
                              "machoVMAddress", "isPC"}) {
        EXPECT_FALSE(f.contains(key)) << key << " in " << f.dump();
      }
      continue;
    }
    EXPECT_EQ(f["frameAddress"], want[i].frameAddress);
    EXPECT_EQ(f["machoFile"], want[i].file);
    EXPECT_EQ(f["machoUUID"], want[i].uuid);
    EXPECT_EQ(f["machoLoadAddress"], want[i].loadAddress);
    EXPECT_EQ(f["machoVMAddress"], want[i].vmAddress);
    EXPECT_EQ(f.contains("isPC"), want[i].isPC) << f.dump();
    if (want[i].isPC) {
      EXPECT_EQ(f["isPC"], true);
    }
    EXPECT_FALSE(f.contains("symbolAddress")) << f.dump();
  }
}

// A crash report of a macOS process as its crash handler writes it, read by
// the watcher: the frames lie in a file this process has too (its own), at
// the load addresses the report gives. The watcher names the function from
// the file and gives every address in the crashed process's terms.
TEST(MachOFrames, TheWatcherTakesTheImagesOfTheCrashedProcess) {
  const CodeAddress start = LocateAddress(reinterpret_cast<uintptr_t>(&watchedprogram::crashSite));
  const CodeAddress inside = LocateAddress(reinterpret_cast<uintptr_t>(&watchedprogram::crashSite) + 4);
  ASSERT_FALSE(start.Module.empty());
  const uint64_t vm = 0x100000000, load = 0x10a3c2000;  // as the crashed process had them
  const uint64_t bias = load - vm;
  std::ostringstream text;
  text << std::hex << "fatal error: unexpected signal SIGSEGV (segmentation violation) code=1 addr=0x0\n\nstack:\n"
       << "\t" << inside.Module << "+0x" << inside.Vaddr << " pc\n"
       << "\t" << inside.Module << "+0x" << inside.Vaddr << "\n"
       << "\t0x7ffd4b1fe000\n"
       << "images:\n"
       << "\t0x" << load << " 0x" << vm << " 4C4C4471-5555-3144-A1B2-C3D4E5F60718 " << inside.Module << "\n";
  Event ev = ParseCrashReport(text.str());
  Configuration config;
  config.APIKey = kKey;
  const json frames = json::parse(BuildPayload(ev, config))["events"][0]["exceptions"][0]["stacktrace"];
  ASSERT_EQ(frames.size(), 3u) << frames.dump(1);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const json& f = frames[i];
    EXPECT_EQ(f["method"], "kivo::watchedprogram::crashSite(int)");
    // The report's addresses already point into the instruction; the one
    // before a return address is given back as the return address.
    EXPECT_EQ(f["frameAddress"], HexNumber(inside.Vaddr + bias + (i == 0 ? 0 : 1)));
    EXPECT_EQ(f["symbolAddress"], HexNumber(start.Vaddr + bias));
    EXPECT_EQ(f["machoFile"], inside.Module);
    EXPECT_EQ(f["machoUUID"], "4C4C4471-5555-3144-A1B2-C3D4E5F60718");
    EXPECT_EQ(f["machoLoadAddress"], HexNumber(load));
    EXPECT_EQ(f["machoVMAddress"], HexNumber(vm));
    EXPECT_EQ(f.contains("isPC"), i == 0);
  }
  EXPECT_EQ(frames[2]["method"], "0x7ffd4b1fe000");
  EXPECT_FALSE(frames[2].contains("frameAddress"));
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
