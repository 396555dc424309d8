// Faults a user can meet between the browser's launch and a running client,
// and while frames are relayed, seen through the built RYX launched as the
// browser launches it (the allowed extension's origin as the argument, the
// version handshake on standard input) under a fake home folder, against the
// storage stand-in. Each case checks what the user is left with: the frame on
// standard output, the exit status, the lines on standard error and in the
// log file, and what remains in the cache folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/autoupdater/local.h"
#include "client/buildsettings/buildsettings.h"
#include "client/helper/httpclient/httpclient.h"
#include "client/env/env.h"
#include "tests/support/storage.h"
#include "tests/support/launcher.h"
#include "tests/support/support.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testsupport::Launch;
using testsupport::Frame;
using testsupport::ProcessOptions;
using testsupport::Storage;
using testsupport::StorageReply;
using testsupport::StorageRoute;
using testsupport::TempDir;
using ::testing::Contains;
using ::testing::StartsWith;

const std::string kSampleClient = KIVO_BINARY_DIR "/tests/harness/sampleclient";
const std::string kSmallFs = KIVO_SOURCE_DIR "/tests/faults/small_fs.sh";
const std::string kVersion = "2.3.1";
const std::string kHandshake = R"({"command":"version","expected":"2.3.1","id":1})";




size_t linesMatching(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  size_t n = 0;
  for (auto& l : testsupport::Lines(text)) n += std::regex_match(l, re);
  return n;
}

size_t linesContaining(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto& l : testsupport::Lines(text)) n += l.find(part) != std::string::npos;
  return n;
}

std::string regexEscape(const std::string& text) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Waits, as long as it takes within a generous limit, for a file that a
// process which outlives the launcher writes.
bool waitForFile(const std::string& path) {
  for (int i = 0; i < 600 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fs::exists(path);
}


// Reads one frame's payload from the launcher's output.
std::string readFrame(testsupport::Process& p) {
  std::string head = p.ReadStdout(4);
  if (head.size() < 4) return "<no frame: " + std::to_string(head.size()) + " bytes>";
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(head[i])) << (8 * i);
  return p.ReadStdout(n);
}

// The storage serving the sample client as version 2.3.1, and one launch
// that asks for it.
class Scene {
 public:
  Scene() {
    digest = storage.ServeBinary(kVersion, kSampleClient);
    launch.addEnv(storage.Env());
  }

  std::string versionFolder() const { return launch.cacheFolder() + "/binary/" + kVersion; }

