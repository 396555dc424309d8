// Proxy detection, run the way the launcher runs it: a process that starts
// with AutoDetectProxy and a fake system_profiler on its PATH printing a
// recorded report. What counts is what the process logs, which proxy its HTTP
// client picks, and which variables its children inherit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/buildsettings/buildsettings.h"
#include "client/common/fd.h"
#include "client/env/env.h"
#include "client/helper/bugsnag/watcher.h"
#include "client/helper/log/log.h"
#include "client/helper/systemproxy/systemproxy.h"
#include "tests/support/storage.h"
#include "tests/support/support.h"

namespace kivo::systemproxy {
namespace {

using testsupport::ProcessOptions;
using testsupport::RunResult;
using testsupport::TempDir;

const std::string kFixtures = std::string(KIVO_SOURCE_DIR) + "/tests/systemproxy/fixtures/";

// A system_profiler that insists on its one argument and on an empty standard
// input, complains on standard error (which nobody may show), and then prints
// the report or fails.
void writeFakeProfiler(const std::string& dir, const std::string& body) {
  testsupport::WriteFile(dir + "/system_profiler",
                         "#!/bin/sh\n"
                         "[ \"$#\" -eq 1 ] && [ \"$1\" = SPNetworkDataType ] || exit 64\n"
                         "if IFS= read -r line; then exit 65; fi\n"
                         "echo 'profiler noise on stderr' >&2\n" +
                             body,
                         0755);
}

void writeReportingProfiler(const std::string& dir, const std::string& reportFile) {
  writeFakeProfiler(dir, "exec /bin/cat '" + reportFile + "'\n");
}

struct ProbeRun {
  RunResult run;
  std::map<std::string, std::string> env;  // what a child inherited
  std::string proxyHttp, proxyHttps;       // what the HTTP client picks
};

std::map<std::string, std::optional<std::string>> cleanProxyEnv() {
  return {{"http_proxy", std::nullopt},  {"https_proxy", std::nullopt}, {"no_proxy", std::nullopt},
          {"HTTP_PROXY", std::nullopt},  {"HTTPS_PROXY", std::nullopt}, {"NO_PROXY", std::nullopt},
          {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt}};
}

ProbeRun runProbe(const std::string& pathDir, std::map<std::string, std::optional<std::string>> extraEnv = {},
                  std::vector<std::string> args = {"env"}) {
  ProcessOptions opts;
  opts.argv = {KIVO_PROXY_PROBE};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = cleanProxyEnv();
  opts.env["PATH"] = pathDir;
  for (auto& [k, v] : extraEnv) opts.env[k] = v;
  // Standard input stays an open pipe: a profiler that inherited it instead
  // of the null device would wait on it.
  testsupport::Process p(opts);
  ProbeRun r;
  r.run.status = p.Wait(std::chrono::seconds(60));
  r.run.out = p.out();
  r.run.err = p.err();
  std::string_view out = r.run.out;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.rfind("PROXYFOR http=", 0) == 0) {
      r.proxyHttp = line.substr(14);
    } else if (line.rfind("PROXYFOR https=", 0) == 0) {
      r.proxyHttps = line.substr(15);
    } else if (size_t eq = line.find('='); eq != std::string_view::npos) {
      r.env[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
  }
  return r;
}

// The level and message of every log line, in order.
std::vector<std::pair<std::string, std::string>> logLines(const std::string& err) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t nl = err.find('\n', pos);
    std::string line = err.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? err.size() : nl + 1;
    size_t lv = line.find(" level=");
    size_t msg = line.find(" msg=");
    if (line.rfind("time=", 0) != 0 || lv == std::string::npos || msg == std::string::npos) continue;
    lines.emplace_back(line.substr(lv + 7, msg - lv - 7), line.substr(msg + 5));
  }
  return lines;
}

std::pair<std::string, std::string> info(const std::string& message) {
  return {"info", log::FormatValue(message)};
}

