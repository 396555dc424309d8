// The client binary check and download, in-process against the storage
// stand-in over real HTTPS (proxy tunnel, test CA), with a real cache folder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <climits>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/autoupdater/digestrecord.h"
#include "client/autoupdater/local.h"
#include "client/autoupdater/remote.h"
#include "client/buildsettings/buildsettings.h"
#include "client/helper/log/log.h"
#include "tests/support/logcapture.h"
#include "tests/support/storage.h"
#include "tests/support/support.h"

namespace kivo::autoupdater {
namespace {

namespace fs = std::filesystem;
using exitcodes::Code;
using testsupport::Storage;
using testsupport::StorageReply;
using testsupport::StorageRoute;
using ::testing::HasSubstr;

// Every log entry of the process, kept for the assertions.
testsupport::LogCapture& capturedLog() {
  static auto* captured = new testsupport::LogCapture;
  return *captured;
}

// Standard error of this process, redirected to a file while it lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& file) : file_(file) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  std::string Text() {
    restore();
    return testsupport::ReadFile(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string file_;
  int saved_ = -1;
};

std::string randomBytes(size_t n) {
  std::mt19937 gen(12345);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capturedLog().Clear();
    log::SetDestination(-1);  // the hook sees every entry; keep stderr for the product's own lines
    storage_.ApplyEnv();
    cache_ = tmp_ / "cache";
    binary_ = storage_.Folder() + "/client-binary";
    testsupport::WriteFile(binary_, randomBytes(300 * 1024), 0755);
    digest_ = testsupport::Sha256File(binary_);
    url_ = Storage::BinaryUrl(version_);
    path_ = Storage::BinaryPath(version_);
  }
  void TearDown() override { log::SetDestination(STDERR_FILENO); }

  std::string versionFolder() const { return cache_ + "/binary/" + version_; }
  std::string cachedPath() const { return versionFolder() + "/syncclient-" + digest_.substr(0, 10); }

  void serveHead(const std::vector<StorageReply>& head, const std::vector<StorageReply>& get = {}) {
    StorageRoute route;
    route.head = head;
    route.get = get;
    storage_.SetRoute(path_, route);
  }
  void serveGet(const std::vector<StorageReply>& get) { serveHead({StorageReply::Digest(digest_)}, get); }

