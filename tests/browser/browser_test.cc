// A real headless Chromium starts the installed launcher through native
// messaging. The test extensions in fixtures/ are driven over a small HTTP
// server of this test: each one asks for commands (connect, post, disconnect)
// and reports every event of its native port. The launcher downloads the
// sample client from the storage stand-in and relays between the two.
//
// The extension "allowed" has the key whose ID is the dev-oss row's allowed
// extension, so only a dev-oss build runs this test; "foreign" has another key.
// An extension's ID is the first 32 hexadecimal digits of the SHA-256 of its
// DER public key, written with the letters a to p:
//   openssl pkey -in fixtures/allowed/key.pem -pubout -outform DER |
//     sha256sum | cut -c1-32 | tr 0-9a-f a-p
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/buildsettings/buildsettings.h"
#include "client/common/fd.h"
#include "client/common/path.h"
#include "client/env/env.h"
#include "client/platform/platform.h"
#include "tests/support/storage.h"
#include "tests/support/launcher.h"
#include "tests/support/support.h"

extern char** environ;

namespace kivo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::ReadFile;
using testsupport::Storage;
using testsupport::TempDir;
using testsupport::WriteFile;
using Clock = std::chrono::steady_clock;

const std::string kChromium = "/usr/lib/chromium/chromium";
const std::string kFixtures = KIVO_SOURCE_DIR "/tests/browser/fixtures";
const std::string kSampleClient = KIVO_BINARY_DIR "/tests/harness/sampleclient";
// Only a guard against hangs: every wait ends as soon as its event happens.
constexpr auto kGuard = std::chrono::seconds(120);

// The browser's answers when a native port closes.
const std::string kHostExited = "Native host has exited.";
const std::string kCommunicationError = "Error when communicating with the native messaging host.";
const std::string kForbidden = "Access to the specified native messaging host is forbidden.";

// Host -> browser messages may be at most this long.
constexpr size_t kMaxHostMessage = 1024 * 1024;

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = kGuard) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// ---- The HTTP server the extensions talk to ----------------------------

