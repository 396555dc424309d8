// Start-up of the built executable: environment, cache folder, log file,
// user configuration and the summary line, run under a fake home folder.
// Every run names a foreign extension, so the executable refuses the caller
// and ends without reading standard input.
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sys/stat.h>

#include "client/buildsettings/buildsettings.h"
#include "tests/support/support.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeHome;
using testsupport::ProcessOptions;
using testsupport::RunResult;
using testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Passed as the only argument by runRyx unless a test gives its own; its extension id differs from
// kProdExtensionId.
constexpr const char* kForeignOrigin = "chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/";
// The production row of the environment table.
constexpr const char* kProdExtensionId = "gajmcpnfbhoeldkiabjgmnocpefhkdli";
constexpr const char* kProdLogUploadURL = "https://logs.kivo.velmora.com";

// The expected lines hard-code these three build settings, so SetUp skips every fixture test under
// any other build.
bool defaultBuild() {
  return buildsettings::envString == "prod-oss" && buildsettings::versionString == "1.0.0" &&
         buildsettings::logLevelString == "info";
}

// Keeps the permission bits along with the setuid, setgid and sticky bits, and gives 0 when stat
// fails.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The mask can only be read by setting it, so it is set to 0 and put back at once. Expected modes
// clear its bits, e.g. 0700 & ~022 is 0700.
mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// vars cannot choose KIVO_LOG_UPLOAD_URL: it is assigned after the copy, so every run through here
// has the same value for it.
RunResult runRyx(const std::map<std::string, std::string>& vars,
                 const std::vector<std::string>& args = {kForeignOrigin}) {
  ProcessOptions opts;
  opts.argv = {KIVO_RYX_PATH};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  for (auto& [k, v] : vars) opts.env[k] = v;
  opts.env["KIVO_LOG_UPLOAD_URL"] = std::nullopt;
  return testsupport::Run(opts);
}

// A log line without its time field, which is checked for its form.
std::string withoutTime(const std::string& line) {
  // Compiled once; the time is anchored at the start of the line and may end in Z or in a ±hh:mm
  // offset.
  static const std::regex timeField(
      R"re(^time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})")re");
  std::smatch m;
  // The marker keeps a line without a valid time field from ever equalling an expected line, and
  // the failure shows the whole line.
  if (!std::regex_search(line, m, timeField)) return "<no time field> " + line;
  // Only the matched prefix is cut, so the result keeps the space before "level=", which is why
  // summaryLine starts with a space.
  return line.substr(static_cast<size_t>(m.length(0)));
}

// The exact summary line for the production row; userConfig fills the UserConfig braces, and the
// cache path is home plus "/.syncclient-oss".
std::string summaryLine(const std::string& home, const std::string& userConfig) {
  return " level=info msg=\"Initialized env {EnvConfig:{NativeHostId:com.velmora.syncclient.oss AllowedExtensionId:" +
         std::string(kProdExtensionId) + " cacheFolderName:.syncclient-oss} UserConfig:{" + userConfig +
         "} CacheFolderPath:" + home + "/.syncclient-oss Env:prod-oss Version:1.0.0 LogUploadURL:" +
         kProdLogUploadURL + "}\"";
}

class RyxStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!defaultBuild()) GTEST_SKIP() << "expectations are those of the default build (prod-oss, 1.0.0, info)";
    ASSERT_TRUE(fs::exists(KIVO_RYX_PATH)) << KIVO_RYX_PATH;
  }
  // The folder and the log file lie under the fake home, so each test starts with none of them
  // present.
  std::string cache() const { return home_.home() + "/.syncclient-oss"; }
  std::string logPath() const { return cache() + "/logs/bootstrap.log"; }
  std::vector<std::string> logLines() const { return testsupport::Lines(testsupport::ReadFile(logPath())); }

  TempDir root_;
  // root_ is declared before home_, and members are built in that order, so root_.path() already
  // exists when home_ is made from it.
  FakeHome home_{root_.path()};
};

TEST_F(RyxStartup, CacheFolderLogFileAndSummaryLine) {
  auto vars = home_.Env();
  // Production has its own upload endpoint; the variable does not apply.
  vars["KIVO_LOG_UPLOAD_URL"] = "https://elsewhere.example";
  // The process is set up by hand rather than through runRyx, which would overwrite
  // KIVO_LOG_UPLOAD_URL, so the summary can be checked to still name kProdLogUploadURL.
  ProcessOptions opts;
  opts.argv = {KIVO_RYX_PATH, kForeignOrigin};
  for (auto& [k, v] : vars) opts.env[k] = v;
  RunResult r = testsupport::Run(opts);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // New folders are expected at 0700 and the log file at 0600, each less the bits of the current
  // umask.
  EXPECT_EQ(modeOf(cache()), 0700u & ~currentUmask());
  EXPECT_EQ(modeOf(cache() + "/logs"), 0700u & ~currentUmask());
  EXPECT_EQ(modeOf(logPath()), 0600u & ~currentUmask());

  auto log = logLines();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(withoutTime(log[0]),
            summaryLine(home_.home(), "CacheFilesMax:100 LockFeatureOn:true LockDurationSeconds:3600"));
  // With no config.toml present, no line may report a config read error.
  for (const auto& l : log) EXPECT_THAT(l, Not(HasSubstr("Unable to read config file")));
  EXPECT_FALSE(fs::exists("/nonexistent-home-must-not-be-used"));
}

