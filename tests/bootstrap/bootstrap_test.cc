/*
 * Tests for the bootstrap helpers that build the log file name, stamp times and carry the property
 * list. makeLogFilename fills a template against the environment that testEnv() builds; table rows
 * compare the result either to exact text, with "~" standing for the folder in KIVO_TEST_HOME, or
 * to a regular expression when the value depends on the clock. Parse errors come back bare, while
 * fill errors gain the "Cannot generate log file path:" prefix; interpolateLogFilename prints
 * either kind and exits with status 2. logTimestamp is checked under a fixed TZ, which the test
 * puts back afterwards.
 */
#include "client/bootstrap/bootstrap.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>

namespace kivo::bootstrap {
namespace {

namespace fs = std::filesystem;

// KIVO_TEST_HOME must be set by the runner, since the value is turned straight into a std::string.
std::string home() { return std::getenv("KIVO_TEST_HOME"); }

// Each call builds a fresh Env; expectations such as "test-oss-4.5.6.log" and
// ".syncclient-test-oss" follow from these two arguments.
env::Env testEnv() { return env::NewEnv("test-oss", "4.5.6"); }

struct NameCase {
  std::string name;
  std::string tmpl;
  std::string want;  // "" when wantPattern decides
  std::string wantPattern;
};

// Lets gtest print a failing row as its quoted name rather than as raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class LogFilename : public ::testing::TestWithParam<NameCase> {};

TEST_P(LogFilename, Filled) {
  const NameCase& c = GetParam();
  auto got = makeLogFilename(c.tmpl, testEnv());
  ASSERT_FALSE(got.err) << got.err.Message();
  // A non-empty pattern wins over want, and regex_match must cover the whole value, not just part
  // of it.
  if (!c.wantPattern.empty()) {
    EXPECT_TRUE(std::regex_match(got.value, std::regex(c.wantPattern))) << got.value;
  } else {
    // "~" in the expectation stands for the fake home folder.
    std::string want = c.want;
    // Only the first "~" is replaced, which is all any row uses.
    if (auto at = want.find('~'); at != std::string::npos) want.replace(at, 1, home());
    EXPECT_EQ(got.value, want);
  }
}

// The Timestamp row expects 14 digits, a dot and 3 digits, the same form as "20240131235959.999"
// in LogTimestamp below.
INSTANTIATE_TEST_SUITE_P(
    Templates, LogFilename,
    ::testing::Values(
        NameCase{"NoPlaceholder", "/var/tmp/fixed.log", "/var/tmp/fixed.log", ""},
        NameCase{"LaunchersTemplate", "{{.Env.CacheFolderPath}}/logs/bootstrap.log",
                 "~/.syncclient-test-oss/logs/bootstrap.log", ""},
        NameCase{"EmbeddedFieldOfEnv", "{{.Env.NativeHostId}}", "com.velmora.syncclient.oss.test", ""},
        NameCase{"EnvConfigByName", "{{.Env.EnvConfig.AllowedExtensionId}}", "_", ""},
        NameCase{"VersionAndName", "{{.Env.Env}}-{{.Env.Version}}.log", "test-oss-4.5.6.log", ""},
        NameCase{"UserConfigNotLoadedYet",
                 "{{.Env.UserConfig.CacheFilesMax}}/{{.Env.UserConfig.LockFeatureOn}}/"
                 "{{.Env.UserConfig.LockDurationSeconds}}",
                 "0/false/0", ""},
        NameCase{"Timestamp", "/l/{{.Timestamp}}.log", "", "/l/[0-9]{14}\\.[0-9]{3}\\.log"}),
    [](const auto& info) { return info.param.name; });

TEST(LogFilename, CurrentDirIsTheExecutablesFolder) {
  auto got = makeLogFilename("{{.CurrentDir}}/app.log", testEnv());
  ASSERT_FALSE(got.err) << got.err.Message();
  // The expected folder is the one holding the running test binary, read through the
  // /proc/self/exe link.
  EXPECT_EQ(got.value, fs::read_symlink("/proc/self/exe").parent_path().string() + "/app.log");
}

// Only the unclosed action is a parse error, so only it lacks the prefix; the others fail at
// position 1:2, and a lowercase field is reported as unexported.
TEST(LogFilename, TemplateErrors) {
  struct {
    std::string tmpl, message;
  } cases[] = {
      {"{{.Env.CacheFolderPath}/logs", "template: logFilename:1: unclosed action"},
      {"{{.Env.Nope}}",
       "Cannot generate log file path: template: logFilename:1:2: executing \"logFilename\" at <.Env.Nope>: can't "
       "evaluate field Nope in type env.Env"},
      {"{{.Env.UserConfig.Nope}}",
       "Cannot generate log file path: template: logFilename:1:2: executing \"logFilename\" at "
       "<.Env.UserConfig.Nope>: can't evaluate field Nope in type config.Config"},
      {"{{.Nope}}",
       "Cannot generate log file path: template: logFilename:1:2: executing \"logFilename\" at <.Nope>: can't "
       "evaluate field Nope in type bootstrap.templateData"},
      {"{{.Env.cacheFolderName}}",
       "Cannot generate log file path: template: logFilename:1:2: executing \"logFilename\" at "
       "<.Env.cacheFolderName>: cacheFolderName is an unexported field of struct type env.Env"},
  };
  for (const auto& c : cases) {
    auto got = makeLogFilename(c.tmpl, testEnv());
    ASSERT_TRUE(got.err) << c.tmpl;
    EXPECT_EQ(got.err.Message(), c.message);
  }
}

TEST(InterpolateLogFilenameDeathTest, UnreadableTemplateStopsWithStatus2) {
  env::Env e = testEnv();
  // The death test runs in a child process; the anchored pattern demands that stderr hold exactly
  // the message and one line feed.
  EXPECT_EXIT(interpolateLogFilename("/x/{{.Env.Env", e), ::testing::ExitedWithCode(2),
              "^template: logFilename:1: unclosed action\n$");
}

TEST(InterpolateLogFilenameDeathTest, UnfillableTemplateStopsWithStatus2) {
  env::Env e = testEnv();
  // Dots are escaped because the expected text is a regular expression.
  EXPECT_EXIT(interpolateLogFilename("{{.Env.Nope}}", e), ::testing::ExitedWithCode(2),
              "^Cannot generate log file path: template: logFilename:1:2: executing \"logFilename\" at "
              "<\\.Env\\.Nope>: can't evaluate field Nope in type env\\.Env\n$");
}

TEST(LogTimestamp, LocalTimeWithMillisecondsCut) {
  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  ::tzset();
  using namespace std::chrono;
  // 2024-01-31T21:59:59.9996Z
  auto t = system_clock::time_point(seconds(1706738399)) + microseconds(999600);
  // 21:59:59.9996Z plus two hours is 23:59:59.9996; the fraction is cut to .999, not rounded,
  // which would have rolled over to the next day.
  EXPECT_EQ(logTimestamp(t), "20240131235959.999");
  // Seven milliseconds are padded to three digits, giving "007".
  EXPECT_EQ(logTimestamp(system_clock::time_point(seconds(1706738399)) + milliseconds(7)), "20240131235959.007");
  // TZ is put back, or unset if it was absent, and tzset runs again so that later tests see the
  // old zone.
  if (oldTz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(InfoPlist, CarriedByTheExecutable) {
  std::string_view plist = InfoPlist();
  // The tab and line feed between key and value are part of the expected text.
  EXPECT_NE(plist.find("<key>CFBundleName</key>\n\t<string>RYX</string>"), std::string_view::npos) << plist;
  EXPECT_NE(plist.find("<key>NSAppleEventsUsageDescription</key>"), std::string_view::npos);
}

}  // namespace
}  // namespace kivo::bootstrap