// Serves GET /<extension>/command (the next command, or {"op":"none"} after a
// short wait so the extension asks again) and POST /<extension>/event.
class Control {
 public:
  Control() {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listen_.valid() || ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_.get(), 64) != 0 || ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    auto wake = MakePipe();
    if (wake.err) std::abort();
    wakeRead_ = std::move(wake.value.read);
    wakeWrite_ = std::move(wake.value.write);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~Control() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    wakeWrite_.reset();  // ends the accept loop's poll
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }

  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  int port() const { return port_; }

  void Command(const std::string& extension, json command) {
    {
      std::lock_guard lock(mu_);
      commands_[extension].push_back(std::move(command));
    }
    cv_.notify_all();
  }

  // The extension's next event without its sequence number, or
  // {"event":"timeout"} when none came within the guard.
  json NextEvent(const std::string& extension) {
    std::unique_lock lock(mu_);
    auto& queue = events_[extension];
    if (!cv_.wait_for(lock, kGuard, [&] { return !queue.empty(); })) return json{{"event", "timeout"}};
    json e = std::move(queue.front());
    queue.pop_front();
    e.erase("seq");
    return e;
  }

  // Events that arrived and were not taken yet.
  std::vector<json> Pending(const std::string& extension) {
    std::lock_guard lock(mu_);
    auto& queue = events_[extension];
    return {queue.begin(), queue.end()};
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c = std::move(conn)]() mutable { handle(std::move(c)); });
    }
  }

  // Reads one request; false when the peer went away or took too long.
  static bool readRequest(int fd, std::string* head, std::string* body) {
    std::string data;
    size_t headEnd = std::string::npos;
    size_t want = 0;
    const auto until = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (headEnd == std::string::npos) {
        headEnd = data.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          *head = data.substr(0, headEnd);
          std::string lower = *head;
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          const size_t at = lower.find("\r\ncontent-length:");
          want = at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
        }
      }
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) {
        *body = data.substr(headEnd + 4, want);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
  }

  static void respond(int fd, int status, const std::string& body) {
    const std::string text = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n" + body;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void handle(UniqueFd conn) {
    std::string head, body;
    if (!readRequest(conn.get(), &head, &body)) return;
    const std::string line = head.substr(0, head.find("\r\n"));
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    const std::string method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t slash = target.find('/', 1);
    if (slash == std::string::npos) return respond(conn.get(), 404, "{}");
    const std::string extension = target.substr(1, slash - 1);
    const std::string what = target.substr(slash + 1);

    if (method == "GET" && what == "command") {
      std::unique_lock lock(mu_);
      auto& queue = commands_[extension];
      cv_.wait_for(lock, std::chrono::seconds(2), [&] { return stopping_ || !queue.empty(); });
      json command = json{{"op", "none"}};
      if (stopping_) {
        command = json{{"op", "stop"}};
      } else if (!queue.empty()) {
        command = std::move(queue.front());
        queue.pop_front();
      }
      lock.unlock();
      return respond(conn.get(), 200, command.dump());
    }
    if (method == "POST" && what == "event") {
      json event = json::parse(body, nullptr, false);
      if (event.is_discarded() || !event.contains("seq")) {
        event = json{{"event", "unreadable report"}, {"body", body.substr(0, 200)}, {"seq", -1}};
      }
      {
        std::lock_guard lock(mu_);
        // A report repeated because its answer was lost comes again with the
        // same number.
        long long& next = nextSeq_[extension];
        const long long seq = event["seq"].is_number_integer() ? event["seq"].get<long long>() : -1;
        if (seq < 0 || seq >= next) {
          if (seq >= 0) next = seq + 1;
          events_[extension].push_back(std::move(event));
        }
      }
      cv_.notify_all();
      return respond(conn.get(), 200, "{}");
    }
    respond(conn.get(), 404, "{}");
  }

  UniqueFd listen_, wakeRead_, wakeWrite_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::deque<json>> commands_, events_;
  std::map<std::string, long long> nextSeq_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// ---- The browser process -------------------------------------------------

// /proc/<pid>/<name>, or "" when the process is gone.
std::string readProc(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "";
  auto text = ReadAll(fd.get());
  return text.err ? "" : text.value;
}

// The fields of /proc/<pid>/stat after the command name, or "" when the
// process is gone.
std::string statFields(pid_t pid) {
  const std::string stat = readProc(pid, "stat");
  // pid (comm) state ppid pgrp session ...; comm may hold anything.
  const size_t close = stat.rfind(')');
  return close == std::string::npos ? "" : stat.substr(close + 1);
}

// Processes other than this one, still running (zombies left out), for which
// `match` holds.
std::vector<pid_t> findProcesses(const std::function<bool(pid_t)>& match) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    char state = 0;
    if (std::sscanf(statFields(static_cast<pid_t>(pid)).c_str(), " %c", &state) != 1 || state == 'Z') continue;
    if (match(static_cast<pid_t>(pid))) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