  // The path of the temporary download once it holds at least `bytes`,
  // waited for within a generous limit; "" when none came.
  std::string waitForTemporary(uintmax_t bytes) const {
    for (int i = 0; i < 1200; ++i) {
      std::error_code ec;
      for (auto& e : fs::directory_iterator(versionFolder(), ec)) {
        if (e.path().filename().string().size() > binaryName().size() && fs::file_size(e.path(), ec) >= bytes) {
          return e.path().string();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
  std::string binaryName() const { return "syncclient-" + digest.substr(0, 10); }
  std::string binaryPath() const { return versionFolder() + "/" + binaryName(); }

  void serve(const std::vector<StorageReply>& head, const std::vector<StorageReply>& get) {
    StorageRoute route;
    route.head = head;
    route.get = get;
    storage.SetRoute(Storage::BinaryPath(kVersion), route);
  }
  void serveGet(const std::vector<StorageReply>& get) { serve({StorageReply::Digest(digest)}, get); }

  // Fills {url}, {cache}, {folder} and {temp} (a temporary download beside
  // the binary path: regular expressions only) into text.
  std::string expand(const std::string& text, bool regex) const {
    auto put = [&](const std::string& value) { return regex ? regexEscape(value) : value; };
    std::string out = replaceAll(text, "{url}", put(Storage::BinaryUrl(kVersion)));
    out = replaceAll(out, "{cache}", put(launch.cacheFolder()));
    out = replaceAll(out, "{folder}", put(versionFolder()));
    return replaceAll(out, "{temp}", put(binaryPath()) + "[0-9a-f-]{36}");
  }

  Storage storage;
  Launch launch;
  std::string digest;
};

// ---- Faults on the way to the client binary --------------------------------

// What the launcher is allowed: everything (root), no way past file modes,
// or a cache folder for binaries on a file system that is all but full.
enum class Confinement { None, NoFileOverride, SmallDisk };

struct DownloadFault {
  const char* name;
  void (*prepare)(Scene&);
  Confinement confinement;
  int status;
  // The error reply the browser gets; with status 0 it gets the handshake
  // back from the client instead, and nullptr means no frame at all.
  const char* codeName;
  const char* stderrLine;  // a regular expression with placeholders, or nullptr
  size_t stderrCount;
  // Text (with placeholders) and the number of log lines that contain it.
  std::vector<std::pair<const char*, size_t>> logged;
  size_t heads, gets;
};

void PrintTo(const DownloadFault& c, std::ostream* os) { *os << c.name; }

// The built launcher tries as often as its policy says.
constexpr size_t kAttempts = autoupdater::kDownloadPolicy.attempts;
// Requests one GET brings when every answer redirects to the same address:
// the first and every redirect the launcher follows.
constexpr size_t kRedirectLoopRequests = 1 + httpclient::kMaxRedirects;

// Status 500 for every attempt but the last, which is answered with last.
std::vector<StorageReply> refusedUntil(StorageReply last) {
  std::vector<StorageReply> replies(kAttempts - 1, StorageReply::Status(500));
  replies.push_back(std::move(last));
  return replies;
}

// The beginning of the file and then the end of the connection.
StorageReply truncated(const Scene& s) {
  StorageReply r;
  r.bodyFile = s.storage.Folder() + "/first-50-KiB";
  testsupport::WriteFile(*r.bodyFile, testsupport::ReadFile(kSampleClient).substr(0, 50 * 1024));
  r.contentLength = static_cast<long long>(fs::file_size(kSampleClient));
  return r;
}

// The beginning of the file and then nothing, for far longer than the
// launcher's stall limit of half a minute.
StorageReply stalled() {
  StorageReply r = StorageReply::File(kSampleClient);
  r.stallAfterBytes = 256 * 1024;
  r.stallSeconds = 600;
  return r;
}

StorageReply redirectToItself() { return StorageReply::Redirect(Storage::BinaryPath(kVersion)); }

// The same object, offered over plain HTTP.
StorageReply redirectToHttp() {
  return StorageReply::Redirect("http://" + Storage::Host() + Storage::BinaryPath(kVersion));
}

// The whole file, a hundred bytes a second: it keeps coming, far too slowly
// to ever finish.
StorageReply throttled() {
  StorageReply r = StorageReply::File(kSampleClient);
  r.trickleBytes = 100;
  r.trickleSeconds = 1;
  return r;
}

class DownloadFaultTest : public ::testing::TestWithParam<DownloadFault> {};

TEST_P(DownloadFaultTest, WhatTheUserSees) {
  const DownloadFault& c = GetParam();
  if (c.confinement != Confinement::None && ::geteuid() != 0) {
    GTEST_SKIP() << "drops root's capabilities or mounts a file system: run as root";
  }
  Scene s;
  c.prepare(s);
  const std::string listing = s.launch.root("small-disk-listing");
  if (c.confinement == Confinement::NoFileOverride) {
    // Root ignores file modes; without any capability the launcher meets
    // them as every other user does.
    s.launch.wrapWith({"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-all"});
  } else if (c.confinement == Confinement::SmallDisk) {
    fs::create_directories(s.launch.cacheFolder() + "/binary");
    s.launch.wrapWith({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", kSmallFs, "256k",
                       s.launch.cacheFolder() + "/binary", listing});
  }

  testsupport::Process p(s.launch.options());
  ASSERT_TRUE(p.Write(Frame(kHandshake)) || c.status != 0);
  if (c.status == 0) {
    EXPECT_EQ(readFrame(p), kHandshake);
    p.CloseStdin();
  }
  const int status = p.Wait(std::chrono::minutes(4));
  EXPECT_EQ(status, c.status) << p.err();

  // What the browser reads.
  std::string want = c.status == 0 ? Frame(kHandshake) : c.codeName ? testsupport::ErrorReply(c.codeName) : "";
  EXPECT_EQ(p.out(), want);

  // What the extension's log shows (standard error) and the log file.
  if (c.stderrLine) {
    EXPECT_EQ(linesMatching(p.err(), s.expand(c.stderrLine, true)), c.stderrCount)
        << s.expand(c.stderrLine, true) << "\n" << p.err();
  } else {
    EXPECT_EQ(linesMatching(p.err(), "Cannot .*"), 0u) << p.err();
  }
  const std::string log = testsupport::ReadFile(s.launch.logFile());
  for (auto& [text, count] : c.logged) {
    EXPECT_EQ(linesContaining(log, s.expand(text, false)), count) << s.expand(text, false) << "\n" << log;
  }
  if (c.status != 0 && c.codeName) {
    EXPECT_EQ(linesContaining(log, "Exiting with " + std::string(c.codeName) + " (code " +
                                       std::to_string(c.status) + ")"),
              1u)
        << log;
  }
  EXPECT_EQ(s.storage.Count("HEAD", Storage::BinaryPath(kVersion)), c.heads);
  EXPECT_EQ(s.storage.Count("GET", Storage::BinaryPath(kVersion)), c.gets);

  // What is left: no temporary download, and at the binary path nothing or
  // the verified binary.
  std::vector<std::string> left;
  if (c.confinement == Confinement::SmallDisk) {
    ASSERT_TRUE(fs::exists(listing));
    // The version folder was made on the small file system.
    EXPECT_THAT(testsupport::Lines(testsupport::ReadFile(listing)), Contains("./" + kVersion));
    for (auto& l : testsupport::Lines(testsupport::ReadFile(listing))) {
      if (l.rfind("./" + kVersion + "/", 0) == 0) left.push_back(l.substr(kVersion.size() + 3));
    }
  } else {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(s.versionFolder(), ec)) left.push_back(e.path().filename().string());
  }
  // Beside a verified binary its digest record may stand (not where the
  // disk was too full to write it).
  if (c.status == 0) {
    EXPECT_THAT(left, ::testing::Contains(s.binaryName()));
  }
  EXPECT_THAT(left, ::testing::IsSubsetOf({s.binaryName(), s.binaryName() + ".sha256"}));
  if (c.confinement != Confinement::SmallDisk && fs::exists(s.binaryPath())) {
    EXPECT_EQ(testsupport::Sha256File(s.binaryPath()), s.digest);
  }
  if (c.status == 0 && c.confinement != Confinement::SmallDisk) {
    struct stat st {};
    ASSERT_EQ(::lstat(s.binaryPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

void makeReadOnly(const std::string& folder) {
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0) << folder;
}

INSTANTIATE_TEST_SUITE_P(
    Fault, DownloadFaultTest,
    ::testing::Values(
        // Quick refusals, then a download that stops part way and never goes
        // on: the last attempt decides.
        DownloadFault{"StallMidBody", [](Scene& s) { s.serveGet(refusedUntil(stalled())); }, Confinement::None, 6,
                      "CannotDownloadBinary", nullptr, 0,
                      {{"msg=\"GET request failed on {url}\"", 1},
                       {"Operation too slow", 1},
                       {"msg=\"GET request on {url} returned 500\"", kAttempts - 1}},
                      1, kAttempts},
        // The same with a body that trickles instead of stopping.
        DownloadFault{"ThrottledBody", [](Scene& s) { s.serveGet(refusedUntil(throttled())); }, Confinement::None, 6,
                      "CannotDownloadBinary", nullptr, 0,
                      {{"msg=\"GET request failed on {url}\"", 1}, {"Operation too slow", 1}}, 1, kAttempts},
        // Plain HTTP is never followed from https: the digest or the binary
        // could be swapped on the way.
        DownloadFault{"DigestRedirectedToHttp",
                      [](Scene& s) { s.serve({redirectToHttp()}, {StorageReply::File(kSampleClient)}); },
                      Confinement::None, 6, "CannotDownloadBinary", nullptr, 0,
                      {{"msg=\"HEAD request failed on {url}\"", 1}, {"refused redirect from https to", 1}}, 1, 0},
        DownloadFault{"DownloadRedirectedToHttp", [](Scene& s) { s.serveGet({redirectToHttp()}); },
                      Confinement::None, 6, "CannotDownloadBinary", nullptr, 0,
                      {{"msg=\"GET request failed on {url}\"", kAttempts}, {"refused redirect from https to", kAttempts}},
                      1, kAttempts},
        // Far more than the digest request announced.
        DownloadFault{"BodyLongerThanAnnounced",
                      [](Scene& s) {
                        StorageReply head = StorageReply::Digest(s.digest);
                        head.contentLength = 1284;
                        s.serve({head}, {StorageReply::File(kSampleClient)});
                      },
                      Confinement::None, 6, "CannotDownloadBinary", nullptr, 0,
                      {{"msg=\"GET request failed on {url}\"", kAttempts}, {"exceeds the 1284 bytes", kAttempts}}, 1,
                      kAttempts},
        DownloadFault{"TruncatedBody", [](Scene& s) { s.serveGet({truncated(s)}); }, Confinement::None, 11,
                      "CannotWriteBinary", "Cannot write {temp}: .*Transferred a partial file.*", kAttempts,
                      {{"msg=\"Cannot write binary ", kAttempts}}, 1, kAttempts},
        DownloadFault{"TruncatedOnceThenWhole",
                      [](Scene& s) { s.serveGet({truncated(s), StorageReply::File(kSampleClient)}); },
                      Confinement::None, 0, nullptr, "Cannot write {temp}: .*Transferred a partial file.*", 1,
                      {{"msg=\"Cannot write binary ", 1}, {"msg=\"Downloaded: {url}\"", 1}}, 1, 2},
        DownloadFault{"RedirectLoopOnTheDigest",
                      [](Scene& s) { s.serve({redirectToItself()}, {StorageReply::File(kSampleClient)}); },
                      Confinement::None, 6, "CannotDownloadBinary", nullptr, 0,
                      {{"msg=\"HEAD request failed on {url}\"", 1}, {"stopped after 10 redirects", 1}},
                      kRedirectLoopRequests, 0},
        DownloadFault{"RedirectLoopOnTheDownload", [](Scene& s) { s.serveGet({redirectToItself()}); },
                      Confinement::None, 6, "CannotDownloadBinary", nullptr, 0,
                      {{"msg=\"GET request failed on {url}\"", kAttempts}, {"stopped after 10 redirects", kAttempts}},
                      1, kAttempts * kRedirectLoopRequests},
        DownloadFault{"DiskFull", [](Scene&) {}, Confinement::SmallDisk, 11, "CannotWriteBinary",
                      "Cannot write {temp}: write: No space left on device", kAttempts,
                      {{"msg=\"Cannot write binary ", kAttempts}}, 1, kAttempts},
        // The version folder exists but takes no new file.
        DownloadFault{"ReadOnlyVersionFolder", [](Scene& s) { makeReadOnly(s.versionFolder()); },
                      Confinement::NoFileOverride, 8, "CannotOpenBinaryForWriting", "Cannot open {temp}", kAttempts,
                      {{"msg=\"Cannot open binary path ", kAttempts}, {"Permission denied", kAttempts}}, 1,
                      kAttempts},
        // The version folder cannot be made: nothing is asked of the storage.
        DownloadFault{"ReadOnlyBinaryFolder", [](Scene& s) { makeReadOnly(s.launch.cacheFolder() + "/binary"); },
                      Confinement::NoFileOverride, 8, "CannotOpenBinaryForWriting", nullptr, 0,
                      {{"msg=\"Cannot create folder {folder}\"", 1}, {"Permission denied", 1}}, 0, 0},
        // Nothing needs writing but the log: the cached binary is used.
        DownloadFault{"ReadOnlyCacheHoldingTheVerifiedBinary",
                      [](Scene& s) {
                        fs::create_directories(s.versionFolder());
                        fs::create_directories(s.launch.cacheFolder() + "/logs");
                        fs::copy_file(kSampleClient, s.binaryPath());
                        for (auto f : {s.versionFolder(), s.launch.cacheFolder() + "/binary", s.launch.cacheFolder()}) {
                          makeReadOnly(f);
                        }
                      },
                      Confinement::NoFileOverride, 0, nullptr, nullptr, 0, {{"Downloaded", 0}}, 1, 0},
        // Broken cache entries at the binary path are repaired, not met again
        // on every run: anything but a regular file is replaced by a download.
        DownloadFault{"FolderAtTheBinaryPath",
                      [](Scene& s) {
                        fs::create_directories(s.binaryPath() + "/inside");
                        testsupport::WriteFile(s.binaryPath() + "/inside/file", "x");
                      },
                      Confinement::None, 0, nullptr, nullptr, 0,
                      {{"msg=\"Removing {folder}/", 1}, {"msg=\"Downloaded: {url}\"", 1}}, 1, 1},
        DownloadFault{"FifoAtTheBinaryPath",
                      [](Scene& s) {
                        fs::create_directories(s.versionFolder());
                        ASSERT_EQ(::mkfifo(s.binaryPath().c_str(), 0700), 0);
                      },
                      Confinement::None, 0, nullptr, nullptr, 0,
                      {{"msg=\"Removing {folder}/", 1}, {"msg=\"Downloaded: {url}\"", 1}}, 1, 1},
        DownloadFault{"LinkToTheRightBytesAtTheBinaryPath",
                      [](Scene& s) {
                        fs::create_directories(s.versionFolder());
                        fs::create_symlink(kSampleClient, s.binaryPath());
                      },
                      Confinement::None, 0, nullptr, nullptr, 0,
                      {{"msg=\"Removing {folder}/", 1}, {"msg=\"Downloaded: {url}\"", 1}}, 1, 1},
        // The right bytes without the right to run them: made runnable.
        DownloadFault{"VerifiedBinaryWithMode0600",
                      [](Scene& s) {
                        fs::create_directories(s.versionFolder());
                        fs::copy_file(kSampleClient, s.binaryPath());
                        ASSERT_EQ(::chmod(s.binaryPath().c_str(), 0600), 0);
                      },
                      Confinement::NoFileOverride, 0, nullptr, nullptr, 0, {{"Downloaded", 0}, {"Removing", 0}}, 1, 0},
        // Not even the log file can be made: the launcher stops before it
        // reads the handshake, with one line on standard error.
        DownloadFault{"ReadOnlyCacheFolder", [](Scene& s) { makeReadOnly(s.launch.cacheFolder()); },
                      Confinement::NoFileOverride, 1, nullptr,
                      "Cannot create log file in {cache}/logs: mkdir {cache}/logs: .*", 1, {}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Eight launchers fetching the same version at once -------------------

TEST(FaultLaunchers, EightAtOnceAllStartTheVerifiedBinary) {
  Scene s;
  // Every download pauses part way, so they overlap.
  StorageReply slow = StorageReply::File(kSampleClient);
  slow.stallAfterBytes = 512 * 1024;
  slow.stallSeconds = 1;
  s.serveGet({slow});

  // While they run, whatever is at the binary path is read whole: it must
  // always be the verified binary, never a part of one.
  std::atomic<bool> running{true};
  std::atomic<int> looks{0}, wrong{0};
  std::thread watcher([&] {
    for (bool last = false; !last;) {
      last = !running;
      int fd = ::open(s.binaryPath().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // The descriptor holds the file seen, even if it is replaced meanwhile.
      const std::string digest = testsupport::Sha256File("/proc/self/fd/" + std::to_string(fd));
      ::close(fd);
      ++looks;
      wrong += digest != s.digest;
    }
  });

  constexpr int kLaunchers = 8;
  std::vector<std::unique_ptr<testsupport::Process>> launchers;
  for (int i = 0; i < kLaunchers; ++i) launchers.push_back(std::make_unique<testsupport::Process>(s.launch.options()));
  for (auto& p : launchers) ASSERT_TRUE(p->Write(Frame(kHandshake)));
  for (auto& p : launchers) {
    EXPECT_EQ(readFrame(*p), kHandshake);
    p->CloseStdin();
  }
  for (auto& p : launchers) {
    EXPECT_EQ(p->Wait(), 0) << p->err();
    EXPECT_EQ(p->out(), Frame(kHandshake));
  }
  running = false;
  watcher.join();

  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(s.versionFolder())) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre(s.binaryName(), s.binaryName() + ".sha256"));
  // Each download that was started was finished and verified.
  const size_t gets = s.storage.Count("GET", Storage::BinaryPath(kVersion));
  EXPECT_GE(gets, 1u);
  EXPECT_LE(gets, static_cast<size_t>(kLaunchers));
  const std::string log = testsupport::ReadFile(s.launch.logFile());
  EXPECT_EQ(linesContaining(log, "msg=\"Downloaded: " + Storage::BinaryUrl(kVersion) + "\""), gets) << log;
  EXPECT_EQ(linesContaining(log, "Exiting with"), 0u) << log;
}

// ---- The launcher is told to end while it downloads ---------------------

// The browser ends a host whose extension went away with SIGTERM; a terminal
// sends SIGINT or SIGHUP. The partial download goes with the process.
TEST(FaultEnded, MidDownloadLeavesNoTemporaryFile) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    Scene s;
    s.serveGet({stalled()});
    testsupport::Process p(s.launch.options());
    ASSERT_TRUE(p.Write(Frame(kHandshake)));

    // Wait for the temporary download to hold the first part of the body.
    const std::string temp = s.waitForTemporary(256 * 1024);
    ASSERT_FALSE(temp.empty()) << p.err();

    ASSERT_EQ(::kill(p.pid(), sig), 0);
    EXPECT_EQ(p.Wait(), 128 + sig) << p.err();
    EXPECT_EQ(p.out(), "");
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(s.versionFolder())) left.push_back(e.path().filename().string());
    EXPECT_THAT(left, ::testing::IsEmpty()) << temp;
  }
}

// ---- Connections that break mid-download ----------------------------------

constexpr long long kMiB = 1024 * 1024;

// A runnable client of exactly `size` bytes that echoes what it is sent: a
// shell script whose comment line after the exec is filler the shell never
// reads (the sample client's own size differs from build to build).
std::string bigClient(const std::string& folder, const std::string& name, long long size, char fill) {
  const std::string path = folder + "/" + name;
  std::string bytes = "#!/bin/sh\nexec cat\n#";
  bytes.resize(static_cast<size_t>(size) - 1, fill);
  bytes += '\n';
  testsupport::WriteFile(path, bytes, 0755);
  return path;
}

// The object as a storage that takes byte ranges serves it.
StorageReply rangedFile(const std::string& file, const std::string& etag, long long cutAfter = -1) {
  StorageReply r = StorageReply::File(file);
  r.headers = {{"Accept-Ranges", "bytes"}, {"ETag", etag}};
  r.ranges = true;
  r.cutAfterBytes = cutAfter;
  return r;
}

// What each GET asked for: its Range and If-Range headers.
std::vector<std::pair<std::string, std::string>> rangesAsked(const Storage& storage) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& r : storage.Requests()) {
    if (r.method == "GET") out.emplace_back(r.range, r.ifRange);
  }
  return out;
}

// The launch ends with the client running, the verified binary in place
// and no temporary download left.
void expectStartedWith(Scene& s, const std::string& file) {
  testsupport::Process p(s.launch.options());
  ASSERT_TRUE(p.Write(Frame(kHandshake)));
  EXPECT_EQ(readFrame(p), kHandshake) << testsupport::ReadFile(s.launch.logFile());
  p.CloseStdin();
  EXPECT_EQ(p.Wait(std::chrono::minutes(2)), 0) << p.err();
  EXPECT_EQ(testsupport::Sha256File(s.binaryPath()), testsupport::Sha256File(file));
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(s.versionFolder())) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre(s.binaryName(), s.binaryName() + ".sha256"));
}

TEST(FaultCutConnection, EveryCutIsContinuedWhereItStopped) {
  struct Case {
    long long size, cut;
  };
  // Four connections, then more than the five attempts: a connection that
  // brought a good part of the object costs none of them.
  for (const Case c : {Case{48 * kMiB, 12 * kMiB}, Case{8 * kMiB, kMiB}}) {
    SCOPED_TRACE(c.size);
    Scene s;
    const std::string client = bigClient(s.storage.Folder(), "client", c.size, 'x');
    s.digest = testsupport::Sha256File(client);
    s.serveGet({rangedFile(client, "\"v1\"", c.cut)});
    expectStartedWith(s, client);

    std::vector<std::pair<std::string, std::string>> want{{"", ""}};
    for (long long at = c.cut; at < c.size; at += c.cut) want.emplace_back("bytes=" + std::to_string(at) + "-", "\"v1\"");
    EXPECT_EQ(rangesAsked(s.storage), want);
    EXPECT_EQ(s.storage.BodyBytesSent(), c.size);
    const std::string log = testsupport::ReadFile(s.launch.logFile());
    EXPECT_EQ(linesContaining(log, "Resuming download of " + Storage::BinaryUrl(kVersion) + " at byte " +
                                       std::to_string(c.size - c.cut) + " of " + std::to_string(c.size)),
              1u)
        << log;
  }
}

// A storage that cuts every connection after a little counts each one as
// a failed attempt, so it cannot keep the launcher busy for ever: still
// continued, never from the start, but only five times.
TEST(FaultCutConnection, SmallPiecesUseUpTheAttempts) {
  Scene s;
  const std::string client = bigClient(s.storage.Folder(), "client", 2 * kMiB, 'x');
  s.digest = testsupport::Sha256File(client);
  s.serveGet({rangedFile(client, "\"v1\"", 100 * 1024)});
  auto r = testsupport::Run(s.launch.options(), Frame(kHandshake), std::chrono::minutes(2));
  EXPECT_EQ(r.status, 11) << r.err;
  EXPECT_EQ(r.out, testsupport::ErrorReply("CannotWriteBinary"));
  std::vector<std::pair<std::string, std::string>> want{{"", ""}};
  for (size_t i = 1; i < kAttempts; ++i) want.emplace_back("bytes=" + std::to_string(i * 102400) + "-", "\"v1\"");
  EXPECT_EQ(rangesAsked(s.storage), want);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(s.versionFolder())) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ::testing::IsEmpty());
}