TEST_F(RyxStartup, EveryRunAppendsToTheSameLogFile) {
  ASSERT_EQ(runRyx(home_.Env()).status, 0);
  ASSERT_EQ(runRyx(home_.Env()).status, 0);
  int summaries = 0;
  // Two runs that find one summary line each: the second run appended to the file instead of
  // replacing it.
  for (const auto& l : logLines()) summaries += l.find("msg=\"Initialized env ") != std::string::npos;
  EXPECT_EQ(summaries, 2);
}

TEST_F(RyxStartup, ExistingCacheFolderKeepsItsMode) {
  ASSERT_EQ(::mkdir(cache().c_str(), 0755), 0);
  // mkdir alone could leave fewer bits because of the umask, so chmod sets exactly 0755; the run
  // must then neither change the mode nor report a failure.
  ASSERT_EQ(::chmod(cache().c_str(), 0755), 0);
  RunResult r = runRyx(home_.Env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modeOf(cache()), 0755u);
  EXPECT_THAT(r.err, Not(HasSubstr("unable to make cache folder")));
}

// The log file of this run can be the oldest of the folder (nothing written
// to it for days, ten newer files beside it): retention never takes it.
TEST_F(RyxStartup, RetentionKeepsTheOpenLogFile) {
  fs::create_directories(cache() + "/logs");
  // Ten newer files sit beside the log, which is set nine days into the past.
  for (int i = 0; i < 10; ++i) testsupport::WriteFile(cache() + "/logs/upload-" + std::to_string(i) + ".log", "x");
  testsupport::WriteFile(logPath(), "an earlier run's line\n", 0600);
  fs::last_write_time(logPath(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 9));

  RunResult r = runRyx(home_.Env());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string log = testsupport::ReadFile(logPath());
  // The earlier line must still open the file: the file was neither replaced nor deleted, and the
  // new lines went after it.
  EXPECT_EQ(log.rfind("an earlier run's line\n", 0), 0u) << log;
  EXPECT_THAT(log, HasSubstr("msg=\"Initialized env "));
  EXPECT_THAT(log, Not(HasSubstr("Deleting old log file bootstrap.log")));
}

// One config.toml setup with the UserConfig text the summary must show and a piece of text the
// error line must contain.
struct ConfigCase {
  std::string name;
  // nullopt: none; "/": a folder named config.toml; "|": a FIFO; "@<path>": a
  // link to path.
  std::optional<std::string> file;
  std::string userConfig;
  std::string errorHas;  // "" : no error line
};

// Joins the given number of "a" parts with dots: 3 gives "a.a.a", so n parts hold n-1 dots in 2n-1
// characters.
std::string dottedKey(int parts) {
  std::string key = "a";
  for (int i = 1; i < parts; ++i) key += ".a";
  return key;
}

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class RyxConfig : public RyxStartup, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(RyxConfig, SummaryShowsLoadedValuesAndErrorsAreLogged) {
  const ConfigCase& c = GetParam();
  // The cache folder is made first so that config.toml, in whatever form, can be placed inside it.
  ASSERT_EQ(::mkdir(cache().c_str(), 0700), 0);
  // Comparing the optional with "/" is false when it holds nothing, so the Absent row falls
  // through every branch and writes no file.
  if (c.file == "/") {
    ASSERT_EQ(::mkdir((cache() + "/config.toml").c_str(), 0700), 0);
  } else if (c.file == "|") {
    ASSERT_EQ(::mkfifo((cache() + "/config.toml").c_str(), 0600), 0);
  } else if (c.file && c.file->rfind("@", 0) == 0) {
    // The link points at the text after "@", e.g. "/dev/zero".
    ASSERT_EQ(::symlink(c.file->c_str() + 1, (cache() + "/config.toml").c_str()), 0);
  } else if (c.file) {
    testsupport::WriteFile(cache() + "/config.toml", *c.file);
  }

  RunResult r = runRyx(home_.Env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  auto log = logLines();
  // log.size() serves as "not found"; summaryAt keeps the first summary line, while errorAt ends
  // on the last error line.
  size_t summaryAt = log.size(), errorAt = log.size();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].find("msg=\"Initialized env ") != std::string::npos && summaryAt == log.size()) summaryAt = i;
    if (log[i].find("msg=\"Unable to read config file\"") != std::string::npos) errorAt = i;
  }
  ASSERT_LT(summaryAt, log.size());
  EXPECT_EQ(withoutTime(log[summaryAt]), summaryLine(home_.home(), c.userConfig));
  if (c.errorHas.empty()) {
    EXPECT_EQ(errorAt, log.size()) << log[errorAt];
  } else {
    ASSERT_LT(errorAt, log.size());
    // The read error must be logged before the summary that shows the resulting values.
    EXPECT_LT(errorAt, summaryAt);
    EXPECT_THAT(withoutTime(log[errorAt]), StartsWith(" level=error msg=\"Unable to read config file\" error="));
    EXPECT_THAT(log[errorAt], HasSubstr(c.errorHas));
  }
}