pid_t sessionOf(pid_t pid) {
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0;
  if (std::sscanf(statFields(pid).c_str(), " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) return -1;
  return session;
}

// Kills the processes `match` finds until none is left (or the guard ends).
void killAll(const std::function<bool(pid_t)>& match) {
  waitFor([&] {
    const auto left = findProcesses(match);
    for (pid_t p : left) ::kill(p, SIGKILL);
    return left.empty();
  }, std::chrono::seconds(30));
}

// Chromium in a session of its own, so that everything it starts (helpers,
// the native hosts and their clients) can be found and ended afterwards, even
// what outlives the browser itself. Its crash handlers make sessions of their
// own; they are found by `folder` (this test's temporary folder, which holds
// the browser's home) in their command line.
class Browser {
 public:
  Browser(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& envChanges,
          const std::string& logFile, const std::string& folder)
      : folder_(folder) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : envChanges) {
      if (v) {
        env[k] = *v;
      } else {
        env.erase(k);
      }
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{kChromium};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in < 0 || out < 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(kChromium.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }

  ~Browser() { Stop(); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Asks the browser to quit, kills it if it will not, then kills whatever
  // of its session is left.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(30))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    const pid_t session = pid_;
    killAll([&](pid_t p) { return sessionOf(p) == session; });
    killAll([&](pid_t p) { return readProc(p, "cmdline").find(folder_) != std::string::npos; });
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string folder_;
};

// ---- The test ------------------------------------------------------------


std::string origin(const std::string& id) { return "chrome-extension://" + id + "/"; }

json message(json value) { return json{{"event", "message"}, {"message", std::move(value)}}; }
json disconnect(const std::string& lastError) { return json{{"event", "disconnect"}, {"lastError", lastError}}; }

// A JSON string whose serialised form is exactly `size` bytes, with content
// that changes along its length so a reordered or truncated copy shows.
std::string stringOfJsonSize(size_t size) {
  std::string s(size - 2, 'a');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(KIVO_RYX_PATH, X_OK), 0) << "the executable is not built: " << KIVO_RYX_PATH;
    ASSERT_EQ(::access(kSampleClient.c_str(), X_OK), 0) << "the sample client is not built: " << kSampleClient;
    ASSERT_EQ(::access(kChromium.c_str(), X_OK), 0) << "Chromium is not installed (Debian package chromium)";
    ASSERT_EQ(buildsettings::envString, "dev-oss") << "the test extension's ID is the dev-oss row's";

    // The launcher's own installer, run the way a person runs it: no flag.
    testsupport::ProcessOptions install;
    install.argv = {KIVO_RYX_PATH};
    for (const auto& [k, v] : home_.Env()) install.env[k] = v;
    const auto r = testsupport::Run(install);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.err.find("Client install successful\n"), std::string::npos) << r.err;
    const std::string hosts = path::Join({home_.home(), platform::Target().nativeHostsUserDir});
    installedManifest_ = hosts + "/" + testsupport::BuildEnv().NativeHostId + ".json";
    ASSERT_TRUE(fs::exists(installedManifest_)) << installedManifest_;
    const json manifest = json::parse(ReadFile(installedManifest_));
    ASSERT_EQ(manifest.at("path"), hosts + "/" + testsupport::BuildEnv().NativeHostId + "/RYX");
    ASSERT_EQ(manifest.at("allowed_origins"), json::array({origin(testsupport::BuildEnv().AllowedExtensionId)}));

    fs::create_directories(userData_ + "/NativeMessagingHosts");
    fs::create_directories(root_ / "browser-home");
    fs::create_directories(root_ / "tmp");
    placeManifest({});
  }

  void TearDown() override {
    browser_.reset();
    if (HasFailure()) {
      std::cerr << "---- browser output (D-Bus lines left out) ----\n";
      const std::string text = fs::exists(browserLog()) ? ReadFile(browserLog()) : "";
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        if (line.find("dbus") == std::string::npos && line.find("DBus") == std::string::npos) std::cerr << line;
        start = end;
      }
      std::cerr << "---- bootstrap.log ----\n" << bootstrapLog() << "----\n";
    }
  }

  // The installed manifest where the headless browser looks for it, with
  // `moreOrigins` added to its allowed origins.
  void placeManifest(const std::vector<std::string>& moreOrigins) {
    json manifest = json::parse(ReadFile(installedManifest_));
    for (const auto& o : moreOrigins) manifest["allowed_origins"].push_back(o);
    WriteFile(userData_ + "/NativeMessagingHosts/" + testsupport::BuildEnv().NativeHostId + ".json", manifest.dump(2));
  }

  // Starts the browser with the named test extensions and waits until each
  // has reported in (a fatal failure when one does not).
  void startBrowser(const std::vector<std::string>& extensions) {
    std::string dirs;
    for (const auto& name : extensions) {
      const std::string dir = root_ / ("extension-" + name);
      fs::create_directories(dir);
      fs::copy_file(kFixtures + "/" + name + "/manifest.json", dir + "/manifest.json");
      fs::copy_file(kFixtures + "/background.js", dir + "/background.js");
      WriteFile(dir + "/config.json",
                json{{"port", control_.port()}, {"name", name}, {"host", testsupport::BuildEnv().NativeHostId}}.dump());
      dirs += (dirs.empty() ? "" : ",") + dir;
    }
    std::map<std::string, std::optional<std::string>> env = storage_.Env();
    // The sample client's switches are this test's to set, not its caller's.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      if (kv.rfind("SAMPLECLIENT_", 0) == 0) env[kv.substr(0, kv.find('='))] = std::nullopt;
    }
    for (const auto& [k, v] : home_.Env()) env[k] = v;
    env["HOME"] = ownDataFolder_ ? home_.home() : root_ / "browser-home";
    env["XDG_CONFIG_HOME"] = std::nullopt;
    env["TMPDIR"] = root_ / "tmp";
    env["SAMPLECLIENT_EOF_FILE"] = eofFile();
    std::vector<std::string> args{"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                                  "--no-default-browser-check", "--disable-background-networking",
                                  "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                                  // The browser's own requests (to this test's
                                  // server) go direct; the proxy variables are
                                  // for the launcher.
                                  "--no-proxy-server", "--load-extension=" + dirs,
                                  "--disable-extensions-except=" + dirs, "about:blank"};
    // Headless, the browser would make a throwaway data folder of its own;
    // a person's browser uses ~/.config/chromium, so that one is named.
    args.insert(args.begin(), "--user-data-dir=" + (ownDataFolder_ ? home_.home() + "/.config/chromium" : userData_));
    browser_ = std::make_unique<Browser>(args, env, browserLog(), root_.path() + "/");
    for (const auto& name : extensions) {
      const json ready = control_.NextEvent(name);
      ASSERT_EQ(ready.value("event", ""), "ready") << name << ": " << ready;
      ids_[name] = ready.value("id", "");
    }
  }

  json next(const std::string& extension = "allowed") { return control_.NextEvent(extension); }
  void command(json c, const std::string& extension = "allowed") { control_.Command(extension, std::move(c)); }
  void connect(const std::string& extension = "allowed") { command({{"op", "connect"}}, extension); }
  void post(json m, const std::string& extension = "allowed") {
    command({{"op", "post"}, {"message", std::move(m)}}, extension);
  }

  json handshake(const std::string& version) const { return json{{"command", "version"}, {"expected", version}}; }

  std::string cache() const { return home_.home() + "/" + testsupport::BuildEnv().cacheFolderName; }
  std::string bootstrapLog() const {
    const std::string p = cache() + "/logs/bootstrap.log";
    return fs::exists(p) ? ReadFile(p) : "";
  }
  std::string browserLog() const { return root_ / "browser.log"; }
  std::string eofFile() const { return root_ / "client-saw-end-of-input"; }

  TempDir root_;
  testsupport::FakeHome home_{root_.path()};
  Storage storage_;
  Control control_;
  std::string userData_ = root_ / "user-data";
  std::string installedManifest_;
  // The browser's own data folder in the home folder, where a person's
  // Chromium keeps it, instead of the test's.
  bool ownDataFolder_ = false;
  std::map<std::string, std::string> ids_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(BrowserTest, RelaysBothWaysAfterTheHandshake) {
  const std::string digest = storage_.ServeBinary("2.3.1", kSampleClient);
  ASSERT_NO_FATAL_FAILURE(startBrowser({"allowed"}));
  ASSERT_EQ(ids_["allowed"], testsupport::BuildEnv().AllowedExtensionId);

  connect();
  post(handshake("2.3.1"));
  // The client gets the handshake first and echoes it.
  EXPECT_EQ(next(), message(handshake("2.3.1")));

  // The host was started with its path and the caller's origin, and the
  // launcher passes exactly those on to the client.
  post({{"command", "argv"}});
  const std::string cached = cache() + "/binary/2.3.1/syncclient-" + digest.substr(0, 10);
  EXPECT_EQ(next(), message(json::array({cached, origin(testsupport::BuildEnv().AllowedExtensionId)})));

  // The browser's environment reached the client through the launcher.
  post({{"command", "env"}});
  const json env = next().value("message", json());
  ASSERT_TRUE(env.is_object()) << env;
  EXPECT_EQ(env.value("https_proxy", ""), storage_.ProxyUrl());
  EXPECT_EQ(env.value("SSL_CERT_FILE", ""), storage_.CaFile());

  // The smallest messages a browser can send (it cannot send an empty frame:
  // even an undefined message goes out as "null") and some that are not
  // plain ASCII, each echoed by the client.
  const std::vector<json> small = {"", nullptr, 0, json::array(), json::object(),
                                   json{{"text", "\u00fc\u20ac\U0001F600 \"quoted\" \\ \n"}}};
  for (const json& m : small) post(m);
  for (const json& m : small) EXPECT_EQ(next(), message(m));

  // A frame with no payload from the client: the browser drops it without a
  // message, and the stream stays in step behind it.
  post({{"command", "empty"}});
  post("after the empty frame");
  EXPECT_EQ(next(), message("after the empty frame"));

  // A message the client answers with a frame of exactly the browser's limit.
  const std::string largest = stringOfJsonSize(kMaxHostMessage);
  post(largest);
  post("after the largest");
  const json echoed = next();
  EXPECT_TRUE(echoed == message(largest)) << "a message of " << kMaxHostMessage << " bytes did not come back whole: "
                                          << echoed.dump().substr(0, 200);
  EXPECT_EQ(next(), message("after the largest"));

  // Closing the port ends the launcher, and the client sees its input end.
  command({{"op", "disconnect"}});
  EXPECT_EQ(next(), (json{{"event", "disconnected"}}));
  EXPECT_TRUE(waitFor([&] { return fs::exists(eofFile()); })) << "the client never saw its input end";

  EXPECT_EQ(storage_.Count("GET", Storage::BinaryPath("2.3.1")), 1u);
  const std::string log = bootstrapLog();
  EXPECT_NE(log.find("Downloaded: " + Storage::BinaryUrl("2.3.1")), std::string::npos) << log;
  EXPECT_NE(log.find("No message left, exiting normally"), std::string::npos) << log;
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log;
  EXPECT_TRUE(control_.Pending("allowed").empty());
}