  // The names in the version folder (temporary files would show up here).
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(versionFolder(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // What a verified binary leaves in its folder: itself and its digest record.
  std::vector<std::string> verifiedEntries() const {
    std::string name = fs::path(cachedPath()).filename().string();
    return {name, name + ".sha256"};
  }
  void placeCached(const std::string& content) {
    fs::create_directories(versionFolder());
    testsupport::WriteFile(cachedPath(), content, 0700);
  }

  // The launcher's number of attempts without its pauses, which only make
  // the tests slower.
  DownloadPolicy policy_{kDownloadPolicy.attempts, std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  size_t attempts() const { return static_cast<size_t>(policy_.attempts); }
  // The regular expression line once per attempt.
  std::string repeated(const std::string& line) const {
    return "(" + line + "){" + std::to_string(policy_.attempts) + "}";
  }

  testsupport::TempDir tmp_;
  Storage storage_;
  std::string version_ = "2.3.1";
  std::string cache_, binary_, digest_, url_, path_;
};

TEST_F(DownloadTest, CachedMatchingBinaryNeedsOneHeadAndNoGet) {
  serveGet({StorageReply::File(binary_)});
  placeCached(testsupport::ReadFile(binary_));

  auto r = checkBinary(version_, cache_, policy_);
  EXPECT_EQ(r.code, Code::Ok);
  EXPECT_EQ(r.path, cachedPath());
  EXPECT_EQ(storage_.Count("HEAD", path_), 1u);
  EXPECT_EQ(storage_.Count("GET", path_), 0u);
}

TEST_F(DownloadTest, UpperCaseDigestMatchesTheCachedBinary) {
  std::string upper = digest_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, digest_);
  serveHead({StorageReply::Digest(upper)}, {StorageReply::File(binary_)});
  placeCached(testsupport::ReadFile(binary_));

  auto r = checkBinary(version_, cache_, policy_);
  EXPECT_EQ(r.code, Code::Ok);
  EXPECT_EQ(r.path, cachedPath());
  EXPECT_EQ(storage_.Count("GET", path_), 0u);
}

TEST_F(DownloadTest, MissingBinaryIsDownloadedIntoTheVersionFolder) {
  if (buildsettings::envString != "prod-oss" || buildsettings::targetPlatform != "linux") {
    GTEST_SKIP() << "the address below is the one of the default linux build";
  }
  serveGet({StorageReply::File(binary_)});

  auto r = checkBinary(version_, cache_, policy_);
  ASSERT_EQ(r.code, Code::Ok);
  EXPECT_EQ(r.path, tmp_.path() + "/cache/binary/2.3.1/syncclient-" + digest_.substr(0, 10));
  EXPECT_EQ(testsupport::ReadFile(r.path), testsupport::ReadFile(binary_));
  auto requests = storage_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[1].method, "GET");
  for (auto& req : requests) {
    EXPECT_EQ(req.path, "/prod-oss/2.3.1/binary/linux-amd64/syncclient");
    EXPECT_EQ(req.host, "kivo-syncclient-binaries.storage.googleapis.com");
  }
  mode_t mask = ::umask(0);
  ::umask(mask);
  for (auto p : {cache_, cache_ + "/binary", versionFolder(), r.path}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u & ~mask) << p;
  }
  EXPECT_EQ(folderEntries(), verifiedEntries());
  // One connection, kept alive from the digest request to the download.
  EXPECT_NE(requests[0].connection, 0);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(capturedLog().Count(log::Level::Info, "Getting binary"), 1u);
  EXPECT_EQ(capturedLog().Count(log::Level::Info, "Downloaded: " + url_), 1u);
}

TEST_F(DownloadTest, WrongCachedFileIsReplaced) {
  serveGet({StorageReply::File(binary_)});
  placeCached("not the client");

  auto r = checkBinary(version_, cache_, policy_);
  EXPECT_EQ(r.code, Code::Ok);
  EXPECT_EQ(testsupport::ReadFile(cachedPath()), testsupport::ReadFile(binary_));
  EXPECT_EQ(storage_.Count("GET", path_), 1u);
  EXPECT_EQ(folderEntries().size(), 1u);
}

TEST_F(DownloadTest, WrongCachedFileStaysWhenNoDownloadMatches) {
  StorageReply wrong;
  wrong.body = "a different build";
  serveGet({wrong});
  placeCached("not the client");

  auto r = checkBinary(version_, cache_, policy_);
  EXPECT_EQ(r.code, Code::BinaryHashDoesNotMatch);
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(testsupport::ReadFile(cachedPath()), "not the client");
  EXPECT_EQ(storage_.Count("GET", path_), attempts());
  EXPECT_EQ(folderEntries().size(), 1u);
}

// The number of downloads is the policy's, not a fixed one.
TEST_F(DownloadTest, AsManyDownloadsAsThePolicyAllows) {
  serveGet({StorageReply::Status(500)});
  size_t before = 0;
  for (int n : {1, 2, kDownloadPolicy.attempts + 1}) {
    policy_.attempts = n;
    auto r = checkBinary(version_, cache_, policy_);
    EXPECT_EQ(r.code, Code::TemporaryDownloadError) << n;
    EXPECT_EQ(storage_.Count("GET", path_) - before, attempts()) << n;
    before = storage_.Count("GET", path_);
  }
}

TEST_F(DownloadTest, FirstDownloadFailsAndTheSecondSucceeds) {
  serveGet({StorageReply::Status(500), StorageReply::File(binary_)});

  auto r = checkBinary(version_, cache_, policy_);
  EXPECT_EQ(r.code, Code::Ok);
  EXPECT_EQ(testsupport::ReadFile(cachedPath()), testsupport::ReadFile(binary_));
  EXPECT_EQ(storage_.Count("GET", path_), 2u);
  EXPECT_EQ(folderEntries(), verifiedEntries());
  EXPECT_EQ(capturedLog().Count(log::Level::Error, "GET request on " + url_ + " returned 500"), 1u);
  EXPECT_EQ(capturedLog().Count(log::Level::Info, "Downloaded: " + url_), 1u);
}

TEST_F(DownloadTest, StorageUnreachableWithACachedBinary) {
  placeCached(testsupport::ReadFile(binary_));
  storage_.Stop();

  auto r = checkBinary(version_, cache_, policy_);
  EXPECT_EQ(r.code, Code::CannotDownloadBinary);
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(capturedLog().Count(log::Level::Error, "HEAD request failed on " + url_), 1u);
}

TEST_F(DownloadTest, VersionFolderThatCannotBeMade) {
  testsupport::WriteFile(cache_, "a file where the cache folder belongs");

  auto r = checkBinary(version_, cache_, policy_);
  EXPECT_EQ(r.code, Code::CannotOpenBinaryForWriting);
  EXPECT_EQ(capturedLog().Count(log::Level::Error, "Cannot create folder " + versionFolder()), 1u);
  EXPECT_TRUE(storage_.Requests().empty());
}

TEST_F(DownloadTest, VersionIsOnePercentEncodedPathSegment) {
  version_ = "1.0 beta+1~_-";
  path_ = Storage::BinaryPath(version_);
  serveGet({StorageReply::File(binary_)});

  auto r = checkBinary(version_, cache_, policy_);
  EXPECT_EQ(r.code, Code::Ok);
  // The folder is named by the text as received, the address by its
  // encoding.
  EXPECT_EQ(r.path, cache_ + "/binary/1.0 beta+1~_-/syncclient-" + digest_.substr(0, 10));
  auto requests = storage_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (auto& req : requests) EXPECT_THAT(req.path, HasSubstr("/1.0%20beta%2B1~_-/binary/"));
}

TEST(EscapePathSegment, KeepsUnreservedAndEncodesEveryOtherByte) {
  const std::pair<const char*, const char*> cases[] = {
      {"2.3.1", "2.3.1"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"1.0 beta", "1.0%20beta"},
      {"a/b", "a%2Fb"},
      {"100%", "100%25"},
      {"1+2:3?#", "1%2B2%3A3%3F%23"},
      {"ü", "%C3%BC"},
      {"", ""},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(escapePathSegment(in), want) << in;
}

// The digest request decides alone: no download follows any of these.
struct HeadCase {
  const char* name;
  std::vector<StorageReply> head;
  Code want;
  const char* logged;  // with %s for the address
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class HeadFailureTest : public DownloadTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(HeadFailureTest, EndsWithoutDownload) {
  serveHead(GetParam().head, {StorageReply::File(binary_)});

  auto r = checkBinary(version_, cache_, policy_);
  EXPECT_EQ(r.code, GetParam().want);
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(storage_.Count("GET", path_), 0u);
  std::string logged = GetParam().logged;
  logged.replace(logged.find("%s"), 2, url_);
  EXPECT_EQ(capturedLog().Count(log::Level::Error, logged), 1u) << logged;
}

StorageReply twoDigests() {
  StorageReply r = StorageReply::Digest(std::string(64, 'a'));
  r.headers.push_back({"x-goog-meta-hash-sha256", std::string(64, 'a')});
  return r;
}

StorageReply headWithStatus(int status, const std::string& digest = std::string(64, 'a')) {
  StorageReply r = StorageReply::Digest(digest);
  r.status = status;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Download, HeadFailureTest,
    ::testing::Values(HeadCase{"Status503", {headWithStatus(503)}, Code::TemporaryDownloadError,
                               "HEAD request on %s returned 503"},
                      HeadCase{"Status404", {headWithStatus(404)}, Code::BinaryNotAvailable,
                               "HEAD request on %s returned 404"},
                      HeadCase{"Status403", {headWithStatus(403)}, Code::BinaryNotAvailable,
                               "HEAD request on %s returned 403"},
                      HeadCase{"Status204", {headWithStatus(204)}, Code::CannotDownloadBinary,
                               "HEAD request on %s returned 204"},
                      HeadCase{"NoDigest", {StorageReply::Status(200)}, Code::MissingBinaryHash,
                               "Hash header missing on %s"},
                      HeadCase{"TwoDigests", {twoDigests()}, Code::MissingBinaryHash, "Hash header missing on %s"},
                      HeadCase{"DigestThatLeavesTheFolder", {StorageReply::Digest("../../../../evil-0123456789")},
                               Code::MissingBinaryHash, "Hash header unusable on %s: \"../../../../evil-0123456789\""},
                      HeadCase{"EmptyDigest", {StorageReply::Digest("")}, Code::MissingBinaryHash,
                               "Hash header empty on %s"},
                      HeadCase{"ConnectionDropped", {[] {
                                 StorageReply r;
                                 r.drop = true;
                                 return r;
                               }()},
                               Code::CannotDownloadBinary, "HEAD request failed on %s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, DigestShorterThanTenCharacters) {
  serveHead({StorageReply::Digest("ABC123")}, {StorageReply::File(binary_)});
  auto r = checkBinary(version_, cache_, policy_);
  EXPECT_EQ(r.code, Code::MissingBinaryHash);
  EXPECT_EQ(storage_.Count("GET", path_), 0u);
  EXPECT_EQ(capturedLog().Count(log::Level::Error, "Hash header too short on " + url_ + ": \"abc123\""), 1u);
}

TEST_F(DownloadTest, RedirectedDigestRequestReportsTheFinalAddress) {
  std::string elsewhere = "/moved/syncclient";
  serveHead({StorageReply::Redirect(elsewhere)});
  StorageRoute moved;
  moved.head = {StorageReply::Status(404)};
  storage_.SetRoute(elsewhere, moved);

  auto r = checkBinary(version_, cache_, policy_);
  EXPECT_EQ(r.code, Code::BinaryNotAvailable);
  EXPECT_EQ(capturedLog().Count(log::Level::Error,
                                "HEAD request on https://" + Storage::Host() + elsewhere + " returned 404"),
            1);
}

// Every attempt fails the same way: one download per attempt, the last
// one's code, no temporary file left behind and nothing at the binary path.
struct GetCase {
  const char* name;
  StorageReply get;
  Code want;
  // GET requests the storage sees beyond one per attempt.
  size_t extraGets = 0;
};

void PrintTo(const GetCase& c, std::ostream* os) { *os << c.name; }

class GetFailureTest : public DownloadTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetFailureTest, EveryAttemptThenTheLastCode) {
  serveGet({GetParam().get});

  auto r = checkBinary(version_, cache_, policy_);
  EXPECT_EQ(r.code, GetParam().want);
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(storage_.Count("HEAD", path_), 1u);
  EXPECT_EQ(storage_.Count("GET", path_), attempts() + GetParam().extraGets);
  EXPECT_TRUE(folderEntries().empty()) << ::testing::PrintToString(folderEntries());
}

StorageReply wrongBody() {
  StorageReply r;
  r.body = "some other file";
  return r;
}

// The start of a file and then the end of the connection, long before the
// declared length.
StorageReply truncatedBody() {
  StorageReply r;
  r.body = std::string(50 * 1024, 'x');
  r.contentLength = 10 * 1024 * 1024;
  return r;
}

StorageReply dropped() {
  StorageReply r;
  r.drop = true;
  return r;
}

INSTANTIATE_TEST_SUITE_P(Download, GetFailureTest,
                         ::testing::Values(GetCase{"Status500", StorageReply::Status(500), Code::TemporaryDownloadError},
                                           GetCase{"Status404", StorageReply::Status(404), Code::BinaryNotAvailable},
                                           GetCase{"Status204", StorageReply::Status(204), Code::CannotDownloadBinary},
                                           GetCase{"NeverMatching", wrongBody(), Code::BinaryHashDoesNotMatch},
                                           // The first GET goes on the digest request's kept
                                           // connection; libcurl takes a close there for a
                                           // connection the server let go meanwhile and asks
                                           // once more on a new one.
                                           GetCase{"ConnectionDropped", dropped(), Code::CannotDownloadBinary, 1},
                                           GetCase{"Truncated", truncatedBody(),
                                                   Code::CannotWriteBinary}),
                         [](const auto& info) { return std::string(info.param.name); });

// More body than the digest request announced is cut off, whether the GET
// declares its length or lets the connection's end say it: every attempt
// fails, nothing is left behind.
TEST_F(DownloadTest, BodyLongerThanAnnouncedIsCutOff) {
  StorageReply announced = StorageReply::Digest(digest_);
  announced.contentLength = 1284;
  StorageReply undeclared = StorageReply::File(binary_);
  undeclared.undeclaredLength = true;
  const std::pair<StorageReply, std::string> cases[] = {
      {StorageReply::File(binary_), "body of 307200 bytes exceeds the 1284 bytes the digest request announced"},
      {undeclared, "body exceeds the 1284 bytes the digest request announced"},
  };
  for (auto& [get, error] : cases) {
    capturedLog().Clear();
    storage_.ClearRoutes();
    serveHead({announced}, {get});
    const size_t gets = storage_.Count("GET", path_);
    auto r = checkBinary(version_, cache_, policy_);
    EXPECT_EQ(r.code, Code::CannotDownloadBinary) << error;
    EXPECT_EQ(storage_.Count("GET", path_) - gets, attempts()) << error;
    EXPECT_TRUE(folderEntries().empty()) << ::testing::PrintToString(folderEntries());
    int failures = 0;
    for (auto& e : capturedLog().Entries()) {
      failures += e.message == "GET request failed on " + url_ && e.ErrorField() && e.ErrorField()->Message() == error;
    }
    EXPECT_EQ(failures, policy_.attempts) << error;
  }
}

// The announced length is a bound, not a demand: the binary of exactly that
// length, and one from a storage that announces none, are taken.
TEST_F(DownloadTest, BodyWithinTheAnnouncedLengthIsTaken) {
  for (bool announce : {true, false}) {
    fs::remove_all(cache_);
    StorageReply head = StorageReply::Digest(digest_);
    if (announce) head.contentLength = static_cast<long long>(fs::file_size(binary_));
    serveHead({head}, {StorageReply::File(binary_)});
    auto r = checkBinary(version_, cache_, policy_);
    EXPECT_EQ(r.code, Code::Ok) << announce;
    EXPECT_EQ(r.path, cachedPath()) << announce;
  }
}

TEST_F(DownloadTest, TruncatedDownloadWritesTheFailureToStderr) {
  serveGet({truncatedBody(), StorageReply::File(binary_)});

  CapturedStderr err(tmp_ / "stderr");
  auto r = checkBinary(version_, cache_, policy_);
  std::string text = err.Text();
  EXPECT_EQ(r.code, Code::Ok);
  // One line for the first attempt, naming the temporary file.
  EXPECT_THAT(text, ::testing::MatchesRegex("Cannot write " + versionFolder() + "/syncclient-" +
                                            digest_.substr(0, 10) + "[0-9a-f-]{36}: [^\n]+\n"));
}

TEST_F(DownloadTest, TemporaryFileThatCannotBeWritten) {
  serveGet({StorageReply::File(binary_)});
  fs::create_directories(versionFolder());
  // Larger files than this cannot be written by this process: write() fails
  // with EFBIG instead of raising SIGXFSZ.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore = {}, oldAction;
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &oldAction);
  struct rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  CapturedStderr err(tmp_ / "stderr");
  auto r = checkBinary(version_, cache_, policy_);
  std::string text = err.Text();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &oldAction, nullptr);

  EXPECT_EQ(r.code, Code::CannotWriteBinary);
  EXPECT_TRUE(folderEntries().empty());
  std::string prefix = versionFolder() + "/syncclient-" + digest_.substr(0, 10);
  std::string line = "Cannot write " + prefix + "[0-9a-f-]{36}: write: File too large\n";
  EXPECT_THAT(text, ::testing::MatchesRegex(repeated(line)));
  int logged = 0;
  for (auto& e : capturedLog().Entries()) {
    logged += e.level == log::Level::Error && e.message.rfind("Cannot write binary " + prefix, 0) == 0;
  }
  EXPECT_EQ(logged, policy_.attempts);
}

TEST_F(DownloadTest, TemporaryFileThatCannotBeCreated) {
  serveGet({StorageReply::File(binary_)});
  // A cache folder so deep that the binary's path still fits the system's
  // path limit but the binary's path with the temporary suffix does not.
  std::string folder = tmp_.path();
  size_t targetLength = PATH_MAX - 1 - std::string("/binary/2.3.1/syncclient-0123456789").size() - 10;
  while (folder.size() < targetLength) {
    size_t n = std::max<size_t>(2, std::min<size_t>(200, targetLength - folder.size()));
    folder += "/" + std::string(n - 1, 'd');
  }
  cache_ = folder;
  ASSERT_LT(cachedPath().size(), static_cast<size_t>(PATH_MAX));
  ASSERT_GE(cachedPath().size() + 36, static_cast<size_t>(PATH_MAX));

  CapturedStderr err(tmp_ / "stderr");
  auto r = checkBinary(version_, cache_, policy_);
  std::string text = err.Text();

  EXPECT_EQ(r.code, Code::CannotOpenBinaryForWriting);
  EXPECT_EQ(storage_.Count("GET", path_), attempts());
  std::string line = "Cannot open " + cachedPath() + "[0-9a-f-]{36}\n";
  EXPECT_THAT(text, ::testing::MatchesRegex(repeated(line)));
}

TEST_F(DownloadTest, FolderAtTheBinaryPathIsReplaced) {
  serveGet({StorageReply::File(binary_)});
  // A folder with something in it where the binary belongs would fail the
  // rename of every verified download: it goes, and the download takes its
  // place.
  fs::create_directories(cachedPath() + "/inside");

  auto r = checkBinary(version_, cache_, policy_);
  EXPECT_EQ(r.code, Code::Ok);
  EXPECT_EQ(r.path, cachedPath());
  EXPECT_EQ(storage_.Count("GET", path_), 1u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cachedPath())));
  EXPECT_EQ(testsupport::Sha256File(cachedPath()), digest_);
  EXPECT_EQ(capturedLog().Count(log::Level::Warning, "Removing " + cachedPath() + ": not a regular file"), 1u);
}

