/*
 * Unit tests for the shared helpers: error values that keep an errno through wrapping, path
 * cleaning and joining, hex formatting, quoting, duration and RFC 3339 time text, and per-platform
 * fact tables. Most tests are table-driven, with one struct of input and expected output per case,
 * so a failure reports the input that caused it. The time tests set TZ and call tzset before
 * formatting, then unset it and call tzset again. The local-time functions read the zone from the
 * process environment, which every test in the binary shares.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "client/common/error.h"
#include "client/common/hex.h"
#include "client/common/path.h"
#include "client/common/quote.h"
#include "client/common/timefmt.h"
#include "client/platform/platform.h"

using namespace kivo;

// Wrap puts its text and ": " in front of the message, while Errno still reports the innermost
// cause. For example, FromErrno("write", ENOSPC).Wrap("Cannot write /c/y") reads "Cannot write
// /c/y: write: No space left on device" and its Errno is ENOSPC. An error built from text alone,
// or a default one, reports errno 0.
TEST(Error, KeepsTheCauseThroughWrapping) {
  struct Case {
    Error err;
    std::string message;
    int cause;
  } cases[] = {
      {Error::FromErrno("open /ro/x", EROFS), "open /ro/x: Read-only file system", EROFS},
      {Error::FromErrno("write", ENOSPC).Wrap("Cannot write /c/y"), "Cannot write /c/y: write: No space left on device",
       ENOSPC},
      {Error::FromErrno("mkdir /etc/z", EACCES).Wrap("a").Wrap("b"), "b: a: mkdir /etc/z: Permission denied", EACCES},
      {Error("toml: bad").Wrap("config"), "config: toml: bad", 0},
      {Error(), "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.message);
    EXPECT_EQ(c.err.Errno(), c.cause) << c.message;
  }
}

// Clean works on the text alone. Repeated and trailing slashes collapse, "." drops out and ".."
// removes the element before it. A rooted path cannot climb above "/", so "/../a" is "/a". A
// relative path keeps the ".." it cannot cancel, so "a/b/../../.." is "..". An empty result is
// ".".
TEST(Path, CleanAndJoin) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},           {"/", "/"},         {"a//b/", "a/b"},     {"/a/./b/../c", "/a/c"},
      {"../a", "../a"},    {"/../a", "/a"},    {"a/..", "."},        {"a/b/../../..", ".."},
  };
  for (auto& c : cases) EXPECT_EQ(path::Clean(c.in), c.want) << c.in;
  // Join drops empty elements and does not double the slash after an element that already ends in
  // one.
  EXPECT_EQ(path::Join({"/home/u", "Library/Application Support/", "x.json"}),
            "/home/u/Library/Application Support/x.json");
  EXPECT_EQ(path::Join({"", "a", ""}), "a");
  // Dir of a bare name is ".", and Base ignores a trailing slash and returns the last real
  // element.
  EXPECT_EQ(path::Dir("/a/b/c.log"), "/a/b");
  EXPECT_EQ(path::Dir("c.log"), ".");
  EXPECT_EQ(path::Base("/a/b/RYX"), "RYX");
  EXPECT_EQ(path::Base("/a/b/"), "b");
}

TEST(Hex, DigitsBytesAndNumbers) {
  // The optional third argument selects upper-case digits, so each byte appears twice in out,
  // lower case then upper: 0xa5 adds "a5A5". A byte always takes two digits, even 0x00.
  std::string out;
  for (unsigned b : {0x00u, 0x0fu, 0x7fu, 0xa5u, 0xffu}) {
    AppendHexByte(out, static_cast<unsigned char>(b));
    AppendHexByte(out, static_cast<unsigned char>(b), true);
  }
  EXPECT_EQ(out, "00000f0F7f7Fa5A5ffFF");
  // HexBytes writes lower case and keeps a zero byte as "00"; a length of zero gives an empty
  // string.
  const uint8_t bytes[] = {0xde, 0xad, 0x00, 0xbe, 0xef};
  EXPECT_EQ(HexBytes(bytes, sizeof bytes), "dead00beef");
  EXPECT_EQ(HexBytes(bytes, 0), "");

  // HexNumber prints the shortest run of digits after "0x", so 0 is "0x0" and UINT64_MAX needs all
  // sixteen digits.
  struct Case {
    uint64_t in;
    std::string want;
  } cases[] = {
      {0, "0x0"}, {0xa, "0xa"}, {0x10, "0x10"}, {0x7f0012345678, "0x7f0012345678"}, {UINT64_MAX, "0xffffffffffffffff"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(HexNumber(c.in), c.want);
    // The allocation-free form writes the same digits just before the end
    // it is given, and nothing outside them.
    char buf[kMaxHexNumberDigits + 2];
    std::fill(std::begin(buf), std::end(buf), '#');
    char* end = buf + kMaxHexNumberDigits + 1;
    // PutHexNumber writes backwards from end, without the 0x prefix, and returns where its digits
    // begin. The guard checks on buf[0] and *end catch a write past either side, even for the
    // longest value.
    char* begin = PutHexNumber(end, c.in);
    EXPECT_EQ(std::string(begin, end), c.want.substr(2));
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(*end, '#');
  }
}

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
  };
  for (auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Once a larger unit is used, every smaller unit is written even when it is zero, so 1h plus 500ms
// gives "1h0m0.5s". The fraction drops trailing zeros, giving "1.3s" rather than "1.300s". Under a
// second the text is in milliseconds, and zero is "0s".
TEST(TimeFmt, DurationTexts) {
  using namespace std::chrono;
  EXPECT_EQ(timefmt::Duration(1500ms), "1.5s");
  EXPECT_EQ(timefmt::Duration(2min + 3250ms), "2m3.25s");
  EXPECT_EQ(timefmt::Duration(1h + 500ms), "1h0m0.5s");
  EXPECT_EQ(timefmt::Duration(1300ms), "1.3s");
  EXPECT_EQ(timefmt::Duration(350ms), "350ms");
  EXPECT_EQ(timefmt::Duration(0s), "0s");
}

// Without the second argument Rfc3339Local drops the sub-second digits. With true it adds them
// with trailing zeros trimmed, giving .34 and not .340. UTC is written as Z and any other zone as
// a signed hours:minutes offset.
TEST(TimeFmt, Rfc3339InTwoZones) {
  using namespace std::chrono;
  auto t = system_clock::from_time_t(1700000000) + 340ms;  // 2023-11-14T22:13:20.34Z
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(timefmt::Rfc3339Local(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(timefmt::Rfc3339Local(t, true), "2023-11-14T22:13:20.34Z");
  ::setenv("TZ", "America/St_Johns", 1);  // a zone with a half-hour offset
  ::tzset();
  EXPECT_EQ(timefmt::Rfc3339Local(t), "2023-11-14T18:43:20-03:30");
  ::unsetenv("TZ");
  ::tzset();
}

// File times come as seconds and nanoseconds and may lie anywhere a 64-bit
// time_t reaches; only years 0-9999 have a text.
TEST(TimeFmt, Rfc3339FromSecondsOverTheWholeYearRange) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Every case is read in UTC. A time within years 0 to 9999 formats with a trimmed fraction; for
  // example, 253402300799 s plus 999000000 ns gives the last millisecond of 9999. One second past
  // either end must come back as an error with an empty value.
  struct Case {
    std::time_t sec;
    long nsec;
    const char* want;  // nullptr: out of range
  } cases[] = {
      {10413792000, 120000000, "2300-01-01T00:00:00.12Z"},
      {-11676096000, 0, "1600-01-01T00:00:00Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      {253402300799, 999000000, "9999-12-31T23:59:59.999Z"},
      {253402300800, 0, nullptr},   // 10000-01-01
      {-62167219201, 0, nullptr},   // the last second of year -1
      {-62198755200, 0, nullptr},   // -0001-01-01
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sec);
    auto got = timefmt::Rfc3339LocalAt(c.sec, c.nsec, true);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.err);
      EXPECT_EQ(got.value, "");
    } else {
      ASSERT_FALSE(got.err) << got.err.Message();
      EXPECT_EQ(got.value, c.want);
    }
  }
  ::unsetenv("TZ");
  ::tzset();
}

// ForName returns null for an OS name it has no table for. The Linux table has an empty launcher
// argument prefix and no system profiler path, where the darwin table has both.
TEST(Platform, TablesHoldTheBrowserFolders) {
  const platform::Facts* mac = platform::ForName("darwin");
  ASSERT_NE(mac, nullptr);
  EXPECT_EQ(mac->downloadPlatform, "darwin-amd64");
  EXPECT_EQ(mac->nativeHostsSystemDir, "/Library/Google/Chrome/NativeMessagingHosts/");
  EXPECT_EQ(mac->nativeHostsUserDir, "Library/Application Support/Google/Chrome/NativeMessagingHosts/");
  EXPECT_EQ(mac->extensionsSystemDir, "/Library/Application Support/Google/Chrome/External Extensions/");
  EXPECT_EQ(mac->extensionsUserDir, "Library/Application Support/Google/Chrome/External Extensions/");
  EXPECT_EQ(mac->osName, "darwin");
  EXPECT_EQ(mac->launcherArgumentPrefix, "-psn_");
  EXPECT_EQ(mac->systemProfilerPath, "/usr/sbin/system_profiler");
  const platform::Facts* linux = platform::ForName("linux");
  ASSERT_NE(linux, nullptr);
  EXPECT_EQ(linux->downloadPlatform, "linux-amd64");
  EXPECT_EQ(linux->launcherArgumentPrefix, "");
  EXPECT_EQ(linux->systemProfilerPath, "");
  EXPECT_EQ(platform::ForName("windows"), nullptr);
}

// The running test binary's own path must come back absolute and contain the binary's name.
TEST(Platform, ExecutablePathIsAbsolute) {
  auto p = platform::ExecutablePath();
  ASSERT_FALSE(p.err) << p.err.Message();
  EXPECT_EQ(p.value.front(), '/');
  EXPECT_NE(p.value.find("common_test"), std::string::npos);
}