std::optional<std::string> envOf(const ProbeRun& r, const std::string& name) {
  auto it = r.env.find(name);
  if (it == r.env.end()) return std::nullopt;
  return it->second;
}

struct ReportCase {
  std::string fixture;
  std::optional<std::string> http, https, noProxy;
  std::vector<std::pair<std::string, std::string>> lines;
};

TEST(AutoDetectProxy, SetsTheVariablesFromTheReport) {
  const std::string none = "No proxy detected, using direct connection";
  const std::vector<ReportCase> cases = {
      {"enabled.txt",
       "proxy.example.test:3128",
       "proxy.example.test:3129",
       "*.local,169.254/16,intranet.example.test",
       {info("HTTP proxy detected: proxy.example.test:3128"), info("HTTPS proxy detected: proxy.example.test:3129"),
        info("Proxy exclusion list detected: *.local, 169.254/16, intranet.example.test")}},
      {"disabled.txt", std::nullopt, std::nullopt, "*.local,169.254/16",
       {info("Proxy exclusion list detected: *.local, 169.254/16"), info(none)}},
      {"yes_lowercase.txt", std::nullopt, std::nullopt, "*.local,169.254/16",
       {info("Proxy exclusion list detected: *.local, 169.254/16"), info(none)}},
      {"yes_trailing_space.txt", std::nullopt, std::nullopt, "*.local,169.254/16",
       {info("Proxy exclusion list detected: *.local, 169.254/16"), info(none)}},
      // Every line ends in "\r": the exceptions keep theirs, "Yes\r" is no yes.
      {"yes_crlf.txt", std::nullopt, std::nullopt, "*.local,169.254/16\r",
       {info("Proxy exclusion list detected: *.local, 169.254/16\r"), info(none)}},
      {"https_no_port.txt", std::nullopt, "secure.example.test:0", std::nullopt,
       {info("HTTPS proxy detected: secure.example.test:0")}},
      // Each key from its first place: server from the first service, port
      // from the second, the first service's "Yes" beating the second's "No".
      {"duplicate_keys.txt", "first.example.test:8080", std::nullopt, "second.example.test",
       {info("HTTP proxy detected: first.example.test:8080"), info("Proxy exclusion list detected: second.example.test")}},
      {"next_line_value.txt", "nextline.example.test:8081", std::nullopt, std::nullopt,
       {info("HTTP proxy detected: nextline.example.test:8081")}},
      {"exceptions_spaces.txt", std::nullopt, std::nullopt, "*.local,169.254/16,intranet.example.test,localhost",
       {info("Proxy exclusion list detected: *.local ,  169.254/16, intranet.example.test , localhost"), info(none)}},
      {"no_proxy_keys.txt", std::nullopt, std::nullopt, std::nullopt, {info(none)}},
      {"bad_port.txt", "proxy.example.test:0", std::nullopt, std::nullopt,
       {info("HTTP proxy detected: proxy.example.test:0")}},
      // The variables keep the user and password, which the proxy needs;
      // the lines, which end up on standard error, in the log and in error
      // reports, do not.
      {"credentials.txt", "alice:SECRET@proxy.example.test:3128", "http://bob:P@ss:w0rd@secure.example.test:3129",
       "*.local,169.254/16,intranet.example.test",
       {info("HTTP proxy detected: [redacted]@proxy.example.test:3128"),
        info("HTTPS proxy detected: http://[redacted]@secure.example.test:3129"),
        info("Proxy exclusion list detected: *.local, 169.254/16, intranet.example.test")}},
      // A "://" further on is no scheme; one with nothing before it is.
      {"credentials_in_path.txt", "alice:SECRET@proxy.example.test/a://b:3128", "://bob:w0rd@secure.example.test:3129",
       "*.local,169.254/16,intranet.example.test",
       {info("HTTP proxy detected: [redacted]@proxy.example.test/a://b:3128"),
        info("HTTPS proxy detected: ://[redacted]@secure.example.test:3129"),
        info("Proxy exclusion list detected: *.local, 169.254/16, intranet.example.test")}},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    TempDir bin;
    writeReportingProfiler(bin.path(), kFixtures + c.fixture);
    ProbeRun r = runProbe(bin.path());
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(envOf(r, "http_proxy"), c.http);
    EXPECT_EQ(envOf(r, "https_proxy"), c.https);
    EXPECT_EQ(envOf(r, "no_proxy"), c.noProxy);
    EXPECT_EQ(logLines(r.run.err), c.lines) << r.run.err;
    EXPECT_EQ(r.run.err.find("profiler noise"), std::string::npos);
    if (c.fixture.rfind("credentials", 0) != 0) {
      EXPECT_EQ(r.proxyHttp, c.http ? "http://" + *c.http : "");
      EXPECT_EQ(r.proxyHttps, c.https ? "http://" + *c.https : "");
    }
    for (const std::string secret : {"SECRET", "P@ss", "w0rd"}) EXPECT_EQ(r.run.err.find(secret), std::string::npos);
  }
}