TEST(GetLocalHash, DigestsAndFailures) {
  testsupport::TempDir dir;
  capturedLog().Clear();
  log::SetDestination(-1);
  testsupport::WriteFile(dir / "abc", "abc");
  auto r = getLocalHash(dir / "abc");
  EXPECT_EQ(r.code, Code::Ok);
  EXPECT_EQ(r.hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  r = getLocalHash(dir / "missing");
  EXPECT_EQ(r.code, Code::BinaryNotAvailable);
  EXPECT_TRUE(capturedLog().Entries().empty());

  // A socket exists but cannot be opened, not even by root.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string sock = dir / "sock";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  r = getLocalHash(sock);
  ::close(s);
  EXPECT_EQ(r.code, Code::CannotOpenBinaryForReading);
  EXPECT_EQ(capturedLog().Count(log::Level::Warning, "Cannot open file " + sock), 1u);
  log::SetDestination(STDERR_FILENO);
}

TEST(GetBinaryDownloadPath, AppendsAFreshVersion4Uuid) {
  std::string a = getBinaryDownloadPath("/c/syncclient-0123456789");
  std::string b = getBinaryDownloadPath("/c/syncclient-0123456789");
  EXPECT_NE(a, b);
  for (auto& p : {a, b}) {
    EXPECT_THAT(p, ::testing::MatchesRegex(
                       "/c/syncclient-0123456789[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  }
}

TEST_F(DownloadTest, TwoLaunchersFetchingTheSameVersionBothSucceed) {
  // Each download pauses half way, so the two overlap.
  StorageReply slow = StorageReply::File(binary_);
  slow.stallAfterBytes = 100 * 1024;
  slow.stallSeconds = 1;
  serveGet({slow});

  CheckBinaryResult results[2];
  std::thread first([&] { results[0] = checkBinary(version_, cache_, policy_); });
  std::thread second([&] { results[1] = checkBinary(version_, cache_, policy_); });
  first.join();
  second.join();
  for (auto& r : results) {
    EXPECT_EQ(r.code, Code::Ok);
    EXPECT_EQ(r.path, cachedPath());
  }
  EXPECT_EQ(testsupport::ReadFile(cachedPath()), testsupport::ReadFile(binary_));
  EXPECT_EQ(folderEntries(), verifiedEntries());
}

// A storage that takes the digest request and then says nothing at all. The
// launcher gives up after its stall limit (half a minute), not never.
TEST_F(DownloadTest, SilentStorageEndsTheDigestRequest) {
  StorageReply silent = StorageReply::Digest(digest_);
  silent.stallBeforeHeaders = 600;
  serveHead({silent}, {StorageReply::File(binary_)});

  auto r = checkBinary(version_, cache_, policy_);
  EXPECT_EQ(r.code, Code::CannotDownloadBinary);
  EXPECT_EQ(capturedLog().Count(log::Level::Error, "HEAD request failed on " + url_), 1u);
}

}  // namespace
}  // namespace kivo::autoupdater

namespace kivo::autoupdater {
namespace {

// Which files of a folder were opened for reading, as inotify sees it from
// outside the code under test.
class ReadWatch {
 public:
  explicit ReadWatch(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_ACCESS | IN_CLOSE_NOWRITE);
  }
  ~ReadWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Names that were read from or opened read-only since the last call.
  std::vector<std::string> Read() {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0) names.emplace_back(ev->name);
        p += sizeof(inotify_event) + ev->len;
      }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }

 private:
  int fd_;
};

std::vector<std::string> withoutRecords(std::vector<std::string> names) {
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) { return n.size() > 7 && n.substr(n.size() - 7) == ".sha256"; }),
              names.end());
  return names;
}