// One cut, then answers that must not be appended: each case starts over
// with a whole download, and ends with the binary the digest names.
struct ResumeCase {
  const char* name;
  // The answer to the range request: the object itself or another one
  // (with its ETag), and how the storage treats the range.
  bool other;
  const char* etag;
  bool ranges, ignoreIfRange;
  long long rangeShift, rangeTotalDelta;
  int status;
  // How many GETs it takes, and how many answers are taken whole
  // ("Downloaded" lines): a refused range is never read to its end.
  size_t gets, downloaded;
  const char* logged;  // once in the log, or nullptr
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class ResumeCaseTest : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(ResumeCaseTest, NeverMixesTwoAnswers) {
  const ResumeCase& c = GetParam();
  Scene s;
  const std::string client = bigClient(s.storage.Folder(), "client", 3 * kMiB, 'a');
  const std::string other = bigClient(s.storage.Folder(), "other", 3 * kMiB, 'b');
  s.digest = testsupport::Sha256File(client);
  StorageReply second = rangedFile(c.other ? other : client, c.etag);
  second.status = c.status;
  second.ranges = c.ranges;
  second.ignoreIfRange = c.ignoreIfRange;
  second.rangeShift = c.rangeShift;
  second.rangeTotalDelta = c.rangeTotalDelta;
  s.serveGet({rangedFile(client, "\"v1\"", kMiB), second, rangedFile(client, "\"v1\"")});
  expectStartedWith(s, client);
  auto asked = rangesAsked(s.storage);
  ASSERT_EQ(asked.size(), c.gets);
  EXPECT_EQ(asked[1], std::make_pair(std::string("bytes=1048576-"), std::string("\"v1\"")));
  // Whatever came second, the next request is for the whole object.
  if (c.gets > 2) {
    EXPECT_EQ(asked[2], std::make_pair(std::string(), std::string()));
  }
  const std::string log = testsupport::ReadFile(s.launch.logFile());
  EXPECT_EQ(linesContaining(log, "msg=\"Downloaded: "), c.downloaded) << log;
  if (c.logged) {
    EXPECT_EQ(linesContaining(log, c.logged), 1u) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fault, ResumeCaseTest,
    ::testing::Values(
        // Replaced between two GETs: the new object comes whole (its ETag
        // differs) and fails the digest; the original one comes next.
        ResumeCase{"ObjectReplaced", true, "\"v2\"", true, false, 0, 0, 200, 3, 2, nullptr},
        // A server that ignores If-Range sends the other object's range:
        // its ETag gives it away.
        ResumeCase{"IfRangeIgnored", true, "\"v2\"", true, true, 0, 0, 200, 3, 1,
                   "ETag missing or changed; starting over"},
        ResumeCase{"RangeNotHonoured", false, "\"v1\"", false, false, 0, 0, 200, 2, 1, nullptr},
        ResumeCase{"WrongStart", false, "\"v1\"", true, false, 1, 0, 200, 3, 1,
                   "Content-Range \\\"bytes 1048577-3145727/3145728\\\" where"},
        ResumeCase{"WrongTotal", false, "\"v1\"", true, false, 0, 1, 200, 3, 1,
                   "Content-Range \\\"bytes 1048576-3145727/3145729\\\" where"},
        ResumeCase{"RangeRefused", false, "\"v1\"", true, false, 0, 0, 416, 3, 1, "returned 416"}),
    [](const auto& info) { return std::string(info.param.name); });

// The date is the validator when there is no (strong) ETag.
TEST(FaultCutConnection, LastModifiedServesAsTheValidator) {
  Scene s;
  const std::string client = bigClient(s.storage.Folder(), "client", 2 * kMiB, 'a');
  s.digest = testsupport::Sha256File(client);
  const std::string date = "Tue, 01 Dec 2026 10:00:00 GMT";
  StorageReply cut = rangedFile(client, "", kMiB);
  cut.headers = {{"Accept-Ranges", "bytes"}, {"ETag", "W/\"weak\""}, {"Last-Modified", date}};
  StorageReply rest = cut;
  rest.cutAfterBytes = -1;
  s.serveGet({cut, rest});
  expectStartedWith(s, client);
  using Asked = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(rangesAsked(s.storage), (Asked{{"", ""}, {"bytes=1048576-", date}}));
}

// Without Accept-Ranges (or without a validator) the requests are those of a
// storage that knows nothing of ranges: every attempt asks for everything.
TEST(FaultCutConnection, NoRangesWithoutAcceptRangesAndAValidator) {
  for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"ETag", "\"v1\""}}, {{"Accept-Ranges", "bytes"}}, {{"Accept-Ranges", "bytes"}, {"ETag", "W/\"v1\""}},
           {{"Accept-Ranges", "none"}, {"ETag", "\"v1\""}}}) {
    Scene s;
    const std::string client = bigClient(s.storage.Folder(), "client", 2 * kMiB, 'a');
    s.digest = testsupport::Sha256File(client);
    StorageReply cut = rangedFile(client, "", kMiB);
    cut.headers = headers;
    StorageReply whole = cut;
    whole.cutAfterBytes = -1;
    s.serveGet({cut, whole});
    expectStartedWith(s, client);
    using Asked = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rangesAsked(s.storage), (Asked{{"", ""}, {"", ""}})) << headers.back().second;
  }
}

