// The built executable run as a person or an installer package would run it,
// with a home folder of its own from a fake user database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "client/buildsettings/buildsettings.h"
#include "client/common/path.h"
#include "client/common/quote.h"
#include "client/env/env.h"
#include "client/helper/log/log.h"
#include "client/platform/platform.h"
#include "tests/support/support.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeHome;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::WriteFile;

// Path of the built executable, fixed at build time. Every test runs it or a copy of it, and SetUp
// skips the whole suite when it is missing or not executable.
const std::string kRyx = KIVO_RYX_PATH;

// The expected usage text, byte for byte, as the executable prints it on standard error after a
// conflict or a parse error. argv0 is the argv[0] that run() passed, which is always the path of
// the executable being run.
std::string usage(const std::string& argv0) {
  return "Usage of " + argv0 + ":\n"
         "  -allUsers\n"
         "    \tInstall native client / extension for all users\n"
         "  -deleteCache\n"
         "    \tDelete cache files and logs\n"
         "  -install\n"
         "    \tForce install of native client\n"
         "  -installExtension\n"
         "    \tInstall extension using alternate distribution method\n"
         "  -uninstall\n"
         "    \tUninstall native client\n"
         "  -uninstallExtension\n"
         "    \tUninstall extension using alternate distribution method\n";
}

// The log line's level and message as the log file writes them.
std::string logged(const std::string& level, const std::string& message) {
  // Tests look for this text as a substring, so the timestamp and other fields before it on each
  // log line never matter. The message goes through log::FormatValue, so messages with spaces or
  // quotes are compared in their logged form.
  return "level=" + level + " msg=" + log::FormatValue(message);
}

// Uses lstat, not stat, so a symbolic link counts as existing even when it dangles. The link tests
// need this, and the cache-deletion tests use it to see that a link itself is gone.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Keeps only the permission, setuid, setgid and sticky bits, so a folder and a file can both be
// compared against 0755u. A failed stat is reported as a test failure that names the path.
unsigned mode(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Seconds only. Paired with setOldMtime to show that the installer left a file alone instead of
// rewriting identical bytes.
time_t mtime(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mtime;
}

void setOldMtime(const std::string& p) {
  // Sets both the access time and the modification time to the same fixed second count. Later
  // checks compare mtime against exactly this value, so any rewrite shows up as a different time.
  // AT_SYMLINK_NOFOLLOW makes a link get its own times rather than its target's.
  struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Creates the destination folder first. overwrite_existing lets a test copy over an earlier copy,
// and mode 0755 lets run() exec the result.
void copyExecutable(const std::string& from, const std::string& to) {
  fs::create_directories(path::Dir(to));
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

// Each test gets a fresh temporary root with a fake home inside it. Every expected path is built
// from the build's environment config and the platform table, so the tests never spell out a
// folder the installer computes.
class InstallerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kRyx.c_str(), X_OK) != 0) GTEST_SKIP() << "the executable is not built: " << kRyx;
    // The config chosen by the build setting supplies the host ID, the allowed extension ID and
    // the cache folder name. The paths below combine these with the fake home the same way the
    // installer does.
    auto cfg = env::LookupEnvConfig(buildsettings::envString);
    ASSERT_TRUE(cfg.has_value());
    hostId = cfg->NativeHostId;
    extensionId = cfg->AllowedExtensionId;
    cache = home.home() + "/" + cfg->cacheFolderName;
    hosts = path::Join({home.home(), platform::Target().nativeHostsUserDir});
    manifest = hosts + "/" + hostId + ".json";
    extensionFile = path::Join({home.home(), platform::Target().extensionsUserDir, extensionId + ".json"});
    // A fixed umask makes the modes of files and folders the installer creates predictable,
    // because the child process inherits it. oldMask starts at 022, so TearDown has a value to
    // restore even when SetUp skipped before reaching this line.
    oldMask = ::umask(022);
  }
  void TearDown() override { ::umask(oldMask); }

  // The installed binary sits in a folder named after the host ID inside the hosts folder, and
  // keeps the base name of the executable that ran. The default "RYX" matches kRyx and the copies
  // that tests make of it.
  std::string binary(const std::string& base = "RYX") const { return hosts + "/" + hostId + "/" + base; }

  // The exact manifest text: two-space indent and no trailing newline. binaryPath is pasted in
  // without JSON escaping, so this helper only fits paths with no quote, backslash or control
  // character. The test with odd executable names parses the JSON instead of using it.
  std::string manifestFor(const std::string& binaryPath) const {
    return "{\n"
           "  \"name\": \"" + hostId + "\",\n"
           "  \"description\": \"Chrome native client\",\n"
           "  \"path\": \"" + binaryPath + "\",\n"
           "  \"type\": \"stdio\",\n"
           "  \"allowed_origins\": [\"chrome-extension://" + extensionId + "/\"]\n"
           "}";
  }

  // Returns empty when the log does not exist yet or was deleted along with the cache. This lets
  // runArgv compute the before/after difference the same way in every case.
  std::string logText() const {
    const std::string p = cache + "/logs/bootstrap.log";
    return exists(p) ? ReadFile(p) : "";
  }

  // Runs exe with args; `log` receives the lines this run added to the log.
  // Proxy detection runs before the log file is open, in the launcher and in
  // its crash watcher alike, so its lines reach standard error; the installer's
  // own output is everything else.
  static std::string withoutLogLines(const std::string& err) {
    // Walks the text line by line, where end is one past the newline, or the end of the string for
    // a last line without one. Example: "time=\"x\" level=info msg=y\nClient install successful\n"
    // keeps only the second line. A tail shorter than six characters compares unequal, so it is
    // kept.
    std::string kept;
    size_t i = 0;
    while (i < err.size()) {
      size_t end = err.find('\n', i);
      end = end == std::string::npos ? err.size() : end + 1;
      if (err.compare(i, 6, "time=\"") != 0) kept += err.substr(i, end - i);
      i = end;
    }
    return kept;
  }

  // argv[0] is the executable path itself. Tests pass a copied exe to control which file the
  // installer treats as its own source and which name the installed binary takes.
  RunResult run(const std::vector<std::string>& args, const std::string& exe = kRyx) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return runArgv(argv, exe);
  }

  // Runs exe inside its own mount namespace in which every top-level folder
  // holding a system folder of the platform table (/etc, /opt; /Library on
  // macOS) is a private overlay view: whatever the run writes there lands in
  // a tmpfs that goes with the namespace, so no change to the table can make
  // a test write to the machine. `mounts` (shell commands) then prepare the
  // views; `after` runs there too, to report what the run left behind.
  RunResult runIsolated(const std::string& mounts, const std::vector<std::string>& args, const std::string& after) {
    // The shell first mounts the private views and then the test's own mounts. If any of them
    // fails, it exits 99 before running the installer, a status no test expects. Otherwise "$0"
    // "$@" runs kRyx, the word after the script, with args. It saves that status, prints "===" so
    // output can be split from the report, runs `after`, and exits with the installer's status,
    // not the report's.
    std::vector<std::string> argv{"unshare", "-m", "--propagation", "private", "sh", "-c",
                                  privateSystemViews() + " && " + mounts +
                                      " || exit 99; \"$0\" \"$@\"; st=$?; echo ===; " + after + "; exit $st",
                                  kRyx};
    argv.insert(argv.end(), args.begin(), args.end());
    // The program executed is unshare; the installer is started later by the shell inside the new
    // namespace.
    return runArgv(argv, "/usr/bin/unshare");
  }

  std::string privateSystemViews() const {
    const platform::Facts& facts = platform::Target();
    std::vector<std::string> tops;
    for (std::string_view dir : {facts.nativeHostsSystemDir, facts.extensionsSystemDir}) {
      // The top-level folder is the first path component. For "/a/b/c", find('/', 1) stops before
      // "/b", leaving "/a". A top shared by both system folders is added once, so it gets a single
      // overlay.
      std::string clean = path::Clean(std::string(dir));
      std::string top = clean.substr(0, clean.find('/', 1));
      if (std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(top);
    }
    // One tmpfs holds every upper and work folder, because an overlay needs both on the same file
    // system. Mode 700 keeps it closed, and since it is mounted inside the namespace it disappears
    // with it.
    const std::string scratch = root / "views";
    fs::create_directories(scratch);
    std::string cmds = "mount -t tmpfs -o mode=700 none '" + scratch + "'";
    for (size_t i = 0; i < tops.size(); ++i) {
      const std::string upper = scratch + "/upper" + std::to_string(i), work = scratch + "/work" + std::to_string(i);
      // The real top folder becomes the lower layer, so reads inside the namespace see the
      // machine's files while every write lands in the upper folder on the tmpfs.
      cmds += " && mkdir '" + upper + "' '" + work + "' && mount -t overlay overlay -o 'lowerdir=" + tops[i] +
              ",upperdir=" + upper + ",workdir=" + work + "' '" + tops[i] + "'";
    }
    return cmds;
  }

  RunResult runArgv(const std::vector<std::string>& argv, const std::string& program) {
    // Snapshots the log before the run so that `log` afterwards holds only the lines this run
    // added.
    std::string before = logText();
    testsupport::ProcessOptions opts;
    opts.argv = argv;
    opts.program = program;
    // The child gets the fake home's environment, so it resolves its home, cache and host folders
    // inside root.
    for (auto& [k, v] : home.Env()) opts.env[k] = v;
    RunResult r = testsupport::Run(opts);
    rawErr = r.err;
    r.err = withoutLogLines(r.err);
    std::string after = logText();
    // If the log shrank, for example because the cache and its log were deleted and a new log was
    // started, the whole new file belongs to this run.
    log = after.size() >= before.size() ? after.substr(before.size()) : after;
    return r;
  }

  // root is declared before home, and members are built in declaration order, so root's path
  // exists when home is built from it.
  TempDir root;
  FakeHome home{root.path()};
  std::string hostId, extensionId, cache, hosts, manifest, extensionFile, log;
  std::string rawErr;  // the last run's standard error, log lines included
  mode_t oldMask = 022;
};

