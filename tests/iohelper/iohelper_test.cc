/*
 * Tests the file helpers: SHA-256 checksums, installing a binary or a text file only when its
 * bytes differ, sweeping stale temporary files, replacing planted links or FIFOs, fatal exits,
 * MkdirAll and RemoveAll. Every test runs in a fresh TempDir under umask 022 with debug logging,
 * and compares the exact log lines read back from one shared LogCapture. An unchanged target is
 * recognised by an mtime set far in the past that stays as it was, which proves the file was not
 * rewritten.
 */
#include "client/helper/iohelper/iohelper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/common/quote.h"
#include "client/helper/log/log.h"
#include "tests/support/logcapture.h"
#include "tests/support/support.h"

namespace kivo::iohelper {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

class IoHelper : public ::testing::Test {
 protected:
  // Made on first call and never freed, so one capture serves every test; its lines must be
  // cleared in SetUp or earlier tests leak in.
  static testsupport::LogCapture* recorder() {
    static auto* captured = new testsupport::LogCapture;
    return captured;
  }
  // Debug level is needed for the "debug ... unchanged" lines; umask 022 makes the default modes
  // 0755 and 0644, and the previous mask is restored in TearDown.
  void SetUp() override {
    log::SetLevel(log::Level::Debug);
    log::SetDestination(-1);
    recorder()->Clear();
    oldMask_ = ::umask(022);
  }
  void TearDown() override { ::umask(oldMask_); }
  std::vector<std::string> lines() { return recorder()->Lines(); }

  // Keeps the permission, setuid, setgid and sticky bits and drops the file type bits; EXPECT
  // rather than ASSERT because gtest's ASSERT only works in functions returning void.
  static unsigned mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Sets both access and modification time to 1000000000 seconds after the epoch, so a later
  // mtime() that still returns that value shows that nothing wrote the file.
  static void setOldMtime(const std::string& p) {
    struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  static time_t mtime(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtime;
  }

  // Fresh temporary folder per test; dir / "name" gives a path string inside it.
  TempDir dir;
  mode_t oldMask_ = 022;
};

// Digests are lowercase hex; a missing file's error names its path, and a folder yields an error
// rather than a digest.
TEST_F(IoHelper, Sha256KnownDigests) {
  struct Case {
    std::string content, digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Larger than one read chunk, so the digest is built from several.
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "f", c.content);
    auto sum = GetSha256Checksum(dir / "f");
    ASSERT_FALSE(sum.err) << sum.err.Message();
    EXPECT_EQ(sum.value, c.digest);
  }
  auto missing = GetSha256Checksum(dir / "missing");
  EXPECT_TRUE(missing.err);
  EXPECT_NE(missing.err.Message().find(dir / "missing"), std::string::npos) << missing.err.Message();
  EXPECT_TRUE(GetSha256Checksum(dir.path()).err);  // a folder cannot be read
}

// The 200004-byte source has mode 0700, yet the new target gets 0755 from the umask, so the source
// mode is not copied.
TEST_F(IoHelper, BinaryCreatedUnchangedUpdated) {
  const std::string src = dir / "src", dst = dir / "dst";
  WriteFile(src, std::string(200000, 'x') + "tail", 0700);

  EXPECT_EQ(CreateOrReplaceBinary(src, dst), InstallStatus::Created);
  EXPECT_EQ(ReadFile(dst), ReadFile(src));
  EXPECT_EQ(mode(dst), 0755u);
  EXPECT_EQ(lines(), std::vector<std::string>{"info Binary created from " + src + " to " + dst});

  recorder()->Clear();
  setOldMtime(dst);
  // The old mtime survives, so Unchanged really skipped the write.
  EXPECT_EQ(CreateOrReplaceBinary(src, dst), InstallStatus::Unchanged);
  EXPECT_EQ(mtime(dst), 1000000000);
  EXPECT_EQ(lines(), std::vector<std::string>{"debug Binary unchanged from " + src + " to " + dst});

  // A longer target with its own mode: truncated, rewritten, mode kept.
  recorder()->Clear();
  // The 300000-byte target is longer than the source, so any bytes left untruncated would show;
  // chmod fixes the mode at exactly 0600, and that mode must survive the update. The expected log
  // line is the same one as for creation.
  WriteFile(dst, std::string(300000, 'y'), 0600);
  ASSERT_EQ(::chmod(dst.c_str(), 0600), 0);
  EXPECT_EQ(CreateOrReplaceBinary(src, dst), InstallStatus::Updated);
  EXPECT_EQ(ReadFile(dst), ReadFile(src));
  EXPECT_EQ(mode(dst), 0600u);
  EXPECT_EQ(lines(), std::vector<std::string>{"info Binary created from " + src + " to " + dst});
}

// With umask 077 the created binary is 0700 instead of 0755.
TEST_F(IoHelper, BinaryModeFollowsUmask) {
  ::umask(077);
  WriteFile(dir / "src", "bin");
  EXPECT_EQ(CreateOrReplaceBinary(dir / "src", dir / "dst"), InstallStatus::Created);
  EXPECT_EQ(mode(dir / "dst"), 0700u);
}

// A missing source still yields Created with an empty 0755 target, preceded by an error line.
TEST_F(IoHelper, BinaryMissingSourceAndTarget) {
  const std::string src = dir / "nope", dst = dir / "dst";
  EXPECT_EQ(CreateOrReplaceBinary(src, dst), InstallStatus::Created);
  EXPECT_EQ(ReadFile(dst), "");
  EXPECT_EQ(mode(dst), 0755u);
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].rfind("error CreateOrReplaceBinary: error creating " + Quote(src) + " to " + Quote(dst) + " | ", 0), 0u)
      << l[0];
  // Different first and last positions mean the source path appears at least twice: once in the
  // quoted prefix and once in the cause after " | ".
  EXPECT_NE(l[0].find(src), l[0].rfind(src)) << "the cause names the source: " << l[0];
  EXPECT_EQ(l[1], "info Binary created from " + src + " to " + dst);
}