// Chromium run as a user runs it, with its data folder in the home folder:
// the installer, finding that folder, put our manifest where Chromium looks
// by itself, naming the binary installed for Chrome.
TEST_F(BrowserTest, ChromiumFindsTheManifestTheInstallerPutInItsFolder) {
  storage_.ServeBinary("2.3.1", kSampleClient);
  const platform::Browser& chromium = platform::Target().otherBrowsers[0];
  ASSERT_EQ(chromium.name, "Chromium");
  fs::create_directories(path::Join({home_.home(), chromium.profileUserDir}));
  testsupport::ProcessOptions install;
  install.argv = {KIVO_RYX_PATH};
  for (const auto& [k, v] : home_.Env()) install.env[k] = v;
  const auto r = testsupport::Run(install);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string own =
      path::Join({home_.home(), chromium.nativeHostsUserDir, testsupport::BuildEnv().NativeHostId + ".json"});
  ASSERT_TRUE(fs::exists(own)) << own;
  EXPECT_EQ(ReadFile(own), ReadFile(installedManifest_));

  ownDataFolder_ = true;
  ASSERT_NO_FATAL_FAILURE(startBrowser({"allowed"}));
  connect();
  post(handshake("2.3.1"));
  post("through Chromium's own folder");
  EXPECT_EQ(next(), message(handshake("2.3.1")));
  EXPECT_EQ(next(), message("through Chromium's own folder"));
  command({{"op", "disconnect"}});
  EXPECT_EQ(next(), (json{{"event", "disconnected"}}));
}