// With no flags at all, the default install runs. It copies the binary, writes the manifest and
// creates the folders with fixed modes, and it writes no extension file.
TEST_F(InstallerRun, DefaultInstallThenUnchanged) {
  RunResult r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Client install successful\n");
  EXPECT_EQ(ReadFile(binary()), ReadFile(kRyx));
  EXPECT_EQ(mode(binary()), 0755u);
  EXPECT_EQ(ReadFile(manifest), manifestFor(binary()));
  EXPECT_EQ(mode(manifest), 0644u);
  EXPECT_EQ(mode(hosts), 0755u);
  EXPECT_EQ(mode(hosts + "/" + hostId), 0755u);
  EXPECT_FALSE(exists(extensionFile));
  // pos moves to the start of each found line, so every expected line must appear at or after the
  // previous one. This checks their order, not that they are adjacent.
  size_t pos = 0;
  for (const std::string& line :
       {logged("info", "The client was not launched from a Chrome extension"), logged("info", "Client install started"),
        logged("info", "Binary created from " + kRyx + " to " + binary()),
        logged("info", "Text file created in " + manifest),
        logged("info", "Install status: binaryStatus: created, manifestStatus: created, installResult: ")}) {
    size_t at = log.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    pos = at;
  }

  // A second run with -install over identical files. Both mtimes still holding the planted value
  // shows neither file was rewritten, and the status line reports both as unchanged.
  setOldMtime(binary());
  setOldMtime(manifest);
  r = run({"-install"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Client install successful\n");
  EXPECT_EQ(mtime(binary()), 1000000000);
  EXPECT_EQ(mtime(manifest), 1000000000);
  EXPECT_NE(log.find(logged("info", "Install status: binaryStatus: unchanged, manifestStatus: unchanged, installResult: ")),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log;
}

// Runs from a copy in a temporary folder. The log names the copy as the source, so the installer
// copies whichever executable is running.
TEST_F(InstallerRun, UpdatedBinaryAndAnotherBaseName) {
  TempDir bin;
  const std::string copy = bin / "RYX";
  copyExecutable(kRyx, copy);
  ASSERT_EQ(run({"-install"}, copy).status, 0);
  EXPECT_NE(log.find(logged("info", "Binary created from " + copy + " to " + binary())), std::string::npos) << log;

  {  // A rebuilt executable: same name, other bytes.
    // The appended bytes keep the name but change the content. binaryStatus becomes updated, while
    // the manifest, whose path has not changed, stays unchanged.
    std::string bytes = ReadFile(copy) + "rebuilt";
    WriteFile(copy, bytes, 0755);
  }
  RunResult r = run({"-install"}, copy);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(binary()), ReadFile(copy));
  EXPECT_NE(log.find(logged("info", "Install status: binaryStatus: updated, manifestStatus: unchanged, installResult: ")),
            std::string::npos)
      << log;

  // A different base name creates a second binary beside the first, which is left in place. The
  // manifest is updated to name the new binary.
  const std::string other = bin / "RYX-other";
  copyExecutable(kRyx, other);
  r = run({"-install"}, other);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(binary("RYX-other")), ReadFile(kRyx));
  EXPECT_EQ(ReadFile(binary()), ReadFile(copy));  // the first one stays
  EXPECT_EQ(ReadFile(manifest), manifestFor(binary("RYX-other")));
  EXPECT_NE(log.find(logged("info", "Install status: binaryStatus: created, manifestStatus: updated, installResult: ")),
            std::string::npos)
      << log;
}

// The installed binary keeps the executable's name, whatever it holds; the
// manifest still names exactly that file.
TEST_F(InstallerRun, ManifestNamesAnyExecutableName) {
  TempDir bin;
  // Names containing a quote, a newline and a tab, plus one that would add a JSON key if pasted
  // into the manifest unescaped.
  for (const std::string& name : std::vector<std::string>{"RYX\"", "RYX\nnext", "RYX\ttab", "RYX\", \"path\": \"evil"}) {
    SCOPED_TRACE(name);
    const std::string exe = bin / name;
    copyExecutable(kRyx, exe);
    RunResult r = run({"-install"}, exe);
    EXPECT_EQ(r.status, 0) << r.err;
    // Parsing without exceptions turns malformed JSON into a discarded value. A size of 5 shows no
    // key was added, and the path must equal the full odd name.
    auto doc = nlohmann::json::parse(ReadFile(manifest), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << ReadFile(manifest);
    EXPECT_EQ(doc.size(), 5u);
    EXPECT_EQ(doc.value("path", ""), binary(name));
    EXPECT_EQ(ReadFile(binary(name)), ReadFile(kRyx));
  }
}

// The executable sits in a ".app/Contents/MacOS" layout beside a file named RYX-dist. The sibling,
// not the running file, is copied, and it is installed under the name RYX. This test has no
// platform skip, so only the layout of the path decides.
TEST_F(InstallerRun, FromTheAppBundleInstallsTheDistributedBinary) {
  TempDir apps;
  const std::string exe = apps / "RYX.app/Contents/MacOS/RYX";
  const std::string dist = apps / "RYX.app/Contents/MacOS/RYX-dist";
  copyExecutable(kRyx, exe);
  WriteFile(dist, "the distributed client launcher", 0755);
  RunResult r = run({}, exe);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Client install successful\n");
  EXPECT_EQ(ReadFile(binary()), "the distributed client launcher");
  EXPECT_EQ(ReadFile(manifest), manifestFor(binary()));
  EXPECT_NE(log.find(logged("info", "Binary created from " + dist + " to " + binary())), std::string::npos) << log;
}

// No RYX-dist in the bundle: nothing to compare against the installed copy,
// which stays as it was; the manifest is still written.
TEST_F(InstallerRun, AppBundleWithoutItsDistributedBinary) {
  // A plain install first, so there is an installed binary to compare against. Then the manifest
  // is removed so that writing it again is visible.
  ASSERT_EQ(run({}).status, 0);
  TempDir apps;
  const std::string exe = apps / "RYX.app/Contents/MacOS/RYX";
  copyExecutable(kRyx, exe);
  ASSERT_EQ(::unlink(manifest.c_str()), 0);
  RunResult r = run({}, exe);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(binary()), ReadFile(kRyx));
  EXPECT_EQ(ReadFile(manifest), manifestFor(binary()));
  const std::string dist = apps / "RYX.app/Contents/MacOS/RYX-dist";
  // Without RYX-dist the comparison fails and is logged with both paths quoted. The installed
  // binary keeps kRyx's bytes and binaryStatus is empty, yet the run succeeds and the manifest is
  // created.
  EXPECT_NE(log.find(logged("error", "CreateOrReplaceBinary: can't compare " + Quote(dist) + " to " + Quote(binary()))),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(logged("info", "Install status: binaryStatus: , manifestStatus: created, installResult: ")),
            std::string::npos)
      << log;
}

// Uninstall removes the binary and the manifest, leaves the folders, and starts no install.
TEST_F(InstallerRun, Uninstall) {
  ASSERT_EQ(run({}).status, 0);
  RunResult r = run({"-uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Client uninstall successful\n");
  EXPECT_FALSE(exists(binary()));
  EXPECT_FALSE(exists(manifest));
  EXPECT_TRUE(exists(hosts + "/" + hostId));  // folders stay
  EXPECT_NE(log.find(logged("info", "Uninstall status: manifestDelete: true, uninstallResult: ")), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Client install started"), std::string::npos);

  // The double-dash form works too. With nothing left to delete, manifestDelete is false, and the
  // only line after the start line is the status line: the tail holds exactly one newline.
  r = run({"--uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Client uninstall successful\n");
  const std::string started = logged("info", "Client uninstall started") + "\n";
  size_t at = log.find(started);
  ASSERT_NE(at, std::string::npos) << log;
  std::string next = log.substr(at + started.size());
  EXPECT_NE(next.find(logged("info", "Uninstall status: manifestDelete: false, uninstallResult: ")), std::string::npos)
      << log;
  EXPECT_EQ(std::count(next.begin(), next.end(), '\n'), 1) << "no other line after the start: " << next;
}

TEST_F(InstallerRun, ExtensionPreferenceFile) {
  const std::string content = "{\"external_update_url\": \"https://clients2.google.com/service/update2/crx\"}";
  // The expected file content is fixed text, so a build with another update origin is skipped
  // rather than compared.
  if (buildsettings::extensionUpdateOrigin != "https://clients2.google.com") GTEST_SKIP() << "other update origin";

  RunResult r = run({"-installExtension"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Extension install successful\n");
  EXPECT_EQ(ReadFile(extensionFile), content);
  EXPECT_EQ(mode(extensionFile), 0644u);
  EXPECT_EQ(mode(path::Dir(extensionFile)), 0755u);
  EXPECT_FALSE(exists(manifest));  // one flag given: no default install
  EXPECT_NE(log.find(logged("info", "Extensions install started")), std::string::npos) << log;
  EXPECT_NE(log.find(logged("info", "Text file created in " + extensionFile)), std::string::npos) << log;

  // Running again over an identical file must not rewrite it.
  setOldMtime(extensionFile);
  ASSERT_EQ(run({"-installExtension"}).status, 0);
  EXPECT_EQ(mtime(extensionFile), 1000000000);

  // A trailing newline alone is enough to make the file count as changed. The "=true" form of the
  // flag works, and the file is rewritten to the exact content.
  WriteFile(extensionFile, content + "\n");
  ASSERT_EQ(run({"-installExtension=true"}).status, 0);
  EXPECT_EQ(ReadFile(extensionFile), content);
  EXPECT_NE(log.find(logged("info", "Text file updated in " + extensionFile)), std::string::npos) << log;

  // The second pass finds nothing to remove and still reports success with no error line. The
  // folder stays in both passes.
  for (int i = 0; i < 2; ++i) {
    r = run({"-uninstallExtension"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Extension uninstall successful\n");
    EXPECT_FALSE(exists(extensionFile));
    EXPECT_TRUE(exists(path::Dir(extensionFile)));
    EXPECT_EQ(log.find("level=error"), std::string::npos) << log;
  }
}

TEST_F(InstallerRun, AllUsersWritesTheSystemFolders) {
  const std::string sysHosts = path::Clean(platform::Target().nativeHostsSystemDir);
  const std::string sysExt = path::Clean(platform::Target().extensionsSystemDir);
  if (platform::Target().name != "linux") GTEST_SKIP();
  // "true" means no extra preparation. The report prints the manifest, then an echo to end its
  // line because the manifest has no newline, then octal modes with names from stat, and "same"
  // only if cmp finds the installed binary equal to kRyx.
  RunResult r = runIsolated("true", {"-allUsers", "-install", "-installExtension"},
                            "cat " + sysHosts + "/" + hostId + ".json; echo; stat -c '%a %n' " + sysHosts + "/" +
                                hostId + "/RYX " + sysHosts + "/" + hostId + ".json " + sysExt + "/" + extensionId +
                                ".json; cmp " + kRyx + " " + sysHosts + "/" + hostId + "/RYX && echo same");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Client install successful\nExtension install successful\n");
  EXPECT_EQ(r.out, "===\n" + manifestFor(sysHosts + "/" + hostId + "/RYX") + "\n755 " + sysHosts + "/" + hostId +
                       "/RYX\n644 " + sysHosts + "/" + hostId + ".json\n644 " + sysExt + "/" + extensionId +
                       ".json\nsame\n");
  // -allUsers writes none of the per-user files. The real system manifest is also absent from the
  // test's own view, because every write went to the overlay.
  EXPECT_FALSE(exists(manifest));
  EXPECT_FALSE(exists(extensionFile));
  EXPECT_FALSE(exists(sysHosts + "/" + hostId + ".json"));  // the real folders were never written
}

// Under a strict umask (077) a system-wide install must still be readable by
// every user's browser: new folders and files and one left 0600 by an earlier
// install come out 755/644 exactly.
TEST_F(InstallerRun, AllUsersModesDoNotFollowTheUmask) {
  if (platform::Target().name != "linux") GTEST_SKIP();
  const std::string sysHosts = path::Clean(platform::Target().nativeHostsSystemDir);
  const std::string sysExt = path::Clean(platform::Target().extensionsSystemDir);
  const std::string hostDir = sysHosts + "/" + hostId;
  const std::string hostFile = sysHosts + "/" + hostId + ".json";
  const std::string extFile = sysExt + "/" + extensionId + ".json";
  ::umask(077);
  // The pre-existing manifest, with mode 600 and content "old", must also come out as 644.
  RunResult r = runIsolated("mkdir -p " + sysHosts + " && chmod 755 " + sysHosts + " && echo old > " + hostFile +
                                " && chmod 600 " + hostFile,
                            {"-allUsers", "-install", "-installExtension"},
                            "stat -c '%a %n' " + hostDir + " " + hostDir + "/RYX " + hostFile + " " + sysExt + " " +
                                extFile);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "===\n755 " + hostDir + "\n755 " + hostDir + "/RYX\n644 " + hostFile + "\n755 " + sysExt +
                       "\n644 " + extFile + "\n");
}

TEST_F(InstallerRun, AllUsersWithoutWriteAccess) {
  if (platform::Target().name != "linux") GTEST_SKIP();
  const std::string sysHosts = path::Clean(platform::Target().nativeHostsSystemDir);
  const std::string sysExt = path::Clean(platform::Target().extensionsSystemDir);
  const std::string sysManifest = sysHosts + "/" + hostId + ".json";

  // Folders cannot be created: both folder errors, the copy error, then the
  // manifest's fatal stop before any success line.
  RunResult r = runIsolated("mkdir -p /etc/opt && mount -t tmpfs -o ro,mode=755 none /etc/opt", {"-allUsers", "-install"}, "true");
  EXPECT_EQ(r.status, 1) << r.err;
  // No success line reaches standard error when the run ends with the fatal stop.
  EXPECT_EQ(r.err, "");
  for (const std::string& line :
       {logged("error", "launchClientInstall: can't create directory " + sysHosts + "/" + hostId),
        logged("error", "CreateOrReplaceBinary: error creating " + Quote(kRyx) + " to " + Quote(sysHosts + "/" + hostId + "/RYX")),
        logged("info", "Binary created from " + kRyx + " to " + sysHosts + "/" + hostId + "/RYX"),
        logged("error", "launchClientInstall: can't create directory " + sysHosts)}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_NE(log.find("level=fatal msg=\"Error writing file " + sysManifest + ": "), std::string::npos) << log;
  // There is no status line, because the fatal stop ends the run before the summary.
  EXPECT_EQ(log.find("Install status"), std::string::npos) << log;

  // The extension's folder cannot be created: an error line, no fatal stop.
  r = runIsolated("mount -t tmpfs -o ro,mode=755 none /opt", {"-allUsers", "-installExtension"}, "true");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Extension install successful\n");
  EXPECT_NE(log.find(logged("error", "installExtension: can't create directory " + Quote(sysExt))), std::string::npos)
      << log;

  // The folder is there but read-only: the fatal line, status 1.
  r = runIsolated("mount -t tmpfs -o mode=755 none /opt && mkdir -p '" + sysExt + "' && mount -o remount,ro /opt",
                  {"-allUsers", "-installExtension"}, "true");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(log.find("level=fatal msg=\"Error writing file " + sysExt + "/" + extensionId + ".json: "), std::string::npos)
      << log;
}

// A link planted at any file a system-wide install writes: the link is
// replaced by the installed file, and what it pointed to stays as it was.
TEST_F(InstallerRun, AllUsersReplacesLinksInsteadOfWritingThroughThem) {
  if (platform::Target().name != "linux") GTEST_SKIP();
  const std::string sysHosts = path::Clean(platform::Target().nativeHostsSystemDir);
  const std::string sysExt = path::Clean(platform::Target().extensionsSystemDir);
  const std::vector<std::string> targets = {sysHosts + "/" + hostId + ".json", sysHosts + "/" + hostId + "/RYX",
                                            sysExt + "/" + extensionId + ".json"};
  // Creates the parent folders, then for each target a file in /etc (the overlay view) with known
  // content and a symbolic link at the target pointing to it. The report prints each file's
  // content and the type of each target path.
  std::string plant = "mkdir -p '" + sysHosts + "/" + hostId + "' '" + sysExt + "'";
  std::string report = "true";
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string victim = "/etc/victim" + std::to_string(i);
    plant += " && echo precious > " + victim + " && ln -s " + victim + " '" + targets[i] + "'";
    report += "; cat " + victim + "; stat -c %F '" + targets[i] + "'";
  }
  RunResult r = runIsolated(plant, {"-allUsers", "-install", "-installExtension"}, report);
  EXPECT_EQ(r.status, 0) << r.err;
  // Each pair shows the pointed-to file unchanged and the target now a regular file. Both statuses
  // read updated because something already sat at each path.
  EXPECT_EQ(r.out, "===\n" + std::string("precious\nregular file\n") + "precious\nregular file\n" +
                       "precious\nregular file\n");
  EXPECT_NE(log.find(logged("info", "Install status: binaryStatus: updated, manifestStatus: updated, installResult: ")),
            std::string::npos)
      << log;
}

// A system folder another user owns or anyone may write to: nothing is
// written below it, and the refusal is logged.
TEST_F(InstallerRun, AllUsersRefusesUnsafeSystemFolders) {
  if (platform::Target().name != "linux") GTEST_SKIP();
  const std::string sysHosts = path::Clean(platform::Target().nativeHostsSystemDir);
  const std::string sysExt = path::Clean(platform::Target().extensionsSystemDir);
  // Each case has: a name for the trace, shell commands to prepare, the folder being judged, the
  // reason expected in the error field, the flag to run, and the refusal message.
  struct Case {
    std::string name, prepare, folder, why, flag, refusal;
  };
  const std::vector<Case> cases = {
      {"hosts folder of another user", "chown 1000 '" + sysHosts + "'", sysHosts, sysHosts + " belongs to uid 1000, not root",
       "-install", "launchClientInstall: refusing to install into " + sysHosts + "/" + hostId},
      {"parent writable by all", "chmod 0777 '" + path::Dir(sysHosts) + "'", path::Dir(sysHosts),
       path::Dir(sysHosts) + " is writable by others", "-install",
       "launchClientInstall: refusing to install into " + sysHosts + "/" + hostId},
      {"sticky parent writable by all", "chmod 1777 '" + path::Dir(sysExt) + "'", path::Dir(sysExt),
       path::Dir(sysExt) + " is writable by others", "-installExtension",
       "installExtension: refusing to install into " + Quote(sysExt)},
      {"hosts folder writable by a user's group", "chgrp 1000 '" + sysHosts + "' && chmod 0775 '" + sysHosts + "'",
       sysHosts, sysHosts + " is writable by group 1000", "-install",
       "launchClientInstall: refusing to install into " + sysHosts + "/" + hostId},
      // A link on the way is judged as a link, not by the safe folder it
      // leads to today.
      {"link on the way", "rm -r '" + path::Dir(sysHosts) + "' && mkdir -p /etc/elsewhere && ln -s /etc/elsewhere '" +
       path::Dir(sysHosts) + "'", path::Dir(sysHosts), path::Dir(sysHosts) + " is a symbolic link", "-install",
       "launchClientInstall: refusing to install into " + sysHosts + "/" + hostId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // find -type f lists any regular file under the folders, and its errors go to /dev/null, for
    // instance when /etc/elsewhere is absent. An empty report after "===" therefore means nothing
    // was written. A refusal is only an error line, so the status stays 0.
    RunResult r = runIsolated("mkdir -p '" + sysHosts + "' '" + sysExt + "' && " + c.prepare, {"-allUsers", c.flag},
                              "find '" + sysHosts + "' '" + sysExt + "' /etc/elsewhere -type f 2>/dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "===\n") << "nothing written";
    // The refusal message is followed by the reason as an error field, in the log's key=value
    // form.
    EXPECT_NE(log.find(logged("error", c.refusal) + " error=" + log::FormatValue(c.why)), std::string::npos) << log;
  }
}

// Browsers 0 and 3 of the table are present (their profile folders exist),
// the others absent: only the present ones get a manifest, the absent ones
// not even a folder; Chrome's files and lines are as they always were.
TEST_F(InstallerRun, OtherBrowsersWherePresent) {
  // The table needs at least four entries. Entries 0 and 3 are made present by creating their
  // profile folders; the rest stay absent.
  const auto& browsers = platform::Target().otherBrowsers;
  ASSERT_GE(browsers.size(), 4u);
  auto profile = [&](size_t i) { return path::Join({home.home(), browsers[i].profileUserDir}); };
  auto hostFile = [&](size_t i) {
    return path::Join({home.home(), browsers[i].nativeHostsUserDir, hostId + ".json"});
  };
  auto isPresent = [](size_t i) { return i == 0 || i == 3; };
  fs::create_directories(profile(0));
  fs::create_directories(profile(3));
  TempDir outside;
  WriteFile(outside / "target", "not a manifest");
  fs::create_directories(path::Dir(hostFile(3)));
  // A link at entry 3's manifest path points to a file outside the home. It must be replaced
  // without touching its target, which also makes entry 3's status updated rather than created.
  ASSERT_EQ(::symlink((outside / "target").c_str(), hostFile(3).c_str()), 0);

  RunResult r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Client install successful\n");
  EXPECT_EQ(ReadFile(manifest), manifestFor(binary()));
  EXPECT_EQ(ReadFile(outside / "target"), "not a manifest");  // the link was replaced, not followed
  const std::string chromeLine =
      logged("info", "Install status: binaryStatus: created, manifestStatus: created, installResult: ");
  ASSERT_NE(log.find(chromeLine), std::string::npos) << log;
  for (size_t i = 0; i < browsers.size(); ++i) {
    SCOPED_TRACE(std::string(browsers[i].name));
    const std::string line = logged("info", "Install status: browser: " + std::string(browsers[i].name) +
                                                ", manifestStatus: " + (i == 3 ? "updated" : "created"));
    if (isPresent(i)) {
      EXPECT_EQ(ReadFile(hostFile(i)), manifestFor(binary()));
      EXPECT_EQ(mode(hostFile(i)), 0644u);
      // Each browser's status line must come after the default host's status line.
      EXPECT_GT(log.find(line), log.find(chromeLine)) << log;
    } else {
      EXPECT_FALSE(exists(profile(i)));
      EXPECT_EQ(log.find(line), std::string::npos) << log;
    }
  }
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log;

  // On the second run, entry 0 is identical and keeps its planted mtime. Entry 3 differs only by a
  // trailing newline, so it is rewritten.
  setOldMtime(hostFile(0));
  WriteFile(hostFile(3), manifestFor(binary()) + "\n");
  ASSERT_EQ(run({"-install"}).status, 0);
  EXPECT_EQ(mtime(hostFile(0)), 1000000000);
  EXPECT_EQ(ReadFile(hostFile(3)), manifestFor(binary()));
  EXPECT_NE(log.find(logged("info", "Install status: browser: " + std::string(browsers[0].name) +
                                        ", manifestStatus: unchanged")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(logged("info", "Install status: browser: " + std::string(browsers[3].name) +
                                        ", manifestStatus: updated")),
            std::string::npos)
      << log;

  // Uninstall takes our manifests and leaves another program's in place.
  const std::string foreign = manifestFor("/usr/bin/another-host");
  WriteFile(hostFile(0), foreign);
  r = run({"-uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Client uninstall successful\n");
  EXPECT_NE(log.find(logged("info", "Uninstall status: manifestDelete: true, uninstallResult: ")), std::string::npos)
      << log;
  EXPECT_FALSE(exists(hostFile(3)));
  EXPECT_NE(log.find(logged("info", "Uninstall status: browser: " + std::string(browsers[3].name) +
                                        ", manifestDelete: true")),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(hostFile(0)), foreign);
  EXPECT_NE(log.find(logged("warning", "Uninstall: " + hostFile(0) + " left alone, its path " +
                                           Quote("/usr/bin/another-host") + " is not our binary")),
            std::string::npos)
      << log;
  // Uninstall does not create the absent browsers' profile folders either.
  for (size_t i = 0; i < browsers.size(); ++i) {
    if (!isPresent(i)) {
      EXPECT_FALSE(exists(profile(i))) << browsers[i].name;
    }
  }
}

// For all users, inside a private mount namespace whose throwaway file
// systems cover every system folder the platform table names: Chromium's
// folder and Vivaldi's program folder exist there, the others do not.
TEST_F(InstallerRun, AllUsersOtherBrowsers) {
  if (platform::Target().name != "linux") GTEST_SKIP();
  const auto& browsers = platform::Target().otherBrowsers;
  std::vector<std::string> shields;
  // Picks the folder to cover with a tmpfs: the first two path components if the real machine has
  // that folder, otherwise the first component. The pick is dropped if an earlier one equals it or
  // contains it. For "/opt/" the first find gives npos, npos + 1 wraps to 0, so second is 0 and
  // two is empty; "" does not exist, so the pick is "/opt".
  auto shield = [&](std::string_view p) {
    std::string clean = path::Clean(std::string(p));
    size_t second = clean.find('/', clean.find('/', 1) + 1);
    std::string two = clean.substr(0, second);
    std::string one = clean.substr(0, clean.find('/', 1));
    std::string pick = exists(two) ? two : one;
    for (const auto& s : shields) {
      if (pick == s || pick.rfind(s + "/", 0) == 0) return;
    }
    shields.push_back(pick);
  };
  // "/opt" goes in first, so every later pick under /opt is already covered and skipped.
  shield("/opt/");
  for (const auto& b : browsers) {
    shield(b.installedSystemDir);
    shield(b.nativeHostsSystemDir);
  }
  shield(platform::Target().nativeHostsSystemDir);
  std::string mounts = "true";
  for (const auto& s : shields) {
    // Covering one of these with an empty tmpfs would hide the system itself, so the test is
    // skipped instead.
    if (s == "/etc" || s == "/usr" || s == "/") GTEST_SKIP() << "cannot cover " << s;
    // Each tmpfs sits on top of the overlay views, so these folders start empty inside the
    // namespace.
    mounts += " && mount -t tmpfs -o mode=755 none " + s;
  }
  const platform::Browser* chromium = &browsers[0];
  const platform::Browser* vivaldi = &browsers[3];
  ASSERT_EQ(chromium->name, "Chromium");
  ASSERT_EQ(vivaldi->name, "Vivaldi");
  // Creating the installed folders of entries 0 and 3 is what makes those two browsers present.
  mounts += " && mkdir -p " + std::string(chromium->installedSystemDir) + " " + std::string(vivaldi->installedSystemDir);

  // The report lists our manifests under every covered folder in sorted order, then each browser
  // host folder that exists, then the content of entry 3's manifest.
  std::string after = "find";
  for (const auto& s : shields) after += " " + s;
  after += " -name '" + hostId + ".json' | sort";
  for (const auto& b : browsers) {
    after += "; test -e " + std::string(b.nativeHostsSystemDir) + " && echo " + std::string(b.nativeHostsSystemDir);
  }
  after += "; cat " + path::Join({vivaldi->nativeHostsSystemDir, hostId + ".json"});
  RunResult r = runIsolated(mounts, {"-allUsers"}, after + "; true");
  // Status 99 would mean the mounts failed before the installer ran, so the output is shown for
  // diagnosis.
  ASSERT_NE(r.status, 99) << r.out << r.err;
  EXPECT_EQ(r.out, "===\n");  // -allUsers alone runs no action: nothing anywhere

  r = runIsolated(mounts, {"-allUsers", "-install"}, after);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Client install successful\n");
  const std::string sysHosts = path::Clean(platform::Target().nativeHostsSystemDir);
  // Sorted so the expected order matches the report's `sort`.
  std::vector<std::string> found = {path::Join({chromium->nativeHostsSystemDir, hostId + ".json"}),
                                    sysHosts + "/" + hostId + ".json",
                                    path::Join({vivaldi->nativeHostsSystemDir, hostId + ".json"})};
  std::sort(found.begin(), found.end());
  std::string expected = "===\n";
  for (const auto& f : found) expected += f + "\n";
  // Only the two present browsers' host folders exist. After them comes entry 3's manifest, which
  // names the system-wide binary and has no trailing newline.
  expected += std::string(chromium->nativeHostsSystemDir) + "\n" + std::string(vivaldi->nativeHostsSystemDir) + "\n";
  expected += manifestFor(sysHosts + "/" + hostId + "/RYX");
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(log.find(logged("info", "Install status: browser: Vivaldi, manifestStatus: created")), std::string::npos)
      << log;
  // This is checked in the test's own view, outside the namespace.
  EXPECT_FALSE(exists(path::Join({vivaldi->nativeHostsSystemDir, hostId + ".json"})));  // never the real folders
}

// What the installer writes itself never makes a browser present: on Linux
// the extension preference file lies below Chromium's profile folder.
TEST_F(InstallerRun, OurOwnFilesDoNotMakeABrowserPresent) {
  const platform::Browser& chromium = platform::Target().otherBrowsers[0];
  ASSERT_EQ(chromium.name, "Chromium");
  const std::string profile = path::Join({home.home(), chromium.profileUserDir});
  const std::string hostFile = path::Join({home.home(), chromium.nativeHostsUserDir, hostId + ".json"});
  const std::string line = logged("info", "Install status: browser: Chromium, manifestStatus: created");

  // The extension install writes below this profile folder. The first default run creates host
  // folders and the second run sees them. None of these files may count as the browser being
  // present.
  ASSERT_EQ(run({"-installExtension"}).status, 0);
  ASSERT_EQ(run({}).status, 0);
  ASSERT_EQ(run({}).status, 0);  // the host folder of the first run is ours too
  EXPECT_FALSE(exists(hostFile));
  EXPECT_EQ(log.find(line), std::string::npos) << log;

  // Once the browser has made its profile, it is served.
  fs::create_directories(profile + "/Default");
  ASSERT_EQ(run({}).status, 0);
  EXPECT_TRUE(exists(hostFile));
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

// The other browsers' system folders get Chrome's check: one another user
// owns or anyone may write to is skipped with an error line, on install
// (nothing written there) and on uninstall (nothing removed there), while
// the safe ones are served as before.
TEST_F(InstallerRun, AllUsersOtherBrowsersInUnsafeFolders) {
  if (platform::Target().name != "linux") GTEST_SKIP();
  const auto& browsers = platform::Target().otherBrowsers;
  const platform::Browser& brave = browsers[1];
  const platform::Browser& edge = browsers[2];
  const platform::Browser& vivaldi = browsers[3];
  ASSERT_EQ(brave.name, "Brave");
  ASSERT_EQ(edge.name, "Microsoft Edge");
  ASSERT_EQ(vivaldi.name, "Vivaldi");
  const std::string braveHosts = path::Clean(std::string(brave.nativeHostsSystemDir));
  const std::string edgeHosts = path::Clean(std::string(edge.nativeHostsSystemDir));
  const std::string vivaldiHosts = path::Clean(std::string(vivaldi.nativeHostsSystemDir));
  const std::string ours = path::Clean(platform::Target().nativeHostsSystemDir) + "/" + hostId + "/RYX";
  // The three are present; Brave's folder belongs to a user, Edge's parent
  // is writable by all, Vivaldi's is sound. Each already holds a manifest
  // of ours, for the uninstall.
  std::string mounts = "mkdir -p";
  // Creates the installed folders and host folders of entries 1, 2 and 3. Then entry 1's hosts
  // parent is given to uid 1000 and entry 2's hosts parent is opened to everyone.
  for (const auto* b : {&brave, &edge, &vivaldi}) {
    mounts += " '" + std::string(b->installedSystemDir) + "' '" + path::Clean(std::string(b->nativeHostsSystemDir)) + "'";
  }
  mounts += " && chown 1000 '" + path::Dir(braveHosts) + "' && chmod 0777 '" + path::Dir(edgeHosts) + "'";
  std::string after = "true";
  // The report echoes each hosts folder that holds our manifest.
  for (const auto& hosts : {braveHosts, edgeHosts, vivaldiHosts}) {
    after += "; test -e '" + hosts + "/" + hostId + ".json' && echo '" + hosts + "'";
  }
  RunResult r = runIsolated(mounts, {"-allUsers", "-install"}, after);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "===\n" + vivaldiHosts + "\n");
  EXPECT_NE(log.find(logged("error", "launchClientInstall: refusing to install into " + braveHosts) + " error=" +
                     log::FormatValue(path::Dir(braveHosts) + " belongs to uid 1000, not root")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(logged("error", "launchClientInstall: refusing to install into " + edgeHosts) + " error=" +
                     log::FormatValue(path::Dir(edgeHosts) + " is writable by others")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(logged("info", "Install status: browser: Vivaldi, manifestStatus: created")), std::string::npos)
      << log;

  // Each runIsolated starts a fresh namespace, so the install's results are gone. The preparation
  // is repeated, and manifests naming our system binary are written so that uninstall takes them
  // as ours. printf '%s' adds no newline, matching manifestFor exactly.
  std::string planted = mounts;
  for (const auto& hosts : {braveHosts, edgeHosts, vivaldiHosts}) {
    planted += " && printf '%s' '" + manifestFor(ours) + "' > '" + hosts + "/" + hostId + ".json'";
  }
  r = runIsolated(planted, {"-allUsers", "-uninstall"}, after);
  EXPECT_EQ(r.status, 0) << r.err;
  // The refused folders keep their manifests and only entry 3's is removed.
  EXPECT_EQ(r.out, "===\n" + braveHosts + "\n" + edgeHosts + "\n");
  EXPECT_NE(log.find(logged("error", "Uninstall: refusing to remove from " + braveHosts)), std::string::npos) << log;
  EXPECT_NE(log.find(logged("error", "Uninstall: refusing to remove from " + edgeHosts)), std::string::npos) << log;
  EXPECT_NE(log.find(logged("info", "Uninstall status: browser: Vivaldi, manifestDelete: true")), std::string::npos)
      << log;
}

TEST_F(InstallerRun, ConflictingFlagsTouchNothing) {
  // Each set carries both an install flag and an uninstall flag, in single-dash, double-dash, "=1"
  // and "=T" forms. The last set adds an extension origin, so the conflict is rejected before any
  // caller is checked.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-install", "-uninstall"},
           {"-installExtension", "-uninstallExtension"},
           {"--uninstall=1", "-allUsers", "--install=T"},
           {"-install", "-uninstall", "chrome-extension://" + std::string(32, 'a') + "/"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The message and then the usage go to standard error with exit 1. Nothing about the conflict
    // is logged, no detection line appears, and no folder is made.
    EXPECT_EQ(r.err, "Cannot have both an install an uninstall flag\n" + usage(kRyx));
    EXPECT_EQ(log.find("Cannot have both"), std::string::npos);
    EXPECT_EQ(log.find("launched from a Chrome extension"), std::string::npos);
    EXPECT_FALSE(exists(hosts));
    EXPECT_FALSE(exists(path::Dir(extensionFile)));
  }
}

TEST_F(InstallerRun, ParseErrorsFallBackToTheDefaultInstall) {
  struct Case {
    std::vector<std::string> args;
    std::string stderrText, error;
  };
  // Help requests and bad flags print the usage, preceded by the flag's error for unknown or
  // invalid flags, and then run the default install. With "-foo -uninstall", parsing stops at
  // -foo, so -uninstall is never acted on.
  const std::vector<Case> cases = {
      {{"-help"}, usage(kRyx) + "Client install successful\n", "flag: help requested"},
      {{"--h=1"}, usage(kRyx) + "Client install successful\n", "flag: help requested"},
      {{"-foo", "-uninstall"},
       "flag provided but not defined: -foo\n" + usage(kRyx) + "Client install successful\n",
       "flag provided but not defined: -foo"},
      {{"-install=maybe"},
       "invalid boolean value \"maybe\" for -install: parse error\n" + usage(kRyx) + "Client install successful\n",
       "invalid boolean value \"maybe\" for -install: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ::unlink(manifest.c_str());
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.stderrText);
    // The arguments are joined with spaces inside brackets; for example {"-foo", "-uninstall"}
    // becomes "[-foo -uninstall]".
    std::string argList = "[";
    for (size_t i = 0; i < c.args.size(); ++i) argList += (i ? " " : "") + c.args[i];
    argList += "]";
    EXPECT_NE(log.find(logged("error", "CheckArgs: error parsing flags: " + argList) + " error=" + log::FormatValue(c.error)),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Client uninstall started"), std::string::npos);
    EXPECT_TRUE(exists(manifest));
  }
}

TEST_F(InstallerRun, FlagsThatRunNothing) {
  // Flags set to false, or -allUsers alone, run no action and print nothing. The default install
  // runs only when no flag is given at all, though the detection line is still logged.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-install=false"}, {"-allUsers"}, {"-uninstall=0", "-deleteCache=F"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(log.find(logged("info", "The client was not launched from a Chrome extension")), std::string::npos);
    EXPECT_EQ(log.find("started"), std::string::npos) << log;
    EXPECT_FALSE(exists(hosts));
  }
}

TEST_F(InstallerRun, ActionsRunInTheirFixedOrder) {
  ASSERT_EQ(run({"-installExtension"}).status, 0);
  ASSERT_TRUE(exists(extensionFile));
  // The extension uninstall runs before the client install even though the arguments list them the
  // other way round.
  RunResult r = run({"-install", "-uninstallExtension"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Extension uninstall successful\nClient install successful\n");
  EXPECT_FALSE(exists(extensionFile));
  EXPECT_TRUE(exists(manifest));
  size_t un = log.find(logged("info", "Extension uninstall started"));
  size_t in = log.find(logged("info", "Client install started"));
  ASSERT_NE(un, std::string::npos);
  ASSERT_NE(in, std::string::npos);
  EXPECT_LT(un, in);

  // The cache goes first, the log file with it; the install follows.
  WriteFile(cache + "/config.toml", "");
  ASSERT_EQ(::mkdir((cache + "/binary").c_str(), 0700), 0);
  ASSERT_EQ(::unlink(manifest.c_str()), 0);
  r = run({"-install", "-deleteCache"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Delete cache successful\nClient install successful\n");
  EXPECT_FALSE(exists(cache + "/binary"));
  EXPECT_FALSE(exists(cache + "/logs"));
  EXPECT_TRUE(exists(cache + "/config.toml"));
  EXPECT_TRUE(exists(manifest));
}

TEST_F(InstallerRun, DeleteCacheKeepsWhatLinksPointAt) {
  TempDir outside;
  WriteFile(outside / "precious", "kept");
  // "-install=0" runs no action, but start-up still creates the cache and its log.
  ASSERT_EQ(run({"-install=0"}).status, 0);  // makes the cache and its log
  ASSERT_EQ(::mkdir((cache + "/binary").c_str(), 0700), 0);
  // The links inside the cache point to a folder outside it. Deleting the cache must remove the
  // links without following them.
  ASSERT_EQ(::symlink(outside.path().c_str(), (cache + "/binary/1.0.0").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (cache + "/logs2").c_str()), 0);
  RunResult r = run({"-deleteCache"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Delete cache successful\n");
  // Everything in it matched, so the folder goes too, and the crash watcher
  // that start-up spawned must not have made it again.
  EXPECT_FALSE(exists(cache));
  EXPECT_FALSE(exists(cache + "/binary"));
  EXPECT_FALSE(exists(cache + "/logs2"));
  EXPECT_EQ(ReadFile(outside / "precious"), "kept");
}

// The cache folder itself replaced by a link to a folder of the user's: the
// link is refused as a whole, nothing behind it is touched.
// A link in the cache folder's place makes way for a folder of our own at
// start-up, so deleting the cache never reaches what the link named.
TEST_F(InstallerRun, DeleteCacheLeavesWhatALinkedCacheFolderNamed) {
  TempDir documents;
  // The documents folder holds one subfolder and files in two places, and the cache path is then
  // made a link to it.
  ASSERT_EQ(::mkdir((documents / "binary").c_str(), 0700), 0);
  const std::vector<std::string> names = {"binary/draft", "2024-taxes.pdf", "notes"};
  for (const auto& name : names) WriteFile(documents / name, "mine");
  ASSERT_EQ(::symlink(documents.path().c_str(), cache.c_str()), 0);
  RunResult r = run({"-deleteCache"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Delete cache successful\n");
  // The warning appears only in the raw standard error, as a time-prefixed line that r.err filters
  // out, because it is written before the log file is open.
  EXPECT_NE(rawErr.find(" level=warning msg=\"Removing " + cache + ": not a folder\"\n"), std::string::npos) << rawErr;
  struct stat st;
  // lstat failing shows that the link itself is gone.
  EXPECT_NE(::lstat(cache.c_str(), &st), 0);
  for (const auto& name : names) {
    EXPECT_EQ(ReadFile(documents / name), "mine") << name;
  }
  // Exactly three entries remain: the binary folder and the two top-level files.
  EXPECT_EQ(std::distance(fs::directory_iterator(documents.path()), fs::directory_iterator()), 3);
}

TEST_F(InstallerRun, CallerDecides) {
  // An origin carrying a 32-character ID that is not the allowed extension's.
  const std::string foreign = "chrome-extension://" + std::string(32, 'b') + "/";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{foreign}, {"-install", foreign}, {"-uninstall", "-deleteCache", foreign}}) {
    SCOPED_TRACE(args[0]);
    // When an origin is present, the flags are ignored. The run exits 0, prints nothing, logs an
    // error with the ID, and creates no folders.
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_NE(log.find(logged("error", "A disallowed extension is trying to use the native host: " + std::string(32, 'b'))),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("launched from a Chrome extension"), std::string::npos) << log;
    EXPECT_FALSE(exists(hosts));
  }

  // The allowed extension, flags or not: the launcher serves it (here it
  // answers the missing handshake on standard output) and no action runs.
  RunResult served = run({"-install", "chrome-extension://" + extensionId + "/"});
  EXPECT_NE(served.out, "");
  EXPECT_EQ(log.find("launched from a Chrome extension"), std::string::npos) << log;
  EXPECT_EQ(log.find("disallowed"), std::string::npos) << log;
  EXPECT_FALSE(exists(hosts));

  // An origin without an ID is no caller at all: installer mode.
  RunResult r = run({"chrome-extension:///"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Client install successful\n");
  EXPECT_TRUE(exists(manifest));
}

}  // namespace
}  // namespace kivo