TEST(AutoDetectProxy, AProfilerThatCannotReportLeavesEverythingAsItWas) {
  struct FailCase {
    std::string name;
    std::optional<std::string> profilerBody;  // nullopt: no profiler on PATH
    std::string cause;
  };
  const std::vector<FailCase> cases = {
      {"missing", std::nullopt, "exec: \"system_profiler\": executable file not found in $PATH"},
      {"exit 1", "/bin/cat '" + kFixtures + "enabled.txt'\nexit 1\n", "exit status 1"},
      {"killed", "kill -9 $$\n", "signal: killed"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir bin;
    if (c.profilerBody) writeFakeProfiler(bin.path(), *c.profilerBody);
    ProbeRun r = runProbe(bin.path(), {{"http_proxy", "inherited.example.test:1"}});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    const std::vector<std::pair<std::string, std::string>> want = {
        {"warning", log::FormatValue("Could not detect proxy from local system configuration: " + c.cause)}};
    EXPECT_EQ(logLines(r.run.err), want) << r.run.err;
    EXPECT_EQ(envOf(r, "http_proxy"), "inherited.example.test:1");
    EXPECT_EQ(envOf(r, "https_proxy"), std::nullopt);
    EXPECT_EQ(envOf(r, "no_proxy"), std::nullopt);
  }
}

// A report that never ends is read up to its bound: what came before counts,
// the rest is absent, and the profiler is stopped.
TEST(AutoDetectProxy, AReportWithoutEndIsReadOnlyUpToItsBound) {
  TempDir bin;
  writeFakeProfiler(bin.path(), "/bin/cat '" + kFixtures + "enabled.txt'\nexec /usr/bin/yes '    Other: value'\n");
  ProbeRun r = runProbe(bin.path());
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_EQ(envOf(r, "http_proxy"), "proxy.example.test:3128");
  EXPECT_EQ(envOf(r, "https_proxy"), "proxy.example.test:3129");
  const std::vector<std::pair<std::string, std::string>> want = {
      info("HTTP proxy detected: proxy.example.test:3128"), info("HTTPS proxy detected: proxy.example.test:3129"),
      info("Proxy exclusion list detected: *.local, 169.254/16, intranet.example.test")};
  EXPECT_EQ(logLines(r.run.err), want) << r.run.err.substr(0, 2000);
}

TEST(AutoDetectProxy, AHungProfilerIsStoppedAfterItsTimeLimit) {
  TempDir bin;
  writeFakeProfiler(bin.path(), "exec /bin/sleep 600\n");
  ProbeRun r = runProbe(bin.path());
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"warning", log::FormatValue("Could not detect proxy from local system configuration: "
                                   "system_profiler SPNetworkDataType: no report within 10s, stopped")}};
  EXPECT_EQ(logLines(r.run.err), want) << r.run.err;
  EXPECT_EQ(envOf(r, "http_proxy"), std::nullopt);
}