TEST_F(BrowserTest, AMessageOverTheLimitFromTheHostClosesThePort) {
  storage_.ServeBinary("2.3.1", kSampleClient);
  ASSERT_NO_FATAL_FAILURE(startBrowser({"allowed"}));
  connect();
  post(handshake("2.3.1"));
  EXPECT_EQ(next(), message(handshake("2.3.1")));
  post(stringOfJsonSize(kMaxHostMessage + 1));
  EXPECT_EQ(next(), disconnect(kCommunicationError));
  // The browser closed the launcher's input; the launcher ended and so did
  // the client's input.
  EXPECT_TRUE(waitFor([&] { return fs::exists(eofFile()); })) << "the client never saw its input end";

  // A new port starts a new launcher, which finds the client in its cache.
  connect();
  post(handshake("2.3.1"));
  post("again");
  EXPECT_EQ(next(), message(handshake("2.3.1")));
  EXPECT_EQ(next(), message("again"));
  EXPECT_EQ(storage_.Count("GET", Storage::BinaryPath("2.3.1")), 1u);
}

TEST_F(BrowserTest, AVersionTheStorageLacksGetsAnErrorReply) {
  ASSERT_NO_FATAL_FAILURE(startBrowser({"allowed"}));
  connect();
  post(handshake("9.9.9"));
  EXPECT_EQ(next(), message(json{{"bootstrapError", "BinaryNotAvailable"}}));
  EXPECT_EQ(next(), disconnect(kHostExited));
  EXPECT_EQ(storage_.Count("HEAD", Storage::BinaryPath("9.9.9")), 1u);
  EXPECT_EQ(storage_.Count("GET", Storage::BinaryPath("9.9.9")), 0u);
  EXPECT_FALSE(fs::exists(eofFile()));  // no client was ever started
  const std::string log = bootstrapLog();
  EXPECT_NE(log.find("HEAD request on " + Storage::BinaryUrl("9.9.9") + " returned 404"), std::string::npos) << log;
  EXPECT_NE(log.find("Exiting with BinaryNotAvailable (code 5)"), std::string::npos) << log;
}

