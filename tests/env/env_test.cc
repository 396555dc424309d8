#include "client/env/env.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/common/fd.h"
#include "client/helper/log/log.h"
#include "tests/support/support.h"

namespace kivo::env {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Set by the test main: the home folder the user database reports for us.
std::string home() { return std::getenv("KIVO_TEST_HOME"); }

unsigned modeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sends standard log lines into a file for the life of the object.
class CapturedLog {
 public:
  CapturedLog() {
    auto f = OpenFile(dir_ / "log", O_RDWR | O_CREAT | O_TRUNC, 0600);
    fd_ = std::move(f.value);
    log::SetDestination(fd_.get());
  }
  ~CapturedLog() { log::SetDestination(STDERR_FILENO); }
  std::string Text() const { return testsupport::ReadFile(dir_ / "log"); }

 private:
  testsupport::TempDir dir_;
  UniqueFd fd_;
};

class ScopedVar {
 public:
  ScopedVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVar() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct Row {
  std::string requested;
  std::string env;
  std::string nativeHostId;
  std::string cacheFolderName;
};

void PrintTo(const Row& c, std::ostream* os) { *os << '"' << c.requested << '"'; }

class EnvRows : public ::testing::TestWithParam<Row> {};

TEST_P(EnvRows, RecordAndCacheFolder) {
  const Row& r = GetParam();
  ScopedVar noUpload("KIVO_LOG_UPLOAD_URL", nullptr);
  std::error_code ec;
  fs::remove_all(home() + "/" + r.cacheFolderName, ec);

  Env e = NewEnv(r.requested, "2.3.1");

  EXPECT_EQ(e.Env, r.env);
  EXPECT_EQ(e.Version, "2.3.1");
  EXPECT_EQ(e.EnvConfig.NativeHostId, r.nativeHostId);
  EXPECT_EQ(e.EnvConfig.cacheFolderName, r.cacheFolderName);
  EXPECT_EQ(e.CacheFolderPath, home() + "/" + r.cacheFolderName);
  if (r.env == "test-oss") {
    EXPECT_EQ(e.EnvConfig.AllowedExtensionId, "_");
  } else {
    EXPECT_TRUE(std::regex_match(e.EnvConfig.AllowedExtensionId, std::regex("[a-p]{32}")))
        << e.EnvConfig.AllowedExtensionId;
  }
  EXPECT_TRUE(std::regex_match(e.LogUploadURL, std::regex("https://[a-z0-9.-]+"))) << e.LogUploadURL;
  // Loading comes later; until then the settings are all zero.
  EXPECT_EQ(e.UserConfig.CacheFilesMax, 0u);
  EXPECT_FALSE(e.UserConfig.LockFeatureOn);
  EXPECT_EQ(e.UserConfig.LockDurationSeconds, 0u);

  EXPECT_TRUE(fs::is_directory(e.CacheFolderPath));
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(modeOf(e.CacheFolderPath), 0700u & ~mask);
}

// What each environment must be, written out here rather than read from
// the table under test.
const std::vector<Row> kRows = {
    {"test-oss", "test-oss", "com.velmora.syncclient.oss.test", ".syncclient-test-oss"},
    {"dev-oss", "dev-oss", "com.velmora.syncclient.oss.dev", ".syncclient-dev-oss"},
    {"", "dev-oss", "com.velmora.syncclient.oss.dev", ".syncclient-dev-oss"},
    {"staging-oss", "staging-oss", "com.velmora.syncclient.oss.staging", ".syncclient-staging-oss"},
    {"eap-oss", "eap-oss", "com.velmora.syncclient.oss.eap", ".syncclient-eap-oss"},
    {"preprod-oss", "preprod-oss", "com.velmora.syncclient.oss.preprod", ".syncclient-preprod-oss"},
    {"prod-oss", "prod-oss", "com.velmora.syncclient.oss", ".syncclient-oss"},
};

// Every row of the table is one of the expected ones, and they are the
// names of the data file that CMake reads, in its order: a row added in one
// place only fails here.
TEST(EnvTable, RowsAreTheDataFilesNamesAndAllExpected) {
  std::vector<std::string> listed;
  for (const auto& line : testsupport::Lines(testsupport::ReadFile(KIVO_SOURCE_DIR "/client/env/environments.txt"))) {
    if (!line.empty() && line[0] != '#') listed.push_back(line);
  }
  std::vector<std::string> names;
  for (const EnvRow& row : Environments()) {
    SCOPED_TRACE(std::string(row.name));
    names.emplace_back(row.name);
    auto expected = std::find_if(kRows.begin(), kRows.end(), [&](const Row& r) { return r.requested == row.name; });
    ASSERT_NE(expected, kRows.end()) << "a row without its expected values here";
    EXPECT_EQ(row.nativeHostId, expected->nativeHostId);
    EXPECT_EQ(row.cacheFolderName, expected->cacheFolderName);
  }
  EXPECT_EQ(names, listed);
  EXPECT_EQ(kRows.size(), names.size() + 1) << "one expected row per environment, and the empty name";
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnvRows, ::testing::ValuesIn(kRows),
    [](const auto& info) { return info.param.requested.empty() ? std::string("Empty") : [&] {
      std::string n = info.param.requested;
      n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
      return n;
    }(); });

TEST(NewEnv, ExtensionIdsDiffer) {
  std::set<std::string> ids;
  for (const char* name : {"dev-oss", "staging-oss", "eap-oss", "preprod-oss", "prod-oss"}) {
    ids.insert(NewEnv(name, "1").EnvConfig.AllowedExtensionId);
  }
  EXPECT_EQ(ids.size(), 5u);
}

TEST(NewEnv, VersionKeptAsGivenOrDevWhenEmpty) {
  EXPECT_EQ(NewEnv("prod-oss", "").Version, "dev-oss");
  EXPECT_EQ(NewEnv("prod-oss", "not a version!").Version, "not a version!");
}

TEST(NewEnvDeathTest, UnknownNameStopsBeforeAnythingElse) {
  std::string folder = home() + "/.syncclient-oss";
  std::error_code ec;
  fs::remove_all(folder, ec);
  EXPECT_EXIT(NewEnv("Prod-oss", "1.0.0"), ::testing::ExitedWithCode(2), "^Env Prod-oss is not a recognized\n$");
  EXPECT_FALSE(fs::exists(folder));
}

struct UploadCase {
  std::string env;
  bool followsVariable;
};

void PrintTo(const UploadCase& c, std::ostream* os) { *os << '"' << c.env << '"'; }

class UploadURL : public ::testing::TestWithParam<UploadCase> {};

TEST_P(UploadURL, VariableAppliesOnlyOutsideTheFixedEnvironments) {
  const UploadCase& c = GetParam();
  std::string fixed, stagingFixed;
  {
    ScopedVar unset("KIVO_LOG_UPLOAD_URL", nullptr);
    fixed = logUploadURL(c.env);
    stagingFixed = logUploadURL("staging-oss");
    ScopedVar empty("KIVO_LOG_UPLOAD_URL", "");
    EXPECT_EQ(logUploadURL(c.env), fixed) << "an empty variable counts as unset";
  }
  ScopedVar set("KIVO_LOG_UPLOAD_URL", "http://127.0.0.1:9/up load");
  Env e = NewEnv(c.env, "1");
  if (c.followsVariable) {
    EXPECT_EQ(fixed, stagingFixed);
    EXPECT_EQ(e.LogUploadURL, "http://127.0.0.1:9/up load");
  } else {
    EXPECT_NE(fixed, stagingFixed);
    EXPECT_EQ(e.LogUploadURL, fixed);
  }
}

INSTANTIATE_TEST_SUITE_P(Envs, UploadURL,
                         ::testing::Values(UploadCase{"test-oss", true}, UploadCase{"dev-oss", true},
                                           UploadCase{"staging-oss", true}, UploadCase{"eap-oss", false},
                                           UploadCase{"preprod-oss", false}, UploadCase{"prod-oss", false}),
                         [](const auto& info) {
                           std::string n = info.param.env;
                           n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                           return n;
                         });

TEST(LogUploadURL, FixedEndpointsAreDistinctOrigins) {
  ScopedVar unset("KIVO_LOG_UPLOAD_URL", nullptr);
  std::set<std::string> urls;
  for (const char* name : {"prod-oss", "eap-oss", "preprod-oss", "staging-oss"}) urls.insert(logUploadURL(name));
  EXPECT_EQ(urls.size(), 4u);
  for (const auto& u : urls) EXPECT_TRUE(std::regex_match(u, std::regex("https://[a-z0-9.-]+"))) << u;
}

TEST(NewEnv, ExistingFolderKeptAsItIsAndNothingLogged) {
  std::string folder = home() + "/.syncclient-staging-oss";
  std::error_code ec;
  fs::remove_all(folder, ec);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  CapturedLog log;
  Env e = NewEnv("staging-oss", "1");
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(modeOf(folder), 0755u);
}

TEST(NewEnv, FolderBlockedByAFileIsLoggedAndTheRecordReturned) {
  std::string folder = home() + "/.syncclient-eap-oss";
  std::error_code ec;
  fs::remove_all(folder, ec);
  testsupport::WriteFile(folder, "in the way");
  CapturedLog log;
  Env e = NewEnv("eap-oss", "1");
  EXPECT_EQ(e.CacheFolderPath, folder);
  EXPECT_THAT(log.Text(), HasSubstr(" level=error msg=\"NewEnv: unable to make cache folder \\\"" + folder +
                                    "\\\"\" error=\"mkdir " + folder + ": not a directory\"\n"));
  fs::remove(folder, ec);
}

TEST(NewEnv, ALinkAtTheFolderMakesWayForAFolderOfItsOwn) {
  const std::string folder = home() + "/.syncclient-preprod-oss";
  const std::string elsewhere = home() + "/elsewhere";
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a folder");
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::remove_all(elsewhere, ec);
    if (!dangling) {
      ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
      testsupport::WriteFile(elsewhere + "/theirs", "kept");
    }
    ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
    CapturedLog log;
    Env e = NewEnv("preprod-oss", "1");
    EXPECT_EQ(e.CacheFolderPath, folder);
    EXPECT_EQ(log.Text().find("level=error"), std::string::npos) << log.Text();
    EXPECT_THAT(log.Text(), HasSubstr(" level=warning msg=\"Removing " + folder + ": not a folder\"\n"));
    struct stat st;
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(modeOf(folder), 0700u);
    if (dangling) {
      EXPECT_FALSE(fs::exists(elsewhere));
    } else {
      EXPECT_EQ(testsupport::ReadFile(elsewhere + "/theirs"), "kept");
      EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    }
  }
}

TEST(LoadUserConfig, StoresValuesAlsoWithAnError) {
  Env e = NewEnv("dev-oss", "1");
  testsupport::WriteFile(e.CacheFolderPath + "/config.toml", "lock_feature_on = false\n");
  EXPECT_FALSE(e.LoadUserConfig());
  EXPECT_EQ(e.UserConfig.CacheFilesMax, 100u);
  EXPECT_FALSE(e.UserConfig.LockFeatureOn);
  EXPECT_EQ(e.UserConfig.LockDurationSeconds, 3600u);

  testsupport::WriteFile(e.CacheFolderPath + "/config.toml", "cache_files_max = 'many'\n");
  kivo::Error err = e.LoadUserConfig();
  EXPECT_TRUE(err);
  EXPECT_EQ(e.UserConfig.CacheFilesMax, 100u);
  EXPECT_TRUE(e.UserConfig.LockFeatureOn);
  fs::remove(e.CacheFolderPath + "/config.toml");
}

TEST(FormatWithNames, EveryFieldByNameInDeclarationOrder) {
  Env e;
  e.EnvConfig = {"com.example.host", "abcdefghijklmnopabcdefghijklmnop", ".folder"};
  e.UserConfig = {42, true, 7};
  e.CacheFolderPath = "/home/u/.folder";
  e.Env = "dev-oss";
  e.Version = "9.8.7";
  e.LogUploadURL = "https://up.example";
  EXPECT_EQ(FormatWithNames(e),
            "{EnvConfig:{NativeHostId:com.example.host AllowedExtensionId:abcdefghijklmnopabcdefghijklmnop "
            "cacheFolderName:.folder} UserConfig:{CacheFilesMax:42 LockFeatureOn:true LockDurationSeconds:7} "
            "CacheFolderPath:/home/u/.folder Env:dev-oss Version:9.8.7 LogUploadURL:https://up.example}");
  Env zero;
  EXPECT_EQ(FormatWithNames(zero),
            "{EnvConfig:{NativeHostId: AllowedExtensionId: cacheFolderName:} UserConfig:{CacheFilesMax:0 "
            "LockFeatureOn:false LockDurationSeconds:0} CacheFolderPath: Env: Version: LogUploadURL:}");
}

}  // namespace
}  // namespace kivo::env