// A rejected file leaves all three defaults (100, true, 3600); Full shows that an uppercase key is
// read too. 50000 parts make 99999 characters, over 65536 bytes; 30000 parts make 59999, within
// that bound but rejected for their 29999 dots; 1001 parts (1000 dots) still parse, and
// cache_files_max = 3 is kept.
INSTANTIATE_TEST_SUITE_P(
    Files, RyxConfig,
    ::testing::Values(
        ConfigCase{"Absent", std::nullopt, "CacheFilesMax:100 LockFeatureOn:true LockDurationSeconds:3600", ""},
        ConfigCase{"Empty", "", "CacheFilesMax:100 LockFeatureOn:true LockDurationSeconds:3600", ""},
        ConfigCase{"Partial", "lock_feature_on = false\n", "CacheFilesMax:100 LockFeatureOn:false LockDurationSeconds:3600",
                   ""},
        ConfigCase{"Full", "cache_files_max = 5\nLOCK_FEATURE_ON = false\nlock_duration_seconds = 60\n",
                   "CacheFilesMax:5 LockFeatureOn:false LockDurationSeconds:60", ""},
        ConfigCase{"WrongType", "cache_files_max = \"12\"\n",
                   "CacheFilesMax:100 LockFeatureOn:true LockDurationSeconds:3600", "cache_files_max"},
        ConfigCase{"NotToml", "cache_files_max = = 1\n",
                   "CacheFilesMax:100 LockFeatureOn:true LockDurationSeconds:3600", "line 1"},
        ConfigCase{"Unreadable", "/", "CacheFilesMax:100 LockFeatureOn:true LockDurationSeconds:3600",
                   "directory"},
        // Hostile files: none may hang, exhaust memory or crash the start.
        ConfigCase{"Fifo", "|", "CacheFilesMax:100 LockFeatureOn:true LockDurationSeconds:3600", "not a regular file"},
        ConfigCase{"LinkToDevZero", "@/dev/zero", "CacheFilesMax:100 LockFeatureOn:true LockDurationSeconds:3600",
                   "not a regular file"},
        ConfigCase{"FiftyThousandDottedKeyParts", dottedKey(50000) + " = 1\n",
                   "CacheFilesMax:100 LockFeatureOn:true LockDurationSeconds:3600", "larger than 65536 bytes"},
        // Within the size bound, still deep enough to threaten the stack.
        ConfigCase{"ThirtyThousandDottedKeyParts", dottedKey(30000) + " = 1\n",
                   "CacheFilesMax:100 LockFeatureOn:true LockDurationSeconds:3600", "29999 dots"},
        ConfigCase{"ThousandDotsParse", "cache_files_max = 3\n" + dottedKey(1001) + " = 1\n",
                   "CacheFilesMax:3 LockFeatureOn:true LockDurationSeconds:3600", ""},
        ConfigCase{"LargerThan64KiB", "cache_files_max = 5\n#" + std::string(64 * 1024, 'x') + "\n",
                   "CacheFilesMax:100 LockFeatureOn:true LockDurationSeconds:3600", "larger than 65536 bytes"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RyxStartup, CacheFolderBlockedByAFile) {
  // A plain file takes the place of the cache folder, so neither it nor its logs folder can be
  // made.
  testsupport::WriteFile(cache(), "in the way");
  RunResult r = runRyx(home_.Env());
  // The log folder cannot be made inside it: the log file module stops the run.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  // The backslashes are those of the log format, which escapes the quotes around the path inside
  // msg.
  EXPECT_THAT(r.err, HasSubstr(" level=error msg=\"NewEnv: unable to make cache folder \\\"" + cache() +
                               "\\\"\" error=\"mkdir " + cache() + ": not a directory\"\n"));
  EXPECT_THAT(r.err, HasSubstr("Cannot create log file in " + cache() + "/logs: "));
}

TEST(RyxHome, UnknownUserStopsWithStatus2) {
  TempDir root;
  // A user database without our user, and a HOME that must not be used.
  testsupport::WriteFile(root / "passwd", "someone:x:54321:54321:Someone:/nowhere:/bin/sh\n");
  testsupport::WriteFile(root / "group", "someone:x:54321:\n");
  fs::create_directories(root / "home-variable");
  ProcessOptions opts;
  opts.argv = {KIVO_RYX_PATH, kForeignOrigin};
  // opts.env is assigned as a whole, so the child gets only these four variables; the wrapper user
  // database holds one other user and never the caller.
  opts.env = {{"LD_PRELOAD", "libnss_wrapper.so"},
              {"NSS_WRAPPER_PASSWD", root / "passwd"},
              {"NSS_WRAPPER_GROUP", root / "group"},
              {"HOME", root / "home-variable"}};
  RunResult r = testsupport::Run(opts);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  auto errLines = testsupport::Lines(r.err);
  ASSERT_FALSE(errLines.empty());
  // The last stderr line must explain the stop with status 2, and stderr must end in a line feed.
  EXPECT_THAT(errLines.back(), StartsWith("NewEnv: cannot find the home folder of the current user: "));
  EXPECT_EQ(r.err.back(), '\n');
  // The HOME folder stays empty: it is not used in place of the missing user entry.
  EXPECT_TRUE(fs::is_empty(root / "home-variable"));
}

// ---- The property list inside the executable -----------------------------

std::optional<std::string> elfSection(const std::string& file, const std::string& wanted, bool* allocated) {
  // Only 64-bit ELF files are read; anything shorter than a file header, or of another class,
  // yields nullopt.
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
      file[EI_CLASS] != ELFCLASS64) {
    return std::nullopt;
  }
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  // Headers are copied out with memcpy; an index whose header would run past the end of the file
  // gives an all-zero header.
  auto header = [&](size_t i) {
    Elf64_Shdr sh{};
    size_t at = eh.e_shoff + i * eh.e_shentsize;
    if (at + sizeof sh <= file.size()) std::memcpy(&sh, file.data() + at, sizeof sh);
    return sh;
  };
  Elf64_Shdr names = header(eh.e_shstrndx);
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = header(i);
    // Names whose offset lies past the end of the file are skipped; otherwise the name is read up
    // to its NUL, and std::string ends its buffer with one.
    if (names.sh_offset + sh.sh_name >= file.size()) continue;
    if (std::string(file.c_str() + names.sh_offset + sh.sh_name) != wanted) continue;
    // A matching section that runs past the end of the file yields nullopt instead of a shortened
    // copy.
    if (sh.sh_offset + sh.sh_size > file.size()) return std::nullopt;
    *allocated = (sh.sh_flags & SHF_ALLOC) != 0;
    return file.substr(sh.sh_offset, sh.sh_size);
  }
  return std::nullopt;
}