// The download is hashed as it is written: neither the temporary file nor
// the binary is read back. The next start finds the record and does not
// open the binary; once the binary is touched it is hashed again.
TEST_F(DownloadTest, VerifiedDownloadAndCachedStartsDoNotReadTheBinary) {
  serveGet({StorageReply::File(binary_)});
  fs::create_directories(versionFolder());
  fs::permissions(versionFolder(), fs::perms::owner_all, fs::perm_options::replace);
  ReadWatch watch(versionFolder());
  ASSERT_TRUE(watch.ok());

  auto r = checkBinary(version_, cache_, policy_);
  ASSERT_EQ(r.code, Code::Ok);
  EXPECT_EQ(folderEntries(), verifiedEntries());
  EXPECT_EQ(withoutRecords(watch.Read()), std::vector<std::string>{});

  r = checkBinary(version_, cache_, policy_);
  ASSERT_EQ(r.code, Code::Ok);
  EXPECT_EQ(withoutRecords(watch.Read()), std::vector<std::string>{});

  // A new modification time is a changed file: read once, recorded anew.
  fs::last_write_time(cachedPath(), fs::last_write_time(cachedPath()) - std::chrono::hours(1));
  r = checkBinary(version_, cache_, policy_);
  ASSERT_EQ(r.code, Code::Ok);
  EXPECT_EQ(withoutRecords(watch.Read()), std::vector<std::string>{fs::path(cachedPath()).filename().string()});
  r = checkBinary(version_, cache_, policy_);
  ASSERT_EQ(r.code, Code::Ok);
  EXPECT_EQ(withoutRecords(watch.Read()), std::vector<std::string>{});
  EXPECT_EQ(storage_.Count("GET", path_), 1u);
  EXPECT_EQ(storage_.Count("HEAD", path_), 4u);
}