TEST_F(BrowserTest, AForeignExtensionIsRefused) {
  storage_.ServeBinary("2.3.1", kSampleClient);
  ASSERT_NO_FATAL_FAILURE(startBrowser({"allowed", "foreign"}));
  const std::string foreign = ids_["foreign"];
  ASSERT_NE(foreign, testsupport::BuildEnv().AllowedExtensionId);
  ASSERT_EQ(foreign.size(), 32u);

  // The installed manifest names only our extension: the browser itself
  // refuses the other one.
  connect("foreign");
  EXPECT_EQ(next("foreign"), disconnect(kForbidden));

  // With the other origin added the browser starts the launcher, which
  // refuses the caller itself: it answers nothing and ends without reading.
  placeManifest({origin(foreign)});
  connect("foreign");
  EXPECT_EQ(next("foreign"), disconnect(kHostExited));
  std::string log = bootstrapLog();
  EXPECT_NE(log.find("A disallowed extension is trying to use the native host: " + foreign), std::string::npos) << log;
  EXPECT_EQ(storage_.Requests().size(), 0u);

  // Our extension is still served, in the same browser.
  connect();
  post(handshake("2.3.1"));
  EXPECT_EQ(next(), message(handshake("2.3.1")));
  EXPECT_TRUE(control_.Pending("foreign").empty());
}

}  // namespace
}  // namespace kivo
