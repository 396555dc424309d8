// The cache after launches: versions and builds no launch used for the
// policy's time leave it once the client runs, only names the launcher
// itself makes, never through a link, never what another launcher holds;
// eight launchers at once included. Seen through the built RYX launched as
// the browser launches it, against the storage stand-in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/common/fd.h"
#include "client/common/path.h"
#include "tests/support/launcher.h"
#include "tests/support/storage.h"
#include "tests/support/support.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testsupport::Frame;
using testsupport::Launch;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::Storage;
using testsupport::StorageReply;
using testsupport::StorageRoute;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::string kSampleClient = KIVO_BINARY_DIR "/tests/harness/sampleclient";
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string handshake(const std::string& version) {
  return R"({"command":"version","expected":")" + version + R"(","id":1})";
}

// Sets the modification time `days` ago, on a link itself when it is one.
void age(const std::string& p, int days) {
  const time_t when = ::time(nullptr) - static_cast<time_t>(days) * 24 * 3600;
  struct timespec ts[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

time_t mtime(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mtime;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The log as soon as it holds `part`, within a generous limit.
std::string waitForLog(const Launch& launch, const std::string& part) {
  std::string log;
  for (int i = 0; i < 1200; ++i) {
    log = exists(launch.logFile()) ? ReadFile(launch.logFile()) : "";
    if (log.find(part) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return log;
}

std::string removedLine(const std::string& p) { return "msg=\"Cache pruning: removed " + p; }

struct Item {
  std::string path;  // below the binary folder
  std::string content;  // a file with this content; "/" a folder; "->x" a link to x
  int days;
  bool removed;
};

// One launch of 2.3.1 over a cache holding every kind of entry.
TEST(CachePrune, OneLaunchRemovesOnlyWhatThePolicyLets) {
  Storage storage;
  const std::string digest = storage.ServeBinary("2.3.1", kSampleClient);
  Launch launch;
  launch.addEnv(storage.Env());
  const std::string bin = launch.cacheFolder() + "/binary";
  TempDir outside;
  WriteFile(outside / "syncclient-eeeeeeeeee", "outside");
  age(outside / "syncclient-eeeeeeeeee", 40);

  // Contents first, then the folders' own times.
  const std::vector<Item> items = {
      {"2.3.1/syncclient-aaaaaaaaaa", std::string(30, 'a'), 40, true},   // another build, unused
      {"2.3.1/syncclient-aaaaaaaaaa.sha256", "rrrrr", 40, true},         // and its digest record
      {"2.3.1/syncclient-bbbbbbbbbb", "b", 10, false},                   // another build, used lately
      {"2.3.1/syncclient-cccccccccc" + kUuid, "c", 40, false},           // a download's own business
      {"2.3.1/notes", "n", 40, false},                                   // not a name of ours
      {"2.3.1/syncclient-notes.docx", "n", 40, false},                   // ours only at first sight
      {"2.3.1/syncclient-0123456789-my-own-copy-keep-it-please-thanks-x", "k", 40, false},
      {"2.3.1/syncclient-ABCDEF0123", "u", 40, false},                   // no digest we write
      {"2.3.1/syncclient-dddddddddd", "->" + (outside / "syncclient-eeeeeeeeee"), 40, false},
      {"3.0.0/syncclient-0000000000", "x", 1, false},
      {"3.0.0", "/", 1, false},  // one of the three most recent
      {"3.0.1/syncclient-0000000000", "x", 35, false},
      {"3.0.1", "/", 35, false},  // one of the three most recent
      {"1.0.0/syncclient-1111111111", std::string(100, '1'), 40, true},
      {"1.0.0/syncclient-1111111111" + kUuid, std::string(50, 't'), 40, true},  // a stale download
      {"1.0.0/syncclient-1111111111.sha256", "rrrrr", 40, true},
      {"1.0.0", "/", 40, true},
      {"1.0.1", "/", 50, true},  // empty
      {"1.0.2/syncclient-2222222222", "2", 60, false},
      {"1.0.2/readme.txt", "r", 60, false},
      {"1.0.2", "/", 60, false},  // holds a name not ours
      {"1.0.3/syncclient-3333333333", "3", 45, false},
      {"1.0.3/syncclient-3333333333" + kUuid, "3", 0, false},
      {"1.0.3", "/", 45, false},  // a download may be running
      {"1.0.4/syncclient-4444444444", "4", 70, false},
      {"1.0.4", "/", 70, false},  // held by a launcher (below)
      {"1.0.6/syncclient-6666666666", "6", 40, false},
      {"1.0.6/syncclient-6666666666-my-own-copy-keep-it-please-thanks-x", "6", 40, false},
      {"1.0.6", "/", 40, false},  // holds a name that only looks like a download's
      {"1.0.5/sub", "/", 40, false},
      {"1.0.5", "/", 41, false},  // holds a folder
      {"linked", "->" + outside.path(), 40, false},
      {"stray", "s", 40, false},
  };
  for (const Item& it : items) {
    const std::string p = bin + "/" + it.path;
    fs::create_directories(path::Dir(p));
    if (it.content == "/") {
      fs::create_directories(p);
    } else if (it.content.rfind("->", 0) == 0) {
      ASSERT_EQ(::symlink(it.content.substr(2).c_str(), p.c_str()), 0);
    } else {
      WriteFile(p, it.content);
    }
  }
  for (const Item& it : items) age(bin + "/" + it.path, it.days);
  UniqueFd held(::open((bin + "/1.0.4").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_SH), 0);
  age(bin + "/2.3.1", 40);

  Process p(launch.options());
  ASSERT_TRUE(p.Write(Frame(handshake("2.3.1"))));
  // The reply comes before the end of input: a browser that has gone does not
  // read what is still on its way.
  EXPECT_EQ(p.ReadStdout(4 + handshake("2.3.1").size()), Frame(handshake("2.3.1"))) << p.err();
  const std::string log = waitForLog(launch, "bytes freed");
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0) << p.err();

  for (const Item& it : items) {
    SCOPED_TRACE(it.path);
    EXPECT_EQ(exists(bin + "/" + it.path), !it.removed);
    EXPECT_EQ(count(log, removedLine(bin + "/" + it.path) + (it.content == "/" ? "\"" : " (")), it.removed ? 1u : 0u)
        << log;
  }
  EXPECT_EQ(ReadFile(outside / "syncclient-eeeeeeeeee"), "outside");
  EXPECT_NE(log.find("msg=\"Cache pruning: 7 removed, 190 bytes freed\""), std::string::npos) << log;
  EXPECT_EQ(count(log, "level=warning"), 0u) << log;
  // The launch marked what it started as used.
  const std::string started = bin + "/2.3.1/syncclient-" + digest.substr(0, 10);
  EXPECT_GT(mtime(started), ::time(nullptr) - 3600);
  EXPECT_GT(mtime(bin + "/2.3.1"), ::time(nullptr) - 3600);
}

// Four launchers start a cached version and prune while four others still
// wait for the storage's digest of a version whose folder looks long unused:
// that folder is held, so every launch succeeds, and what is free to go goes
// exactly once.
TEST(CachePrune, EightLaunchersAtOnce) {
  Storage storage;
  const std::string digest = storage.ServeBinary("2.3.1", kSampleClient);
  const std::string digestB = storage.ServeBinary("2.3.0", kSampleClient);
  StorageRoute slow;
  StorageReply head = StorageReply::Digest(digestB);
  head.stallBeforeHeaders = 3;
  slow.head = {head};
  slow.get = {StorageReply::File(kSampleClient)};
  storage.SetRoute(Storage::BinaryPath("2.3.0"), slow);

  Launch launch;
  launch.addEnv(storage.Env());
  const std::string bin = launch.cacheFolder() + "/binary";
  const std::string cached = bin + "/2.3.1/syncclient-" + digest.substr(0, 10);
  fs::create_directories(bin + "/2.3.1");
  fs::copy_file(kSampleClient, cached);
  ::chmod(cached.c_str(), 0700);
  for (const std::string v : {"3.0.0", "3.0.1", "3.0.2"}) {
    fs::create_directories(bin + "/" + v);
    age(bin + "/" + v, 1);
  }
  fs::create_directories(bin + "/1.0.0");
  WriteFile(bin + "/1.0.0/syncclient-1111111111", "old");
  age(bin + "/1.0.0/syncclient-1111111111", 40);
  for (const std::string v : {"1.0.0", "2.3.0", "2.3.1"}) {
    fs::create_directories(bin + "/" + v);
    age(bin + "/" + v, 40);
  }

  std::vector<std::pair<std::string, std::unique_ptr<Process>>> launchers;
  for (int i = 0; i < 8; ++i) {
    launchers.emplace_back(i % 2 ? "2.3.0" : "2.3.1", std::make_unique<Process>(launch.options()));
  }
  for (auto& [v, p] : launchers) ASSERT_TRUE(p->Write(Frame(handshake(v))));
  for (auto& [v, p] : launchers) EXPECT_EQ(p->ReadStdout(4 + handshake(v).size()), Frame(handshake(v))) << p->err();
  const std::string log = waitForLog(launch, removedLine(bin + "/1.0.0\""));
  for (auto& [v, p] : launchers) {
    p->CloseStdin();
    EXPECT_EQ(p->Wait(), 0) << p->err();
  }

  EXPECT_FALSE(exists(bin + "/1.0.0"));
  EXPECT_EQ(count(log, removedLine(bin + "/1.0.0\"")), 1u) << log;
  EXPECT_EQ(count(log, removedLine(bin + "/1.0.0/syncclient-1111111111 (")), 1u) << log;
  EXPECT_TRUE(exists(bin + "/2.3.0/syncclient-" + digestB.substr(0, 10)));
  EXPECT_EQ(count(log, removedLine(bin + "/2.3.0")), 0u) << log;
  for (const std::string v : {"3.0.0", "3.0.1", "3.0.2"}) EXPECT_TRUE(exists(bin + "/" + v)) << v;
  EXPECT_EQ(count(log, "Exiting with"), 0u) << log;
  EXPECT_EQ(count(log, "level=warning"), 0u) << log;
}

// Something holding the version folder exclusively (a pruner is done in a
// moment; this one never lets go) delays the launch a bounded time, not
// for ever.
TEST(CachePrune, VersionFolderHeldByAnotherProcessForGood) {
  Storage storage;
  storage.ServeBinary("2.3.1", kSampleClient);
  Launch launch;
  launch.addEnv(storage.Env());
  const std::string folder = launch.cacheFolder() + "/binary/2.3.1";
  fs::create_directories(folder);
  const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  Process p(launch.options());
  ASSERT_TRUE(p.Write(Frame(handshake("2.3.1"))));
  EXPECT_EQ(p.ReadStdout(4 + handshake("2.3.1").size(), std::chrono::seconds(60)), Frame(handshake("2.3.1")))
      << p.err();
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0) << p.err();
  ::close(held);
  const std::string log = ReadFile(launch.logFile());
  EXPECT_EQ(count(log, "held by another process for more than 5 s; going on without holding it"), 1u) << log;
}

}  // namespace
}  // namespace kivo