TEST(AutoDetectProxy, InheritedVariablesOutsideTheReportStay) {
  TempDir bin;
  writeReportingProfiler(bin.path(), kFixtures + "https_no_port.txt");
  ProbeRun r = runProbe(bin.path(), {{"http_proxy", "inherited.example.test:1"}, {"no_proxy", "inherited.test"}});
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_EQ(envOf(r, "http_proxy"), "inherited.example.test:1");
  EXPECT_EQ(envOf(r, "https_proxy"), "secure.example.test:0");
  EXPECT_EQ(envOf(r, "no_proxy"), "inherited.test");
}

TEST(AutoDetectProxy, InheritedUpperCaseVariablesWinForRequests) {
  TempDir bin;
  writeReportingProfiler(bin.path(), kFixtures + "enabled.txt");
  ProbeRun r = runProbe(bin.path(), {{"HTTPS_PROXY", "upper.example.test:9"}, {"HTTP_PROXY", ""}});
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_EQ(envOf(r, "https_proxy"), "proxy.example.test:3129");
  EXPECT_EQ(r.proxyHttps, "http://upper.example.test:9");
  // An empty upper-case variable does not count.
  EXPECT_EQ(r.proxyHttp, "http://proxy.example.test:3128");
}

// macOS's platform data names the system's own system_profiler, which is run
// when PATH leads to none: with no PATH at all, a PATH without it, or one
// with nothing but other programs. A profiler on PATH still comes first. The
// system's copy is stood in for by a fake at a path of the test's choosing.
TEST(SystemProfiler, TheSystemsOwnCopyRunsWhenPathHasNone) {
  TempDir onPath, empty, system;
  writeFakeProfiler(onPath.path(), "echo 'report from PATH'\n");
  writeFakeProfiler(system.path(), "echo 'report from the system folder'\n");
  const std::string systemCopy = system / "system_profiler";
  struct PathCase {
    std::string name;
    std::optional<std::string> path;
    std::string fallback;
    std::string want;
  };
  const std::vector<PathCase> cases = {
      {"no PATH", std::nullopt, systemCopy, "report from the system folder\n"},
      {"PATH without it", empty.path() + ":/usr/bin:/bin", systemCopy, "report from the system folder\n"},
      {"PATH with it", empty.path() + ":" + onPath.path(), systemCopy, "report from PATH\n"},
      {"neither", empty.path(), empty / "system_profiler",
       "error: exec: \"system_profiler\": executable file not found in $PATH\n"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions opts;
    opts.argv = {KIVO_PROXY_PROBE, "report", c.fallback};
    opts.env = cleanProxyEnv();
    opts.env["PATH"] = c.path;
    RunResult r = testsupport::Run(opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

// A port nobody listens on right now, for a server that wants its port in a
// configuration file.
int freePort() {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool waitForListener(int port) {
  for (int i = 0; i < 600; ++i) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    ::usleep(50'000);
  }
  return false;
}

size_t countOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// tinyproxy on 127.0.0.1, forwarding to the storage stand-in (the real
// bucket is out of reach here), logging each request it relays.
class TinyProxy {
 public:
  explicit TinyProxy(int upstreamPort) {
    port_ = freePort();
    const std::string conf = dir_ / "tinyproxy.conf";
    testsupport::WriteFile(conf, "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 60\n" +
                                     "LogFile \"" + log() + "\"\nLogLevel Connect\nMaxClients 20\n" +
                                     "Allow 127.0.0.1\nConnectPort 443\n" +
                                     "Upstream http 127.0.0.1:" + std::to_string(upstreamPort) + "\n");
    ProcessOptions opts;
    opts.argv = {"/usr/bin/tinyproxy", "-d", "-c", conf};
    opts.captureStderr = false;
    process_ = std::make_unique<testsupport::Process>(opts);
    ready_ = port_ > 0 && waitForListener(port_);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string log() const { return dir_ / "tinyproxy.log"; }

 private:
  TempDir dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<testsupport::Process> process_;
};

// The whole road in the built launcher: the report names a real proxy
// (tinyproxy), the client binary is downloaded through it, and the client
// process inherits the variables.
TEST(RyxProxy, TheDownloadAndTheClientFollowTheDetectedProxy) {
  auto ids = env::LookupEnvConfig(buildsettings::envString);
  ASSERT_TRUE(ids.has_value()) << "build with a known envString";
  testsupport::Storage storage;
  TempDir work, bin, root;
  const std::string version = "2.3.1";
  storage.ServeBinary(version, KIVO_SAMPLE_CLIENT);

  TinyProxy proxy(storage.port());
  ASSERT_TRUE(proxy.ready());
  const std::string port = std::to_string(proxy.port());
  testsupport::WriteFile(work / "report.txt",
                         replaceAll(testsupport::ReadFile(kFixtures + "local_proxy.txt.in"), "@PORT@", port));
  // This profiler also keeps the environment each run of it got.
  writeFakeProfiler(bin.path(), "env >> '" + (work / "profiler-env.txt") + "'\nexec /bin/cat '" +
                                    (work / "report.txt") + "'\n");

  testsupport::FakeHome home(root.path());
  ProcessOptions opts;
  opts.argv = {KIVO_RYX_PATH, "chrome-extension://" + ids->AllowedExtensionId + "/"};
  opts.env = cleanProxyEnv();  // the report is the only source of a proxy
  for (auto& [k, v] : home.Env()) opts.env[k] = v;
  opts.env["SSL_CERT_FILE"] = storage.CaFile();
  opts.env["PATH"] = bin.path() + ":/usr/bin:/bin";
  testsupport::Process ryx(opts);
  const std::string frame =
      testsupport::Frame(R"({"id":7,"contextId":"c","command":"version","expected":")" + version + "\"}");
  ASSERT_TRUE(ryx.Write(frame));
  EXPECT_EQ(ryx.ReadStdout(frame.size(), std::chrono::seconds(60)), frame);
  // The client process tells what it inherited.
  const std::string ask = testsupport::Frame(R"({"command":"env"})");
  ASSERT_TRUE(ryx.Write(ask));
  std::string head = ryx.ReadStdout(4, std::chrono::seconds(60));
  ASSERT_EQ(head.size(), 4u);
  uint32_t len = 0;
  for (int i = 3; i >= 0; --i) len = len << 8 | static_cast<unsigned char>(head[i]);
  const nlohmann::json clientEnv = nlohmann::json::parse(ryx.ReadStdout(len, std::chrono::seconds(60)));
  ryx.CloseStdin();
  EXPECT_EQ(ryx.Wait(std::chrono::seconds(60)), 0) << ryx.err();

  EXPECT_EQ(storage.Count("GET", testsupport::Storage::BinaryPath(version)), 1u);
  EXPECT_THAT(testsupport::ReadFile(proxy.log()),
              testing::HasSubstr("CONNECT " + testsupport::Storage::Host() + ":443"));

  EXPECT_EQ(clientEnv.value("http_proxy", "(unset)"), "127.0.0.1:" + port);
  EXPECT_EQ(clientEnv.value("https_proxy", "(unset)"), "127.0.0.1:" + port);
  EXPECT_EQ(clientEnv.value("no_proxy", "(unset)"), "*.local,169.254/16");
  EXPECT_FALSE(clientEnv.contains(std::string(bugsnag::kWatcherMarkerName)));

  // Each line twice: the launcher and its crash watcher (a second RYX) both
  // detect the proxy at start, and both write to this standard error.
  const std::string err = ryx.err();
  for (const std::string& m : {"HTTP proxy detected: 127.0.0.1:" + port, "HTTPS proxy detected: 127.0.0.1:" + port,
                               std::string("Proxy exclusion list detected: *.local, 169.254/16")}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(countOf(err, "level=info msg=" + log::FormatValue(m) + "\n"), 2u) << err;
  }
  EXPECT_EQ(err.find("No proxy detected"), std::string::npos);

  // Neither run of the profiler, the launcher's nor the watcher's, saw the
  // watcher's marker or its report token.
  const std::string seen = testsupport::ReadFile(work / "profiler-env.txt");
  EXPECT_EQ(countOf(seen, "\nPATH=") + (seen.rfind("PATH=", 0) == 0), 2u) << seen;
  EXPECT_EQ(seen.find(std::string(bugsnag::kWatcherMarkerName)), std::string::npos) << seen;
  EXPECT_EQ(seen.find(std::string(bugsnag::kWatcherTokenName)), std::string::npos) << seen;
}

// ---- The parsing rules on their own ---------------------------------------

TEST(ParseString, SkipsExactlyTheWhiteSpaceCharactersAfterTheColon) {
  struct Case {
    std::string report;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Key: value", "value"},
      {"Key:\tvalue", "value"},
      {"Key:\n  value", "value"},
      {"Key:\fvalue", "value"},
      {"Key:\r\nvalue", "value"},
      {"Key: \t\r\n\f value rest \r\nnext", "value rest \r"},
      {"Key:\vvalue", ""},   // vertical tab is no separator
      {"Key:value", ""},     // one white-space character at least
      {"Key: \n\n", ""},     // nothing but blanks after it
      {"xKey: value", "value"},  // not anchored to the line start
      {"Key: first\nKey: second", "first"},
      {"Other: x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.report));
    EXPECT_EQ(parseString(c.report, "Key"), c.want);
  }
}

TEST(ParseInt, TakesOnlyAWholeSignedDecimal) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"80", 80},
      {"+80", 80},
      {"-5", -5},
      {"0080", 80},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"80 ", 0},
      {"80\r", 0},
      {"0x50", 0},
      {"8e1", 0},
      {"+", 0},
      {"", 0},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(value));
    EXPECT_EQ(parseInt("Port: " + value + "\n", "Port"), want);
  }
}

TEST(ParseUrl, AcceptsUrlReferencesOnly) {
  auto u = parseUrl("Auto Configure URL: http://wpad.example.test:8080/proxy.pac?x=1#f\n", "Auto Configure URL");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Scheme, "http");
  EXPECT_EQ(u->Host, "wpad.example.test:8080");
  EXPECT_EQ(u->Path, "/proxy.pac");
  EXPECT_EQ(u->RawQuery, "x=1");
  EXPECT_EQ(u->Fragment, "f");
  for (std::string bad : {"http://host:port/", "http://[::1/x", "a%zz", "1a:b", ":nope"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseUrl("U: " + bad + "\n", "U").has_value());
  }
  EXPECT_TRUE(parseUrl("U: relative/path.pac\n", "U").has_value());
}

TEST(ParseProxyConf, ReadsEveryKeyOfTheRecord) {
  const std::string report = testsupport::ReadFile(kFixtures + "enabled.txt") +
                             "Auto Configure URL: http://wpad.example.test/wpad.dat\n";
  ProxyConf c = parseProxyConf(report);
  EXPECT_EQ(c.ExceptionList, "*.local, 169.254/16, intranet.example.test");
  EXPECT_TRUE(c.FtpPassiveMode);
  EXPECT_TRUE(c.HttpProxyEnabled);
  EXPECT_EQ(c.HttpProxyPort, 3128);
  EXPECT_EQ(c.HttpProxyServer, "proxy.example.test");
  EXPECT_TRUE(c.HttpsProxyEnabled);
  EXPECT_EQ(c.HttpsProxyPort, 3129);
  EXPECT_EQ(c.HttpsProxyServer, "proxy.example.test");
  EXPECT_FALSE(c.AutoConfigureEnabled);
  ASSERT_TRUE(c.AutoConfigureUrl.has_value());
  EXPECT_EQ(c.AutoConfigureUrl->Host, "wpad.example.test");
  EXPECT_FALSE(c.AutoDiscoveryEnabled);
}

}  // namespace
}  // namespace kivo::systemproxy