std::optional<std::string> plistString(const std::string& plist, const std::string& key) {
  std::smatch m;
  // The key goes into the pattern unescaped; the value is the text up to the next "<", after any
  // white space between the two tags.
  if (!std::regex_search(plist, m, std::regex("<key>" + key + "</key>\\s*<string>([^<]*)</string>"))) {
    return std::nullopt;
  }
  return m[1].str();
}

TEST(RyxInfoPlist, SectionCarriesTheApplicationProperties) {
  ASSERT_TRUE(fs::exists(KIVO_RYX_PATH)) << KIVO_RYX_PATH;
  bool allocated = false;
  auto plist = elfSection(testsupport::ReadFile(KIVO_RYX_PATH), ".info_plist", &allocated);
  ASSERT_TRUE(plist) << "no .info_plist section in " << KIVO_RYX_PATH;
  // SHF_ALLOC means the section is loaded with the program, not just stored in the file.
  EXPECT_TRUE(allocated) << "the section must be loaded with the program";
  // The section must match the source Info.plist byte for byte.
  EXPECT_EQ(*plist, testsupport::ReadFile(std::string(KIVO_SOURCE_DIR) + "/client/bootstrap/Info.plist"));

  EXPECT_EQ(plistString(*plist, "CFBundleIdentifier"), "RYX");
  EXPECT_EQ(plistString(*plist, "CFBundleName"), "RYX");
  EXPECT_EQ(plistString(*plist, "CFBundleGetInfoString"), "RYX");
  EXPECT_EQ(plistString(*plist, "CFBundlePackageType"), "APPL");
  EXPECT_EQ(plistString(*plist, "NSAppleEventsUsageDescription"),
            "Velmora Kivo needs to automate actions in certain applications.");
}

}  // namespace
}  // namespace kivo