// A record vouches for the file only in exactly the state it names. Each case
// puts a file that is NOT the client at the binary path with a record that
// claims the storage's digest: trusted, no download follows and the file
// stays; ignored, the file is hashed, found wrong and replaced by a download.
TEST_F(DownloadTest, DigestRecordIsUsedOnlyForTheExactFileItNames) {
  struct Case {
    const char* name;
    std::function<void(FileStamp&)> stamp;  // changes the stamp recorded
    std::function<void(const std::string& recordPath)> after;  // changes the record or the folder
    bool trusted;
  };
  auto rewrite = [](const std::function<std::string(std::string)>& f) {
    return [f](const std::string& p) { testsupport::WriteFile(p, f(testsupport::ReadFile(p)), 0600); };
  };
  const Case cases[] = {
      {"exact", nullptr, nullptr, true},
      {"device", [](FileStamp& s) { s.device += 1; }, nullptr, false},
      {"inode", [](FileStamp& s) { s.inode += 1; }, nullptr, false},
      {"size", [](FileStamp& s) { s.size += 1; }, nullptr, false},
      {"mtime ns", [](FileStamp& s) { s.modified.tv_nsec = (s.modified.tv_nsec + 1) % 1000000000; }, nullptr, false},
      {"ctime s", [](FileStamp& s) { s.changed.tv_sec -= 1; }, nullptr, false},
      {"missing", nullptr, [](const std::string& p) { fs::remove(p); }, false},
      {"cut short", nullptr, rewrite([](std::string t) { return t.substr(0, t.size() - 2) + "\n"; }), false},
      {"no line end", nullptr, rewrite([](std::string t) { return t.substr(0, t.size() - 1); }), false},
      {"trailing text", nullptr, rewrite([](std::string t) { return t + "x"; }), false},
      {"upper case", nullptr, rewrite([](std::string t) {
         for (size_t i = t.size() - 65; i < t.size(); ++i) t[i] = static_cast<char>(std::toupper(t[i]));
         return t;
       }),
       false},
      {"a link", nullptr,
       [](const std::string& p) {
         fs::rename(p, p + "-target");
         fs::create_symlink(p + "-target", p);
       },
       false},
      {"folder open to the group", nullptr,
       [](const std::string& p) { fs::permissions(fs::path(p).parent_path(), fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add); },
       false},
  };
  serveGet({StorageReply::File(binary_)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_);
    fs::create_directories(versionFolder());
    fs::permissions(versionFolder(), fs::perms::owner_all, fs::perm_options::replace);
    // Same length as the client, other bytes.
    testsupport::WriteFile(cachedPath(), std::string(fs::file_size(binary_), 'x'), 0700);
    struct stat st;
    ASSERT_EQ(::lstat(cachedPath().c_str(), &st), 0);
    FileStamp stamp = FileStamp::Of(st);
    if (c.stamp) c.stamp(stamp);
    writeDigestRecord(cachedPath(), stamp, digest_);
    ASSERT_TRUE(fs::exists(digestRecordPath(cachedPath())));
    if (c.after) c.after(digestRecordPath(cachedPath()));
    const size_t gets = storage_.Count("GET", path_);

    auto r = checkBinary(version_, cache_, policy_);
    ASSERT_EQ(r.code, Code::Ok);
    EXPECT_EQ(storage_.Count("GET", path_) - gets, c.trusted ? 0u : 1u);
    EXPECT_EQ(testsupport::Sha256File(cachedPath()) == digest_, !c.trusted);
  }
}