// Whatever is put at the temporary name while the download runs is never
// written through, renamed into place or made runnable: the download goes
// on in the file it created, and the attempt that finds its name taken
// ends; the next one starts afresh.
TEST(FaultCutConnection, TemporaryNameTakenMidDownload) {
  struct Swap {
    const char* name;
    bool link;  // a link to a file of the user's, or nothing at all
  };
  for (const Swap swap : {Swap{"link", true}, Swap{"removed", false}}) {
    SCOPED_TRACE(swap.name);
    Scene s;
    const std::string client = bigClient(s.storage.Folder(), "client", 2 * kMiB, 'a');
    s.digest = testsupport::Sha256File(client);
    const std::string go = s.storage.Folder() + "/go-on";
    StorageReply held = rangedFile(client, "\"v1\"");
    held.stallAfterBytes = 256 * 1024;
    held.stallUntilFile = go;
    s.serveGet({held, rangedFile(client, "\"v1\"")});
    const std::string victim = s.launch.root("victim");
    testsupport::WriteFile(victim, "the user's own file");
    struct stat before {};
    ASSERT_EQ(::lstat(victim.c_str(), &before), 0);

    testsupport::Process p(s.launch.options());
    ASSERT_TRUE(p.Write(Frame(kHandshake)));
    const std::string temp = s.waitForTemporary(0);
    ASSERT_FALSE(temp.empty()) << p.err();
    ASSERT_EQ(::unlink(temp.c_str()), 0);
    if (swap.link) {
      ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
    }
    testsupport::WriteFile(go, "");

    EXPECT_EQ(readFrame(p), kHandshake);
    p.CloseStdin();
    EXPECT_EQ(p.Wait(std::chrono::minutes(2)), 0) << p.err();
    EXPECT_EQ(testsupport::ReadFile(victim), "the user's own file");
    struct stat st {};
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, before.st_mode);
    ASSERT_EQ(::lstat(s.binaryPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(testsupport::Sha256File(s.binaryPath()), s.digest);
    EXPECT_EQ(s.storage.Count("GET", Storage::BinaryPath(kVersion)), 2u);
    using Asked = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rangesAsked(s.storage), (Asked{{"", ""}, {"", ""}}));
    const std::string log = testsupport::ReadFile(s.launch.logFile());
    EXPECT_EQ(linesContaining(log, "replaced during the download"), swap.link ? 1u : 0u) << log;
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(s.versionFolder())) left.push_back(e.path().filename().string());
    EXPECT_THAT(left, ::testing::UnorderedElementsAre(s.binaryName(), s.binaryName() + ".sha256"));
  }
}