// A binary that cannot be read cannot be compared: the target stays as it
// was, no status word is claimed, and the cause is logged.
TEST_F(IoHelper, BinaryThatCannotBeCompared) {
  struct Case {
    std::string name;
    bool sourceMissing;
  };
  for (const Case& c : {Case{"missing source", true}, Case{"target is a folder", false}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder so the first case's target cannot affect the second.
    TempDir d;
    const std::string src = d / "src", dst = d / "dst";
    if (c.sourceMissing) {
      WriteFile(dst, "installed before");
    } else {
      WriteFile(src, "new");
      ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
      WriteFile(dst + "/inside", "kept");
    }
    recorder()->Clear();
    EXPECT_EQ(CreateOrReplaceBinary(src, dst), InstallStatus::None);
    if (c.sourceMissing) {
      EXPECT_EQ(ReadFile(dst), "installed before");
    } else {
      EXPECT_EQ(ReadFile(dst + "/inside"), "kept");
    }
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind("error CreateOrReplaceBinary: can't compare " + Quote(src) + " to " + Quote(dst) + " | ", 0), 0u)
        << l[0];
  }
  // None has no status word: it maps to the empty string.
  EXPECT_EQ(StatusWord(InstallStatus::None), "");
}

TEST_F(IoHelper, TextCreatedUnchangedUpdated) {
  const std::string t = dir / "m.json";
  const std::string content = "{\"a\": 1}";

  EXPECT_EQ(CreateOrReplaceTextFile(content, t), InstallStatus::Created);
  EXPECT_EQ(ReadFile(t), content);
  EXPECT_EQ(mode(t), 0644u);
  EXPECT_EQ(lines(), std::vector<std::string>{"info Text file created in " + t});

  recorder()->Clear();
  setOldMtime(t);
  EXPECT_EQ(CreateOrReplaceTextFile(content, t), InstallStatus::Unchanged);
  EXPECT_EQ(mtime(t), 1000000000);
  EXPECT_EQ(lines(), std::vector<std::string>{"debug Text file unchanged in " + t});

  struct Case {
    std::string before;
    unsigned mode;
  };
  // Each earlier content differs from the new one: one byte longer, three times as long, and
  // shorter. Each case sets its own mode, which must be kept.
  for (const Case& c : {Case{content + "\n", 0600}, Case{content + content + content, 0640}, Case{"{", 0604}}) {
    SCOPED_TRACE(c.before);
    recorder()->Clear();
    WriteFile(t, c.before);
    ASSERT_EQ(::chmod(t.c_str(), c.mode), 0);
    EXPECT_EQ(CreateOrReplaceTextFile(content, t), InstallStatus::Updated);
    EXPECT_EQ(ReadFile(t), content);
    EXPECT_EQ(mode(t), c.mode);
    EXPECT_EQ(lines(), std::vector<std::string>{"info Text file updated in " + t});
  }
  EXPECT_EQ(StatusWord(InstallStatus::Created), "created");
  EXPECT_EQ(StatusWord(InstallStatus::Unchanged), "unchanged");
  EXPECT_EQ(StatusWord(InstallStatus::Updated), "updated");
}

// A new file a killed installer left beside the target goes once nothing
// has written to it for minutes; a young one (another installer's, running)
// and names that only look alike stay. A target far larger than the content
// is found different without being read whole.
TEST_F(IoHelper, StaleNewFilesAreSweptAndLargeTargetsCompareCheaply) {
  // Removed only when a name is the target plus ".tmp-" and digits and the file is old; ".tmp-777"
  // is young, ".tmp-12x" has a non-digit, and the last belongs to another target, so these three
  // stay even when old.
  const std::string t = dir / "m.json";
  const std::vector<std::string> old = {t + ".tmp-123456", t + ".tmp-9"};
  const std::vector<std::string> kept = {t + ".tmp-777", t + ".tmp-12x", dir / "other.json.tmp-1"};
  for (const auto& p : old) WriteFile(p, "half");
  for (const auto& p : kept) WriteFile(p, "half");
  for (const auto& p : old) setOldMtime(p);
  setOldMtime(kept[1]);
  setOldMtime(kept[2]);
  // An 8 MiB target against the 2-byte "{}": reading under 1 MiB proves the comparison stopped
  // without reading it all.
  WriteFile(t, std::string(8 << 20, 'x'));
  // What this process has read so far, as the kernel counts it.
  auto bytesRead = [] {
    // rchar is the kernel's count of bytes this process has read so far; -1 when the field is
    // missing.
    const std::string io = ReadFile("/proc/self/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1LL : std::atoll(io.c_str() + at + 7);
  };

  const long long before = bytesRead();
  EXPECT_EQ(CreateOrReplaceTextFile("{}", t), InstallStatus::Updated);
  EXPECT_LT(bytesRead() - before, 1LL << 20);
  EXPECT_EQ(ReadFile(t), "{}");
  for (const auto& p : old) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  EXPECT_THAT(lines(), ::testing::Contains("info Removed stale " + old[0]));
}

// Something planted at the target (a link to a file elsewhere, a FIFO) is
// replaced by a file of our own: never written through, never read.
TEST_F(IoHelper, PlantedTargetsAreReplacedNotFollowed) {
  // Each planted kind is tried with both the text and the binary installer, six runs in all.
  enum class Planted { LinkToFile, DanglingLink, Fifo };
  for (Planted planted : {Planted::LinkToFile, Planted::DanglingLink, Planted::Fifo}) {
    for (bool binary : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(planted)) + (binary ? " binary" : " text"));
      TempDir d;
      const std::string victim = d / "victim", target = d / "target", src = d / "src";
      WriteFile(src, "the new bytes", 0755);
      if (planted == Planted::Fifo) {
        ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
      } else {
        if (planted == Planted::LinkToFile) WriteFile(victim, "the victim's bytes");
        ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
      }
      InstallStatus got = binary ? CreateOrReplaceBinary(src, target) : CreateOrReplaceTextFile("the new bytes", target);
      EXPECT_EQ(got, InstallStatus::Updated);
      struct stat st;
      // lstat, not stat, so the target itself must now be a regular file rather than a link
      // resolved to one.
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(ReadFile(target), "the new bytes");
      if (planted == Planted::LinkToFile) {
        EXPECT_EQ(ReadFile(victim), "the victim's bytes");
      } else {
        // For a dangling link or a FIFO, no victim may appear, so nothing was created through the
        // planted entry.
        EXPECT_NE(::lstat(victim.c_str(), &st), 0);
      }
      std::vector<std::string> left;
      for (const auto& e : std::filesystem::directory_iterator(d.path())) left.push_back(e.path().filename().string());
      // Expected entries are src and target, plus victim when it was planted; any extra means a
      // temporary file was left behind.
      EXPECT_EQ(left.size(), planted == Planted::LinkToFile ? 3u : 2u) << "no temporary file stays behind";
    }
  }
}

// EXPECT_EXIT runs the block in a child process; destination 2 sends the fatal line to stderr,
// where the expected text is matched.
TEST_F(IoHelper, TextTargetThatCannotBeWrittenOrReadIsFatal) {
  const std::string noFolder = dir / "missing/m.json";
  EXPECT_EXIT(
      {
        log::SetDestination(2);
        CreateOrReplaceTextFile("x", noFolder);
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"Error writing file " + noFolder + ": open " + noFolder);

  // A folder at the target makes the read fail, so the existing target is read before anything is
  // written.
  const std::string folder = dir / "afolder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  EXPECT_EXIT(
      {
        log::SetDestination(2);
        CreateOrReplaceTextFile("x", folder);
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"Error reading file " + folder + ": read " + folder);
}

// With umask 0 the requested mode appears exactly; an Error is falsy on success, and the missing
// parent "a" is made with the same mode.
TEST_F(IoHelper, MkdirAll) {
  ::umask(0);
  const std::string deep = dir / "a/b/c";
  EXPECT_FALSE(MkdirAll(deep, 0755));
  EXPECT_EQ(mode(dir / "a"), 0755u);
  EXPECT_EQ(mode(deep), 0755u);
  EXPECT_FALSE(MkdirAll(deep, 0700));  // present already: fine, mode untouched
  EXPECT_EQ(mode(deep), 0755u);
  // A path through a regular file, and a regular file already at the path, are both errors.
  WriteFile(dir / "file", "");
  Error err = MkdirAll(dir / "file/sub", 0755);
  EXPECT_TRUE(err);
  EXPECT_TRUE(MkdirAll(dir / "file", 0755));
}

// The tree holds a link to a folder and a link to a file outside it; removing the tree deletes the
// links themselves, and both outside files keep their bytes.
TEST_F(IoHelper, RemoveAllNeverFollowsLinks) {
  TempDir outside;
  WriteFile(outside / "precious", "keep me");
  ASSERT_EQ(::mkdir((outside / "sub").c_str(), 0755), 0);
  WriteFile(outside / "sub/also", "keep me too");

  const std::string tree = dir / "tree";
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tree + "/deeper").c_str(), 0755), 0);
  WriteFile(tree + "/deeper/file", "gone");
  ASSERT_EQ(::symlink(outside.path().c_str(), (tree + "/deeper/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "precious").c_str(), (tree + "/filelink").c_str()), 0);

  EXPECT_FALSE(RemoveAll(tree));
  struct stat st;
  EXPECT_NE(::lstat(tree.c_str(), &st), 0);
  EXPECT_EQ(ReadFile(outside / "precious"), "keep me");
  EXPECT_EQ(ReadFile(outside / "sub/also"), "keep me too");

  // A link given directly is removed itself.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "toplink").c_str()), 0);
  EXPECT_FALSE(RemoveAll(dir / "toplink"));
  EXPECT_NE(::lstat((dir / "toplink").c_str(), &st), 0);
  EXPECT_EQ(ReadFile(outside / "precious"), "keep me");

  // A path that never existed is not an error.
  EXPECT_FALSE(RemoveAll(dir / "never-there"));
}

}  // namespace
}  // namespace kivo::iohelper