// Replacing the binary removes its record first; where no record may be
// written (a folder others can read) none is left behind.
TEST_F(DownloadTest, DigestRecordGoesWithTheBinaryItNames) {
  serveGet({StorageReply::File(binary_)});
  fs::create_directories(versionFolder());
  fs::permissions(versionFolder(), fs::perms::owner_all, fs::perm_options::replace);
  testsupport::WriteFile(cachedPath(), "not the client", 0700);
  struct stat st;
  ASSERT_EQ(::lstat(cachedPath().c_str(), &st), 0);
  writeDigestRecord(cachedPath(), FileStamp::Of(st), std::string(64, '0'));
  ASSERT_TRUE(fs::exists(digestRecordPath(cachedPath())));
  fs::permissions(versionFolder(), fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);

  auto r = checkBinary(version_, cache_, policy_);
  ASSERT_EQ(r.code, Code::Ok);
  EXPECT_EQ(testsupport::Sha256File(cachedPath()), digest_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(digestRecordPath(cachedPath()))));

  // A folder at the binary path is removed with its record, and the download
  // in its place gets a record of its own.
  fs::permissions(versionFolder(), fs::perms::owner_all, fs::perm_options::replace);
  fs::remove(cachedPath());
  fs::create_directories(cachedPath() + "/inside");
  testsupport::WriteFile(digestRecordPath(cachedPath()), "stale", 0600);
  r = checkBinary(version_, cache_, policy_);
  ASSERT_EQ(r.code, Code::Ok);
  ASSERT_EQ(::lstat(cachedPath().c_str(), &st), 0);
  EXPECT_EQ(readDigestRecord(cachedPath(), FileStamp::Of(st)), digest_);
}

}  // namespace
}  // namespace kivo::autoupdater