// ---- A proxy setting with a password ---------------------------------------

// Proxy settings libcurl cannot parse end the digest request as a transport
// failure; the password appears nowhere the user or Bugsnag could read it.
TEST(FaultProxy, UnusableProxyNeverShowsItsPassword) {
  for (const std::string proxy : {"http://alice:pa ss@host:9", "http://alice:secret@host:notaport",
                                  "http://alice:secret@[::1:9"}) {
    SCOPED_TRACE(proxy);
    Scene s;
    s.launch.setEnv("https_proxy", proxy);
    auto r = testsupport::Run(s.launch.options(), Frame(kHandshake));
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_EQ(r.out, testsupport::ErrorReply("CannotDownloadBinary"));
    const std::string log = testsupport::ReadFile(s.launch.logFile());
    EXPECT_EQ(linesContaining(log, "the proxy in https_proxy is not a usable address"), 1u) << log;
    for (const std::string& text : {log, r.err}) {
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
      EXPECT_EQ(text.find("pa ss"), std::string::npos) << text;
    }
    EXPECT_EQ(s.storage.Count("HEAD", Storage::BinaryPath(kVersion)), 0u);
  }
}

// A launcher killed outright (SIGKILL, a power cut) cannot remove its
// temporary download; the next launch of that version sweeps what has been
// left untouched for minutes beside its binary, and only that, whether it
// downloads or starts the cached binary.
TEST(FaultKilled, StaleDownloadsAreSweptByTheNextLaunch) {
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "downloaded");
    Scene s;
    fs::create_directories(s.versionFolder());
    if (cached) fs::copy_file(kSampleClient, s.binaryPath());
    const std::string uuid = "0f6e1a52-3c1d-4b7a-9e2f-5d8c7b6a4f31";
    const std::string stale = s.binaryName() + uuid;
    const std::string young = s.binaryName() + "7d0c2e94-1b3a-4c5d-8e6f-a1b2c3d4e5f6";
    const std::string otherBinary = "syncclient-ffffffffff" + uuid;
    const std::string notADownload = s.binaryName() + ".keep";
    for (const auto& name : {stale, young, otherBinary, notADownload}) {
      testsupport::WriteFile(s.versionFolder() + "/" + name, "partial");
    }
    const struct timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    for (const auto& name : {stale, otherBinary, notADownload}) {
      ASSERT_EQ(::utimensat(AT_FDCWD, (s.versionFolder() + "/" + name).c_str(), hourAgo, 0), 0);
    }

    testsupport::Process p(s.launch.options());
    ASSERT_TRUE(p.Write(Frame(kHandshake)));
    EXPECT_EQ(readFrame(p), kHandshake);
    p.CloseStdin();
    EXPECT_EQ(p.Wait(), 0) << p.err();

    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(s.versionFolder())) left.push_back(e.path().filename().string());
    left.erase(std::remove(left.begin(), left.end(), s.binaryName() + ".sha256"), left.end());
    EXPECT_THAT(left, ::testing::UnorderedElementsAre(s.binaryName(), young, otherBinary, notADownload));
    EXPECT_EQ(linesContaining(testsupport::ReadFile(s.launch.logFile()),
                              "msg=\"Removed stale download " + s.versionFolder() + "/" + stale + "\""),
              1u);
    EXPECT_EQ(s.storage.Count("GET", Storage::BinaryPath(kVersion)), cached ? 0u : 1u);
  }
}

