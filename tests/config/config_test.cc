/*
 * Tests for Load, which reads config.toml from a cache folder and returns three settings together
 * with an error. A parameterized table gives each case the file text or no file, the values
 * expected back, and a fragment the error message must contain. The remaining tests cover
 * file-system cases such as a folder where the file should be. In the table, every case that
 * expects an error also expects all three values at their defaults: 100 files, lock on, 3600
 * seconds.
 */
#include "client/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

#include "tests/support/support.h"

namespace kivo::config {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;
using ::testing::HasSubstr;

// One row of the table. An empty errorHas means Load must succeed; otherwise the message must
// contain it, which is usually the offending key or the line of a syntax error.
struct LoadCase {
  std::string name;
  std::optional<std::string> file;  // nullopt: no config.toml
  uint64_t cacheFilesMax;
  bool lockFeatureOn;
  uint64_t lockDurationSeconds;
  std::string errorHas;  // "" means no error
};

// Lets gtest print a failing parameter by its name instead of as raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class LoadTable : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTable, ValuesAndError) {
  const LoadCase& c = GetParam();
  TempDir dir;
  // Without a file the folder still exists, but it holds no config.toml.
  if (c.file) WriteFile(dir / "config.toml", *c.file);

  auto got = Load(dir.path());

  EXPECT_EQ(got.value.CacheFilesMax, c.cacheFilesMax);
  EXPECT_EQ(got.value.LockFeatureOn, c.lockFeatureOn);
  EXPECT_EQ(got.value.LockDurationSeconds, c.lockDurationSeconds);
  if (c.errorHas.empty()) {
    EXPECT_FALSE(got.err) << got.err.Message();
  } else {
    ASSERT_TRUE(got.err);
    EXPECT_THAT(got.err.Message(), HasSubstr(c.errorHas));
  }
}

// Only top-level keys count. A key matches in any case, but the exact lower-case spelling wins
// when both are present, and a key inside a table or given dotted is ignored. A wrong type or a
// negative count fails, and the largest signed 64-bit TOML integer fits the unsigned field. The
// last argument makes each case's name part of its test name.
INSTANTIATE_TEST_SUITE_P(
    Config, LoadTable,
    ::testing::Values(
        LoadCase{"NoFile", std::nullopt, 100, true, 3600, ""},
        LoadCase{"EmptyFile", "", 100, true, 3600, ""},
        LoadCase{"OnlyLockFeatureOff", "lock_feature_on = false\n", 100, false, 3600, ""},
        LoadCase{"AllThree", "cache_files_max = 7\nlock_feature_on = false\nlock_duration_seconds = 60\n", 7, false,
                 60, ""},
        LoadCase{"Zeroes", "cache_files_max = 0\nlock_duration_seconds = 0\n", 0, true, 0, ""},
        LoadCase{"LargestTomlInteger", "lock_duration_seconds = 9223372036854775807\n", 100, true,
                 9223372036854775807ULL, ""},
        LoadCase{"UnrelatedKeyOnly", "colour = \"blue\"\n", 100, true, 3600, ""},
        LoadCase{"KeyInCapitals", "CACHE_FILES_MAX = 5\n", 5, true, 3600, ""},
        LoadCase{"ExactSpellingWinsOverOtherCase", "Cache_Files_Max = 5\ncache_files_max = 6\n", 6, true, 3600, ""},
        LoadCase{"KeysInsideTablesIgnored", "[client]\ncache_files_max = 5\nlock_feature_on = false\n", 100, true, 3600,
                 ""},
        LoadCase{"DottedKeyIgnored", "client.cache_files_max = 5\n", 100, true, 3600, ""},
        LoadCase{"CountAsQuotedString", "cache_files_max = \"12\"\n", 100, true, 3600, "cache_files_max"},
        LoadCase{"FlagAsString", "lock_feature_on = \"false\"\n", 100, true, 3600, "lock_feature_on"},
        LoadCase{"CountAsFloat", "lock_duration_seconds = 1.5\n", 100, true, 3600, "lock_duration_seconds"},
        LoadCase{"CountAsTable", "[cache_files_max]\nx = 1\n", 100, true, 3600, "cache_files_max"},
        LoadCase{"NegativeCount", "cache_files_max = -1\n", 100, true, 3600, "-1"},
        LoadCase{"WrongTypeInCapitals", "LOCK_FEATURE_ON = 1\n", 100, true, 3600, "LOCK_FEATURE_ON"},
        LoadCase{"SyntaxError", "cache_files_max = \n", 100, true, 3600, "line 1"},
        LoadCase{"SyntaxErrorAfterGoodKey", "lock_feature_on = false\ncache_files_max = = 3\n", 100, true, 3600,
                 "line 2"}),
    [](const auto& info) { return info.param.name; });

// Only the failing key is certain to keep its default; the good one may or
// may not have been applied before the failure.
TEST(Load, WrongTypeKeepsTheFailingKeysDefault) {
  TempDir dir;
  WriteFile(dir / "config.toml", "lock_feature_on = false\nlock_duration_seconds = \"long\"\n");
  auto got = Load(dir.path());
  ASSERT_TRUE(got.err);
  // The string for lock_duration_seconds is what fails here, so that value stays 3600;
  // CacheFilesMax is absent from the file and stays at its default as well.
  EXPECT_EQ(got.value.LockDurationSeconds, 3600u);
  EXPECT_EQ(got.value.CacheFilesMax, 100u);
}

TEST(Load, FolderInPlaceOfTheFileIsAReadError) {
  TempDir dir;
  // A directory named config.toml exists but cannot be read as a file. The error must name the
  // path and the reason, and all three values stay at their defaults.
  ASSERT_EQ(::mkdir((dir / "config.toml").c_str(), 0700), 0);
  auto got = Load(dir.path());
  ASSERT_TRUE(got.err);
  EXPECT_THAT(got.err.Message(), HasSubstr(dir / "config.toml"));
  EXPECT_THAT(got.err.Message(), HasSubstr("directory"));
  EXPECT_EQ(got.value.CacheFilesMax, 100u);
  EXPECT_TRUE(got.value.LockFeatureOn);
  EXPECT_EQ(got.value.LockDurationSeconds, 3600u);
}

TEST(Load, CacheFolderThatIsAFileIsAReadError) {
  TempDir dir;
  // Here the cache folder itself is a plain file, so reaching config.toml beneath it fails and the
  // failure is reported, unlike the missing folder below.
  WriteFile(dir / "cache", "not a folder");
  auto got = Load(dir / "cache");
  ASSERT_TRUE(got.err);
  EXPECT_THAT(got.err.Message(), HasSubstr("config.toml"));
  EXPECT_EQ(got.value.CacheFilesMax, 100u);
}

TEST(Load, MissingCacheFolderCountsAsNoFile) {
  TempDir dir;
  // A cache folder that does not exist is treated like an absent config file: the defaults and no
  // error.
  auto got = Load(dir / "never-made");
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.value.CacheFilesMax, 100u);
}

TEST(Load, DefaultConfigHoldsTheDefaults) {
  EXPECT_EQ(DefaultConfig.CacheFilesMax, 100u);
  EXPECT_TRUE(DefaultConfig.LockFeatureOn);
  EXPECT_EQ(DefaultConfig.LockDurationSeconds, 3600u);
}

}  // namespace
}  // namespace kivo::config
