/*
 * Tests the log helper: the plain and coloured line formats, level parsing, the choice of old log
 * files to prune, and what InitLogger does with the log file and its folder. The format and
 * retention tests call pure functions with a fixed time and the time zone forced to UTC, so every
 * expected line is an exact string. The file tests run InitLogger in a forked child, because it
 * may exit and it swaps the process-wide destination. The parent then checks the child's exit
 * status, the file's content and mode, and what lies around it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/helper/log/log.h"

using namespace kivo;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Every entry gets the same instant, 1700000000 seconds after the epoch, which UTC formatting
// turns into the 2023-11-14T22:13:20Z seen in the expected lines.
log::Entry entryAt(log::Level level, std::string msg, std::vector<log::Field> fields = {}) {
  log::Entry e;
  e.level = level;
  e.time = system_clock::from_time_t(1700000000);
  e.message = std::move(msg);
  e.fields = std::move(fields);
  return e;
}

log::Field textField(std::string k, std::string v) {
  log::Field f;
  f.key = std::move(k);
  f.text = std::move(v);
  return f;
}

// Sets TZ to UTC for its scope so formatted times do not depend on the host's zone; the destructor
// unsets TZ rather than restoring any earlier value.
struct TzUtc {
  TzUtc() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~TzUtc() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, which the
// checks below then fail on.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The cases pin the plain format: a message with a space is quoted, an empty message drops msg
// entirely, and fields are sorted by key (error before zeta). Quotes and newlines are escaped, and
// a field named msg is renamed fields.msg so it cannot clash.
TEST(LogFormat, PlainLines) {
  TzUtc utc;
  struct Case {
    log::Entry e;
    std::string want;
  } cases[] = {
      {entryAt(log::Level::Info, "Downloaded"), "time=\"2023-11-14T22:13:20Z\" level=info msg=Downloaded\n"},
      {entryAt(log::Level::Warning, "two words"), "time=\"2023-11-14T22:13:20Z\" level=warning msg=\"two words\"\n"},
      {entryAt(log::Level::Debug, ""), "time=\"2023-11-14T22:13:20Z\" level=debug\n"},
      {entryAt(log::Level::Error, "x", {textField("error", "")}),
       "time=\"2023-11-14T22:13:20Z\" level=error msg=x error=\n"},
      {entryAt(log::Level::Error, "a/b-c.d_e@f^g+h", {textField("zeta", "1"), textField("error", "bad \"x\"\n")}),
       "time=\"2023-11-14T22:13:20Z\" level=error msg=a/b-c.d_e@f^g+h error=\"bad \\\"x\\\"\\n\" zeta=1\n"},
      {entryAt(log::Level::Info, "m", {textField("msg", "clash")}),
       "time=\"2023-11-14T22:13:20Z\" level=info msg=m fields.msg=clash\n"},
  };
  for (auto& c : cases) EXPECT_EQ(log::FormatPlain(c.e), c.want);
}

TEST(LogFormat, ColouredLine) {
  // The level is cut to four letters in colour, the elapsed seconds are padded to four digits
  // ([0007]) and the message's trailing newline is dropped. The message is then padded to 44
  // columns ("hello" plus 39 spaces) before two spaces and the fields.
  auto line = log::FormatColoured(entryAt(log::Level::Warning, "hello\n", {textField("error", "boom")}), 7);
  EXPECT_EQ(line, "\x1b[33mWARN\x1b[0m[0007] hello" + std::string(39, ' ') + "  \x1b[33merror\x1b[0m=boom\n");
  // Wider counts are not cut: the first 20 characters are the 5-byte colour code, DEBU, the 4-byte
  // reset and the 7 characters of [12345].
  EXPECT_EQ(log::FormatColoured(entryAt(log::Level::Debug, "d"), 12345).substr(0, 20), "\x1b[37mDEBU\x1b[0m[12345]");
}

// Parsing ignores case, accepts warn as a second name for warning, and returns nullopt for an
// unknown word.
TEST(LogLevel, Parse) {
  EXPECT_EQ(log::ParseLevel("WARNING"), log::Level::Warning);
  EXPECT_EQ(log::ParseLevel("warn"), log::Level::Warning);
  EXPECT_EQ(log::ParseLevel("Trace"), log::Level::Trace);
  EXPECT_EQ(log::ParseLevel("verbose"), std::nullopt);
}

// With a keep count of 10 and a limit of 7 days, a file is selected only if it is beyond the tenth
// and older than seven days. make(n, age) gives n files, each one second older than the last,
// starting at age.
TEST(LogRetention, SelectsBeyondTenAndOlderThanSevenDays) {
  TzUtc utc;
  auto now = system_clock::from_time_t(1700000000);
  auto make = [&](int n, hours age) {
    std::vector<log::OldLogFile> v;
    for (int i = 0; i < n; ++i) v.push_back({"f" + std::to_string(i), now - age - seconds(i)});
    return v;
  };
  // Ten year-old files are all kept, because none is beyond the tenth.
  EXPECT_TRUE(log::selectOldLogFiles(make(10, hours(24 * 365)), 10, 7, now).empty());
  // 12 entries: ten fresh, two 8 days old -> both go, oldest last.
  auto entries = make(10, hours(1));
  entries.push_back({"old1", now - hours(24 * 8)});
  entries.push_back({"old2", now - hours(24 * 8) - seconds(5)});
  // old1 is five seconds newer than old2, so the result runs from newest to oldest.
  auto got = log::selectOldLogFiles(entries, 10, 7, now);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "old1");
  EXPECT_EQ(got[1].name, "old2");
  // Six days old: kept.
  entries = make(10, hours(1));
  entries.push_back({"six", now - hours(24 * 6)});
  entries.push_back({"six2", now - hours(24 * 6)});
  EXPECT_TRUE(log::selectOldLogFiles(entries, 10, 7, now).empty());
  // One second either side of the cut-off.
  entries = make(10, hours(1));
  entries.push_back({"edge", now - hours(24 * 7)});
  entries.push_back({"past", now - hours(24 * 7) - seconds(1)});
  // Exactly seven days old is kept; one second more is selected.
  got = log::selectOldLogFiles(entries, 10, 7, now);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "past");
}

// InitLogger exits on failure and swaps the process-wide destination, so each
// case runs in a child process.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logtest.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl must be writable; each test gets its own
    // folder, removed in TearDown.
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  template <class F>
  int inChild(F f) {
    pid_t pid = ::fork();
    if (pid == 0) {
      f();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string dir_;
};

TEST_F(LogFileTest, OpensAppendsAndPrunes) {
  const std::string logs = dir_ + "/logs";
  fs::create_directories(logs);
  auto old = system_clock::now() - hours(24 * 8);
  for (int i = 0; i < 12; ++i) {
    std::string p = logs + "/f" + std::to_string(i);
    std::ofstream(p) << "x";
    // Only f10 and f11 are older than the seven-day limit; f0 to f9 are fresh.
    if (i >= 10) fs::last_write_time(p, fs::file_time_type::clock::now() - hours(24 * 8));
  }
  // The aged folder is not empty, so the test expects it to be announced as deleted yet still
  // exist.
  fs::create_directories(logs + "/f10dir/inner");  // old, not empty: announced, stays
  fs::last_write_time(logs + "/f10dir", fs::file_time_type::clock::now() - hours(24 * 9));
  (void)old;
  std::ofstream(logs + "/bootstrap.log") << "earlier line\n";
  ::chmod((logs + "/bootstrap.log").c_str(), 0644);

  int st = inChild([&] {
    auto f = log::InitLogger(logs + "/bootstrap.log", "DEBUG");
    log::Debugf("after init");
    log::CloseLogger(std::move(f), false);
  });
  ASSERT_EQ(st, 0);
  std::string content = slurp(logs + "/bootstrap.log");
  EXPECT_EQ(content.rfind("earlier line\n", 0), 0u) << "existing file must not be truncated";
  EXPECT_NE(content.find("msg=\"Deleting old log file f10\""), std::string::npos);
  EXPECT_NE(content.find("msg=\"Deleting old log file f11\""), std::string::npos);
  EXPECT_NE(content.find("msg=\"Deleting old log file f10dir\""), std::string::npos);
  EXPECT_NE(content.find("level=debug msg=\"after init\""), std::string::npos);
  EXPECT_FALSE(fs::exists(logs + "/f10"));
  EXPECT_FALSE(fs::exists(logs + "/f11"));
  EXPECT_TRUE(fs::exists(logs + "/f10dir/inner"));
}

TEST_F(LogFileTest, NewFileModeAndFailures) {
  ::umask(022);
  const std::string p = dir_ + "/a/b/bootstrap.log";
  ASSERT_EQ(inChild([&] { log::InitLogger(p, "info"); }), 0);
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The folder is a regular file: status 1. The file is a folder: status 2.
  std::ofstream(dir_ + "/blocker") << "x";
  EXPECT_EQ(inChild([&] {
              ::close(2);
              log::InitLogger(dir_ + "/blocker/bootstrap.log", "info");
            }),
            1);
  fs::create_directories(dir_ + "/logs2/bootstrap.log");
  EXPECT_EQ(inChild([&] {
              ::close(2);
              log::InitLogger(dir_ + "/logs2/bootstrap.log", "info");
            }),
            2);
}

// What else may sit at the log file's path or the folder's: a FIFO (with or
// without a reader) would hold the launch, a link would lead the lines and
// the deletions of retention elsewhere. Each is replaced; what it led to is
// left as it was.
TEST_F(LogFileTest, OnlyARegularFileInARealFolderIsWrittenOrPruned) {
  // Twelve month-old files and a victim file outside the log folder: a followed link would let
  // retention prune them or the logger write into them.
  const std::string outside = dir_ + "/outside";
  fs::create_directories(outside);
  for (int i = 0; i < 12; ++i) {
    const std::string p = outside + "/other-program-" + std::to_string(i) + ".log";
    std::ofstream(p) << "theirs";
    fs::last_write_time(p, fs::file_time_type::clock::now() - hours(24 * 30));
  }
  std::ofstream(outside + "/victim") << "theirs";

  struct Case {
    const char* name;
    void (*plant)(const std::string& logs, const std::string& outside);
    const char* warning;
    bool reader;  // something has the FIFO open for reading
  };
  const Case cases[] = {
      {"fifo", [](const std::string& logs, const std::string&) {
         fs::create_directories(logs);
         ASSERT_EQ(::mkfifo((logs + "/bootstrap.log").c_str(), 0600), 0);
       }, "Removing {logs}/bootstrap.log: not a regular file", false},
      {"fifo being read", [](const std::string& logs, const std::string&) {
         fs::create_directories(logs);
         ASSERT_EQ(::mkfifo((logs + "/bootstrap.log").c_str(), 0600), 0);
       }, "Removing {logs}/bootstrap.log: not a regular file", true},
      {"link to a file", [](const std::string& logs, const std::string& out) {
         fs::create_directories(logs);
         fs::create_symlink(out + "/victim", logs + "/bootstrap.log");
       }, "Removing {logs}/bootstrap.log: not a regular file", false},
      {"linked folder", [](const std::string& logs, const std::string& out) {
         fs::create_symlink(out, logs);
       }, "Removing {logs}: not a folder", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logs = dir_ + "/" + c.name;
    c.plant(logs, outside);
    // A FIFO with a reader opens; it must be replaced all the same.
    int reader = c.reader ? ::open((logs + "/bootstrap.log").c_str(), O_RDONLY | O_NONBLOCK) : -1;
    EXPECT_EQ(inChild([&] {
                auto f = log::InitLogger(logs + "/bootstrap.log", "info");
                log::Infof("a line");
                log::CloseLogger(std::move(f), false);
              }),
              0);
    if (reader >= 0) ::close(reader);
    struct stat st;
    ASSERT_EQ(::lstat(logs.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(::lstat((logs + "/bootstrap.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::string content = slurp(logs + "/bootstrap.log");
    std::string warning = c.warning;
    // "{logs}" is six characters long and is replaced by this case's actual folder path.
    warning.replace(warning.find("{logs}"), 6, logs);
    EXPECT_NE(content.find("level=warning msg=\"" + warning + "\""), std::string::npos) << content;
    EXPECT_NE(content.find("msg=\"a line\""), std::string::npos) << content;
    // Whatever a planted link pointed at must be untouched.
    EXPECT_EQ(slurp(outside + "/victim"), "theirs");
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(fs::exists(outside + "/other-program-" + std::to_string(i) + ".log"));
  }
}

TEST_F(LogFileTest, FatalEndsWithOneAfterHooks) {
  const std::string p = dir_ + "/logs/bootstrap.log";
  // Registered for the fatal level only. It writes a file so the parent can see it ran, and
  // returns an error to show that a failing hook does not change the exit status.
  struct Counter : log::Hook {
    std::string path;
    std::vector<log::Level> Levels() const override { return {log::Level::Fatal}; }
    kivo::Error Fire(const log::Entry& e) override {
      std::ofstream(path) << "hook saw " << e.message;
      return kivo::Error("nope");
    }
  };
  int st = inChild([&] {
    auto h = std::make_shared<Counter>();
    h->path = dir_ + "/hook";
    log::AddHook(h);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    auto f = log::InitLogger(p, "info");
    log::Fatalf("the end");
  });
  EXPECT_EQ(st, 1);
  EXPECT_EQ(slurp(dir_ + "/hook"), "hook saw the end");
  EXPECT_NE(slurp(p).find("level=fatal msg=\"the end\""), std::string::npos);
}