// ---- The client crashes while frames are relayed -------------------------

struct ClientCrash {
  const char* name;
  const char* mode;  // of the sample client: it dies after answering two frames
  int status;
  const char* codeName;    // the error reply after the two answers, or nullptr
  const char* stderrLine;  // a line of standard error starts with it, or nullptr
  const char* logged;      // a line of the log file contains it
};

void PrintTo(const ClientCrash& c, std::ostream* os) { *os << c.name; }

class ClientCrashTest : public ::testing::TestWithParam<ClientCrash> {};

TEST_P(ClientCrashTest, TheLauncherEndsWithoutTheBrowserClosing) {
  const ClientCrash& c = GetParam();
  Scene s;
  s.launch.setEnv("SAMPLECLIENT_MODE", c.mode);
  s.launch.setEnv("SAMPLECLIENT_CRASH_AFTER", "2");
  testsupport::Process p(s.launch.options());
  // Exactly the two frames the client answers: a third could meet the dead
  // client's pipe first, and that is a race, not a behaviour.
  ASSERT_TRUE(p.Write(Frame(kHandshake) + Frame(R"({"n":2})")));
  // Standard input stays open: the client's end alone must end the run.
  EXPECT_EQ(p.Wait(), c.status) << p.err();
  std::string want = Frame(kHandshake) + Frame(R"({"n":2})");
  if (c.codeName) want += testsupport::ErrorReply(c.codeName);
  EXPECT_EQ(p.out(), want);
  if (c.stderrLine) {
    EXPECT_THAT(testsupport::Lines(p.err()), Contains(std::string(c.stderrLine))) << p.err();
  }
  const std::string log = testsupport::ReadFile(s.launch.logFile());
  EXPECT_EQ(linesContaining(log, c.logged), 1u) << log;
  EXPECT_EQ(testsupport::Sha256File(s.binaryPath()), s.digest);
}

