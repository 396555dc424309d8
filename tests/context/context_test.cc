/*
 * Tests for the per-file cache in Context: local paths built from a file's name, id and MIME type,
 * and saving and reading the metadata.json snapshot. They also cover JSON encoding and decoding of
 * File records, the MD5 of a local file and its modification time. One process-wide LogCapture,
 * set up once at debug level, records what each operation logs. Each test clears it with Take,
 * then takes it again to compare the lines it expects. Every ContextTest gets a fresh temporary
 * folder, and its cache folder beneath that does not exist until a call under test makes it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "client/common/fd.h"
#include "client/common/quote.h"
#include "client/context/context.h"
#include "client/context/mimetypes.h"
#include "client/helper/filenames/filenames.h"
#include "client/helper/iohelper/md5.h"
#include "client/helper/log/log.h"
#include "tests/support/logcapture.h"
#include "tests/support/support.h"

using namespace kivo;
using namespace kivo::context;
using kivo::testsupport::ReadFile;
using kivo::testsupport::TempDir;
using kivo::testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// What the logger hands its hooks, at debug level and above.
testsupport::LogCapture& recorder() {
  // Built on first use and never freed, so every test in the process shares this one capture. The
  // level and destination are set before the capture is created.
  static auto* captured = [] {
    log::SetLevel(log::Level::Debug);
    log::SetDestination(-1);
    return new testsupport::LogCapture;
  }();
  return *captured;
}

// "level message" for each entry, the "error" field left out.
std::vector<std::string> lines(const std::vector<log::Entry>& entries) {
  return testsupport::LogCapture::LinesOf(entries, false);
}

// Sets TZ for one scope and clears it at the end; tzset after each change makes the C library read
// the zone again.
struct Tz {
  explicit Tz(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Tz() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

// Sorted relative paths of everything under dir, so a test can check that a failure left only the
// folders it expects.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Something in every nested record, so a round trip shows each of them.
File fullRecord() {
  // The same user record goes into several fields, so nested users are exercised both in a list
  // and as single fields.
  User u{"Ada", "ada@example.com", "drive#user", true, "p1", "https://x/p.png"};
  File f;
  f.AppProperties = {{"z", "26"}, {"a", "1"}};
  f.Capabilities = FileCapabilities{};
  f.Capabilities->CanEdit = true;
  f.Capabilities->CanUntrash = true;
  f.ContentHints = FileContentHints{"index me", FileContentHintsThumbnail{"aGk_", "image/png"}};
  f.ContentRestrictions = {ContentRestriction{true, "frozen", u, "2024-01-02T03:04:05.678Z", "globalContentRestriction"}};
  f.CopyRequiresWriterPermission = true;
  f.CreatedTime = "2024-01-01T00:00:00.000Z";
  // Long enough that the snapshot spans more than one write buffer.
  f.Description = "a <b> & c " + std::string(5000, 'd');
  f.DriveId = "d1";
  f.ExportLinks = {{"application/pdf", "https://x/export?format=pdf&id=1"}};
  f.FileExtension = "jpg";
  f.FolderColorRgb = "#ff0000";
  f.FullFileExtension = "tar.jpg";
  f.HasThumbnail = true;
  f.HeadRevisionId = "r9";
  f.IconLink = "https://x/i";
  f.Id = "1AbC-_";
  f.ImageMediaMetadata = FileImageMediaMetadata{};
  f.ImageMediaMetadata->Aperture = 2.8;
  // A value this small and a negative rotation check number text that must survive encoding and
  // decoding unchanged.
  f.ImageMediaMetadata->ExposureTime = 1e-7;
  f.ImageMediaMetadata->FlashUsed = true;
  f.ImageMediaMetadata->Height = 3000;
  f.ImageMediaMetadata->Rotation = -90;
  f.ImageMediaMetadata->Location = FileImageMediaMetadataLocation{12.5, 48.137154, -11.576124};
  f.Kind = "drive#file";
  f.LastModifyingUser = u;
  f.Md5Checksum = "d41d8cd98f00b204e9800998ecf8427e";
  f.MimeType = "image/jpeg";
  f.ModifiedTime = "2024-02-03T04:05:06.7+01:00";
  f.Name = "photo \xE2\x80\xA8 line.jpg";
  f.Owners = {u, User{"Bob", "", "", false, "", ""}};
  f.Parents = {"root", "p2"};
  f.PermissionIds = {"p1"};
  Permission perm;
  perm.Id = "p1";
  perm.Role = "owner";
  perm.PermissionDetails = {PermissionPermissionDetails{true, "root", "file", "writer"}};
  perm.TeamDrivePermissionDetails = {PermissionTeamDrivePermissionDetails{false, "", "reader", "member"}};
  f.Permissions = {perm};
  f.Properties = {{"k", "v"}};
  f.QuotaBytesUsed = 9007199254740993;  // beyond a double's exact range
  f.Shared = true;
  f.SharingUser = u;
  f.ShortcutDetails = FileShortcutDetails{"t1", "application/pdf"};
  f.Size = 1024;
  f.Spaces = {"drive"};
  f.Starred = true;
  f.ThumbnailVersion = 7;
  // An empty user is still present and must come back as present, unlike a field left unset.
  f.TrashingUser = User{};
  f.Version = 42;
  f.VideoMediaMetadata = FileVideoMediaMetadata{123456789012, 1080, 1920};
  f.ViewedByMe = true;
  f.WebViewLink = "https://x/view";
  f.WritersCanShare = true;
  return f;
}

class ContextTest : public ::testing::Test {
 protected:
  // Take drops whatever earlier tests left in the shared capture. CacheDir points into this test's
  // temporary folder and is not created here.
  void SetUp() override {
    recorder().Take();
    ctx.CacheDir = tmp / "cache";
  }
  TempDir tmp;
  Context ctx;
};

}  // namespace

TEST(Filenames, SlashReplacer) {
  // Each slash of either kind becomes one underscore, and multi-byte characters pass through
  // unchanged.
  EXPECT_EQ(filenames::slashReplacer.Replace("a\\b/c//\xC3\xA9"), "a_b_c__\xC3\xA9");
}

TEST_F(ContextTest, GetFilePathNames) {
  std::string e2 = "\xC3\xA9";  // é, two bytes
  std::string longEs;
  for (int i = 0; i < 140; ++i) longEs += e2;
  std::string firstEs;
  for (int i = 0; i < 96; ++i) firstEs += e2;
  const std::string unknownType = "application/x-kivo-unknown";
  // The base name keeps at most 100 characters minus the extension's length in bytes. With ".pdf"
  // that leaves 96, and with the three-byte extension in the sixth case it leaves 97. A name
  // without an extension keeps 100, and the type's extension is then added. An extension that does
  // not fit the type is kept but logged with a warning, and a matching one is accepted in any
  // case. An unknown type lists nothing after "expected".
  struct Case {
    std::string name, mime, want;
    std::vector<std::string> logged;
  } cases[] = {
      {"a/b\\c.txt", "text/plain", "a_b_c.txt", {}},
      {std::string(146, 'x') + ".pdf", "application/pdf", std::string(96, 'x') + ".pdf", {}},
      {std::string(96, 'y') + ".pdf", "application/pdf", std::string(96, 'y') + ".pdf", {}},
      {std::string(120, 'z'), "application/pdf", std::string(100, 'z') + ".pdf", {}},
      // Characters are counted, bytes of the extension subtracted.
      {longEs + ".pdf", "application/pdf", firstEs + ".pdf", {}},
      {std::string(120, 'a') + ".\xC3\xB1", unknownType, std::string(97, 'a') + ".\xC3\xB1",
       {"warning checkFilenameExt: Unexpected extension for file '" + std::string(97, 'a') +
        ".\xC3\xB1' with mime type " + unknownType + ", expected "}},
      {"notes", "TEXT/Plain", "notes.txt", {}},
      // With a parameter the fixed plain-text rule does not apply.
      {"notes", "text/plain; charset=utf-8", "notes.brf", {}},
      {"photo", "image/jpeg", "photo.jfif", {}},
      {"report.PDF", "application/pdf", "report.PDF", {}},
      {"report.doc", "application/pdf", "report.doc",
       {"warning checkFilenameExt: Unexpected extension for file 'report.doc' with mime type application/pdf, "
        "expected .pdf"}},
      {"data.bin", unknownType, "data.bin",
       {"warning checkFilenameExt: Unexpected extension for file 'data.bin' with mime type " + unknownType +
        ", expected "}},
      {"data", unknownType, "data", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.mime);
    auto got = ctx.GetFilePath(c.name, "fid1", c.mime);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.value, ctx.CacheDir + "/fid1/" + c.want);
    EXPECT_EQ(lines(recorder().Take()), c.logged);
  }
  // GetFilePath created the file's folder, and its mode must be exactly 0700.
  struct stat st {};
  ASSERT_EQ(::stat((ctx.CacheDir + "/fid1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(MimeTypes, ParsesTableText) {
  MimeTable table;
  // Types and extensions are lower-cased, extensions gain a leading dot and come back sorted, and
  // '#' starts a comment anywhere on a line. Lookup ignores surrounding spaces, case and any ";"
  // parameter. A type with no extensions, or a text containing an inner space, yields nothing.
  ParseMimeTypes("# comment line\nText/X-Kivo\tFOO  bar # baz qux\n\napplication/x-none\nimage/x-k k\n", table);
  struct Case {
    std::string type;
    std::vector<std::string> want;
  } cases[] = {
      {"text/x-kivo", {".bar", ".foo"}},
      {" TEXT/x-KIVO ; charset=utf-8", {".bar", ".foo"}},
      {"application/x-none", {}},
      {"text/x kivo", {}},
      {"", {}},
      {"image/x-k", {".k"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtensionsByType(table, c.type), c.want) << c.type;
}

TEST_F(ContextTest, RefusedIdsAndNamesCreateNothing) {
  // Ids that are empty, are dots, hold a slash or hold a NUL byte must never become folder names,
  // so every entry point refuses them. GetFilePath still returns the bare name as its value, and
  // GetLocalFile returns an empty record.
  std::string ids[] = {"", ".", "..", "a/b", "../x", std::string("a\0b", 3)};
  for (const auto& id : ids) {
    SCOPED_TRACE(Quote(id));
    EXPECT_TRUE(ctx.GetFileDir(id).err);
    auto path = ctx.GetFilePath("n.txt", id, "text/plain");
    EXPECT_TRUE(path.err);
    EXPECT_EQ(path.value, "n.txt");
    EXPECT_TRUE(ctx.GetMetadataFromSnapshot(id).err);
    File f;
    f.Id = id;
    // SaveMetadataSnapshot returns an Error, which tests true when the save failed.
    EXPECT_TRUE(ctx.SaveMetadataSnapshot(f));
    auto local = ctx.GetLocalFile(f);
    EXPECT_TRUE(local.err);
    EXPECT_EQ(local.file, File{});
  }
  // Only two of the logged lines are looked for by content, so the order and the rest of the lines
  // are free to change.
  auto logged = lines(recorder().Take());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "debug GetFilePath: GetFileDir failed for fid:.., mime type text/plain"),
            logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "error get MetadataSnapshot path a/b"), logged.end());

  // A file name that is only dots, or is empty, is refused with an empty value. After all of these
  // calls the cache folder must still not exist.
  for (std::string name : {".", "..", ""}) {
    auto path = ctx.GetFilePath(name, "fid2", "application/x-kivo-unknown");
    EXPECT_TRUE(path.err) << Quote(name);
    EXPECT_EQ(path.value, "");
  }
  EXPECT_FALSE(fs::exists(ctx.CacheDir));
}

TEST_F(ContextTest, FolderThatCannotBeMade) {
  // The cache folder would sit under a regular file, so mkdir fails. The value falls back to the
  // bare name, and the mkdir error travels in the log entry's error field, which lines() leaves
  // out of the text.
  WriteFile(tmp / "plain", "not a folder");
  ctx.CacheDir = tmp / "plain/cache";
  auto path = ctx.GetFilePath("x.txt", "fid", "text/plain");
  EXPECT_TRUE(path.err);
  EXPECT_EQ(path.value, "x.txt");
  auto logged = recorder().Take();
  ASSERT_EQ(lines(logged), std::vector<std::string>{"debug GetFilePath: GetFileDir failed for fid:fid, mime type text/plain"});
  ASSERT_NE(logged[0].ErrorField(), nullptr);
  EXPECT_EQ(logged[0].ErrorField()->Message(), "mkdir " + tmp / "plain: Not a directory");
}

TEST(FileJson, Encoding) {
  File sizeZero;
  sizeZero.Id = "x";
  File sized;
  sized.Size = 1024;
  sized.Starred = true;
  File escaped;
  escaped.Name = "<a&b>\xE2\x80\xA8\xE2\x80\xA9\"\\\n\x01\x7f\xFF";
  File ordered;
  ordered.Version = 3;
  ordered.Id = "i";
  ordered.Properties = {{"b", "2"}, {"B", "3"}, {"a", "1"}};
  ordered.ImageMediaMetadata = FileImageMediaMetadata{};
  ordered.ImageMediaMetadata->Aperture = 2.8;
  ordered.ImageMediaMetadata->ExposureTime = 1e-7;
  ordered.ImageMediaMetadata->FocalLength = 1e21;
  ordered.ImageMediaMetadata->Width = 4000;
  ordered.VideoMediaMetadata = FileVideoMediaMetadata{};
  ordered.TrashingUser = User{};
  struct Case {
    File f;
    std::string want;
  } cases[] = {
      {File{}, "{}\n"},
      {sizeZero, "{\"id\":\"x\"}\n"},
      {sized, "{\"size\":\"1024\",\"starred\":true}\n"},
      {escaped, "{\"name\":\"\\u003ca\\u0026b\\u003e\\u2028\\u2029\\\"\\\\\\n\\u0001\x7f\\ufffd\"}\n"},
      {ordered,
       "{\"id\":\"i\",\"imageMediaMetadata\":{\"aperture\":2.8,\"exposureTime\":1e-7,\"focalLength\":1e+21,"
       "\"width\":4000},\"properties\":{\"B\":\"3\",\"a\":\"1\",\"b\":\"2\"},\"trashingUser\":{},"
       "\"version\":\"3\",\"videoMediaMetadata\":{}}\n"},
  };
  for (const auto& c : cases) {
    auto got = EncodeFile(c.f);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.value, c.want);
  }
}

// Decoding accepts keys in any case, unknown fields, null for any field and a top-level null, and
// it stops after the first value, so any later text is ignored. A 64-bit integer must be a string
// holding a plain number, a bool must be a JSON bool and an integer field rejects a fraction. A
// non-object top level, an empty text or a truncated text fails.
TEST(FileJson, Decoding) {
  struct Case {
    std::string text;
    bool ok;
    std::string id;
    int64_t size;
  } cases[] = {
      {"{\"id\":\"a\",\"size\":\"12\",\"unknown\":{\"x\":[1,2]}}", true, "a", 12},
      {"{\"ID\":\"b\",\"Size\":\"-3\"}", true, "b", -3},
      {"{\"id\":\"c\"}\n{\"id\":\"second\"} trailing junk", true, "c", 0},
      {"{\"id\":null,\"owners\":null}", true, "", 0},
      {"null", true, "", 0},
      {"{\"size\":12}", false, "", 0},
      {"{\"size\":\"12x\"}", false, "", 0},
      {"{\"starred\":\"yes\"}", false, "", 0},
      {"{\"imageMediaMetadata\":{\"width\":1.5}}", false, "", 0},
      {"[]", false, "", 0},
      {"", false, "", 0},
      {"{\"id\":", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeFile(c.text);
    EXPECT_EQ(!got.err, c.ok) << got.err.Message();
    if (c.ok) {
      EXPECT_EQ(got.value.Id, c.id);
      EXPECT_EQ(got.value.Size, c.size);
    }
  }
}

TEST_F(ContextTest, SnapshotRoundTripAndReplacement) {
  File full = fullRecord();
  // With the umask cleared, the saved file's mode shows how it is created: 0666, readable and
  // writable by all.
  mode_t old = ::umask(0);
  Error err = ctx.SaveMetadataSnapshot(full);
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  std::string path = ctx.CacheDir + "/" + full.Id + "/metadata.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  std::string text = ReadFile(path);
  // The record is long enough that encoding needs more than one write buffer, yet the file must
  // still equal EncodeFile's output exactly, on a single line.
  EXPECT_GT(text.size(), 4096u);
  EXPECT_EQ(text, EncodeFile(full).value);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);

  auto back = ctx.GetMetadataFromSnapshot(full.Id);
  ASSERT_FALSE(back.err) << back.err.Message();
  // Every field must come back equal, including the quota that is past a double's exact range.
  EXPECT_EQ(back.value, full);
  EXPECT_EQ(lines(recorder().Take()), (std::vector<std::string>{"info SaveMetadataSnapshot done on fid:1AbC-_",
                                                                "debug GetMetadataFromSnapshot done on fid:1AbC-_"}));

  // A smaller record replaces the larger one entirely.
  File small;
  small.Id = full.Id;
  // Replacement truncates, so no tail of the longer file remains.
  ASSERT_FALSE(ctx.SaveMetadataSnapshot(small));
  EXPECT_EQ(ReadFile(path), "{\"id\":\"1AbC-_\"}\n");

  // The log names the id found inside the snapshot, not the one asked for.
  fs::create_directories(ctx.CacheDir + "/other");
  WriteFile(ctx.CacheDir + "/other/metadata.json", "{\"id\":\"inner\"}");
  recorder().Take();
  ASSERT_FALSE(ctx.GetMetadataFromSnapshot("other").err);
  EXPECT_EQ(lines(recorder().Take()), std::vector<std::string>{"debug GetMetadataFromSnapshot done on fid:inner"});
}

TEST_F(ContextTest, SnapshotFailures) {
  // A missing snapshot is an error, but reading it still creates the file's folder, and nothing
  // inside it.
  auto missing = ctx.GetMetadataFromSnapshot("nosnap");
  EXPECT_TRUE(missing.err);
  EXPECT_TRUE(fs::is_directory(ctx.CacheDir + "/nosnap"));
  EXPECT_EQ(listing(ctx.CacheDir), std::vector<std::string>{"nosnap"});

  fs::create_directories(ctx.CacheDir + "/broken");
  WriteFile(ctx.CacheDir + "/broken/metadata.json", "{\"id\": [");
  EXPECT_TRUE(ctx.GetMetadataFromSnapshot("broken").err);
  // Invalid JSON in a snapshot fails without logging anything.
  EXPECT_TRUE(recorder().Take().empty());

  // A number JSON cannot carry: the old snapshot is gone, nothing written.
  File bad;
  bad.Id = "bad";
  // A valid snapshot is saved first, so the later failed save can be seen to leave the file empty.
  ASSERT_FALSE(ctx.SaveMetadataSnapshot(bad));
  bad.ImageMediaMetadata = FileImageMediaMetadata{};
  bad.ImageMediaMetadata->Aperture = std::nan("");
  recorder().Take();
  EXPECT_TRUE(ctx.SaveMetadataSnapshot(bad));
  EXPECT_EQ(ReadFile(ctx.CacheDir + "/bad/metadata.json"), "");
  EXPECT_EQ(lines(recorder().Take()), std::vector<std::string>{"error saveMetadataSnapshot Encode"});

  // A folder where the snapshot file should be.
  fs::create_directories(ctx.CacheDir + "/dir/metadata.json");
  File dir;
  dir.Id = "dir";
  EXPECT_TRUE(ctx.SaveMetadataSnapshot(dir));
  EXPECT_EQ(lines(recorder().Take()), std::vector<std::string>{"error create MetadataSnapshot file dir"});
}

// GetMd5Checksum hashes the whole file whatever the descriptor's offset, then restores that
// offset. The cases put the offset at the start, the middle, the exact end and deep inside a
// 100000-byte file, and the empty file gives the digest of no input.
TEST(Md5, WholeFileAndOffsetRestored) {
  TempDir tmp;
  struct Case {
    std::string content;
    off_t offset;
    std::string want;
  } cases[] = {
      {"", 0, "d41d8cd98f00b204e9800998ecf8427e"},
      {"hello world", 5, "5eb63bbbe01eeed093cb22bb8f5acdc3"},
      {"hello world", 11, "5eb63bbbe01eeed093cb22bb8f5acdc3"},
      {std::string(100000, 'a'), 70000, "1af6d6f2f682f76f80e606aeaaee1680"},
  };
  for (const auto& c : cases) {
    WriteFile(tmp / "f", c.content);
    auto fd = OpenFile(tmp / "f", O_RDONLY);
    ASSERT_FALSE(fd.err);
    ASSERT_EQ(::lseek(fd.value.get(), c.offset, SEEK_SET), c.offset);
    auto sum = iohelper::GetMd5Checksum(fd.value.get(), tmp / "f");
    ASSERT_FALSE(sum.err) << sum.err.Message();
    EXPECT_EQ(sum.value, c.want);
    EXPECT_EQ(::lseek(fd.value.get(), 0, SEEK_CUR), c.offset);
  }
  // A pipe cannot be seeked, so hashing from one fails and the value is empty.
  auto pipe = MakePipe();
  ASSERT_FALSE(pipe.err);
  auto sum = iohelper::GetMd5Checksum(pipe.value.read.get(), "pipe");
  EXPECT_TRUE(sum.err);
  EXPECT_EQ(sum.value, "");
}

// GetLocalFile reports the file's modification time in the current zone. The fraction is cut, not
// rounded, to milliseconds, with trailing zeros dropped: 340999999 ns gives .34 and 999999 ns
// gives no fraction. UTC prints as Z and any other zone as an hours:minutes offset.
TEST_F(ContextTest, GetLocalFileTimes) {
  // 2023-11-14T22:13:12Z and 2023-11-14T22:13:20Z.
  constexpr time_t at12 = 1699999992, at20 = 1700000000;
  struct Case {
    const char* tz;
    time_t sec;
    long nsec;
    std::string want;
  } cases[] = {
      {"UTC0", at20, 0, "2023-11-14T22:13:20Z"},
      {"UTC0", at12, 340000000, "2023-11-14T22:13:12.34Z"},
      {"UTC0", at12, 340999999, "2023-11-14T22:13:12.34Z"},
      {"UTC0", at12, 5000000, "2023-11-14T22:13:12.005Z"},
      {"UTC0", at12, 999999, "2023-11-14T22:13:12Z"},
      {"IST-5:30", at12, 340000000, "2023-11-15T03:43:12.34+05:30"},
      {"EST5", at20, 0, "2023-11-14T17:13:20-05:00"},
      // Past what a clock counting nanoseconds in 64 bits can hold.
      {"UTC0", 10413792000, 123456789, "2300-01-01T00:00:00.123Z"},
      {"UTC0", -1, 500000000, "1969-12-31T23:59:59.5Z"},
  };
  File given;
  given.Id = "loc";
  given.Name = "hello";
  given.MimeType = "text/plain";
  given.Size = 11;
  // The stored name gains .txt from the text/plain type, so the local file is hello.txt.
  std::string path = ctx.CacheDir + "/loc/hello.txt";
  ASSERT_FALSE(ctx.GetFileDir("loc").err);
  WriteFile(path, "hello world");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.want);
    Tz tz(c.tz);
    // Both the access and modification times are set to the case's seconds and nanoseconds; flag 0
    // follows symlinks.
    struct timespec times[2] = {{c.sec, c.nsec}, {c.sec, c.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto got = ctx.GetLocalFile(given);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.path, path);
    EXPECT_EQ(got.file.ModifiedTime, c.want);
    EXPECT_EQ(got.file.Md5Checksum, "5eb63bbbe01eeed093cb22bb8f5acdc3");
    EXPECT_EQ(got.file.Size, 11);
    // GetLocalFile returns a new record, and the File passed in keeps its empty ModifiedTime.
    EXPECT_EQ(given.ModifiedTime, "");
    EXPECT_EQ(lines(recorder().Take()), std::vector<std::string>{"debug GetLocalFile done on fid:loc"});
  }

  File absent = given;
  absent.Name = "missing";
  // A missing local file still yields its computed path, but with an empty record and a single
  // debug line.
  auto got = ctx.GetLocalFile(absent);
  EXPECT_TRUE(got.err);
  EXPECT_EQ(got.path, ctx.CacheDir + "/loc/missing.txt");
  EXPECT_EQ(got.file, File{});
  EXPECT_EQ(lines(recorder().Take()), std::vector<std::string>{"debug file open failed"});
}