INSTANTIATE_TEST_SUITE_P(
    Fault, ClientCrashTest,
    ::testing::Values(
        // Its output ends at a frame boundary, as on a normal exit: the
        // launcher cannot tell the two apart, as it never waits for the
        // client.
        ClientCrash{"BetweenFrames", "crash", 0, nullptr, nullptr, "msg=\"No message left, exiting normally\""},
        ClientCrash{"InsideAFrame", "crash-mid-frame", 13, "NativeProtocolError",
                    "Error reading message, stopping early: message payload: unexpected EOF after 3 of 10 bytes",
                    "Exiting with NativeProtocolError (code 13)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The browser goes away in the middle of a frame -----------------------

struct BrowserCut {
  const char* name;
  std::string bytes;        // sent after the handshake, then the end of input
  const char* stderrLine;  // the line on standard error
};

void PrintTo(const BrowserCut& c, std::ostream* os) { *os << c.name; }

std::string frameHead(uint32_t n) { return Frame(std::string(n, 'x')).substr(0, 4); }

class BrowserCutTest : public ::testing::TestWithParam<BrowserCut> {};

TEST_P(BrowserCutTest, ProtocolErrorAndTheClientGetsOnlyWholeFrames) {
  const BrowserCut& c = GetParam();
  Scene s;
  const std::string input = s.launch.root("client-input");
  s.launch.setEnv("SAMPLECLIENT_INPUT_FILE", input);
  testsupport::Process p(s.launch.options());
  ASSERT_TRUE(p.Write(Frame(kHandshake)));
  ASSERT_EQ(readFrame(p), kHandshake);
  ASSERT_TRUE(p.Write(c.bytes));
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 13) << p.err();
  EXPECT_EQ(p.out(), Frame(kHandshake) + testsupport::ErrorReply("NativeProtocolError"));
  EXPECT_THAT(testsupport::Lines(p.err()), Contains(std::string(c.stderrLine))) << p.err();
  const std::string log = testsupport::ReadFile(s.launch.logFile());
  EXPECT_EQ(linesContaining(log, "Exiting with NativeProtocolError (code 13)"), 1u) << log;
  // The client sees the end of its input once the launcher is gone, and
  // nothing of the cut frame before it.
  ASSERT_TRUE(waitForFile(input));
  EXPECT_TRUE(testsupport::ReadFile(input) == Frame(kHandshake)) << testsupport::ReadFile(input).size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Fault, BrowserCutTest,
    ::testing::Values(
        BrowserCut{"InsideTheLength", frameHead(100).substr(0, 2),
                   "Error reading message, stopping early: message length: unexpected EOF after 2 of 4 bytes"},
        BrowserCut{"InsideASmallPayload", frameHead(100) + std::string(40, 'x'),
                   "Error reading message, stopping early: message payload: unexpected EOF after 40 of 100 bytes"},
        // Large enough to go through the launcher's holding pipe.
        BrowserCut{"InsideALargePayload", frameHead(1 << 20) + std::string(300 * 1024, 'x'),
                   "Error reading message, stopping early: message payload: unexpected EOF after 307200 of "
                   "1048576 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo
