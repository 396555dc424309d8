// The installer's rules checked in-process: paths on both platforms'
// folder tables, the manifest and preference file bytes, the caller's ID,
// and the cache deletion on real folders.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "client/buildsettings/buildsettings.h"
#include "client/common/path.h"
#include "client/helper/nhinstall/nativehost.h"
#include "tests/support/support.h"

namespace kivo::nhinstall {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Shared definition that every test copies and varies; expected paths are built from its host name
// and its 32-letter extension ID, and AllUsers starts false, so unmodified copies resolve to
// per-user folders.
const nativeHostDefinition kHost{"com.velmora.syncclient.oss", "abcdefghijklmnopabcdefghijklmnop", "", false};

// The facts tables supply only the part under home, so expected per-user paths are rebuilt from
// the running machine's real home folder; on failure the test is marked failed but the empty value
// still flows into the comparison.
std::string home() {
  auto h = platform::HomeFolder();
  EXPECT_FALSE(h.err) << h.err.Message();
  return h.value;
}

// The installed binary keeps the running executable's base name, so expectations use the test
// binary's own name.
std::string exeBase() {
  auto exe = platform::ExecutablePath();
  EXPECT_FALSE(exe.err);
  return path::Base(exe.value);
}

// Unwraps a Result so a failure reports the error message and the EXPECT_EQ that follows still
// runs and shows the mismatch.
std::string value(const Result<std::string>& r) {
  EXPECT_FALSE(r.err) << r.err.Message();
  return r.value;
}

// Darwin facts are looked up by name, so this runs on any host: the binary goes into a subfolder
// named after the host, and the manifest sits beside that subfolder as name plus ".json".
TEST(Paths, DarwinFolders) {
  const platform::Facts& mac = *platform::ForName("darwin");
  nativeHostDefinition user = kHost;
  nativeHostDefinition all = kHost;
  all.AllUsers = true;
  const std::string userHosts = home() + "/Library/Application Support/Google/Chrome/NativeMessagingHosts";

  // With no InstallDir set, the chosen install folder equals the platform default.
  EXPECT_EQ(value(getDefaultInstallDir(user, mac)), userHosts);
  EXPECT_EQ(value(getInstallDir(user, mac)), userHosts);
  EXPECT_EQ(value(getBinaryDir(user, mac)), userHosts + "/com.velmora.syncclient.oss");
  EXPECT_EQ(value(getBinaryPath(user, mac)), userHosts + "/com.velmora.syncclient.oss/" + exeBase());
  EXPECT_EQ(value(getManifestPath(user, mac)), userHosts + "/com.velmora.syncclient.oss.json");

  // AllUsers moves the host folders out of home into the system Library.
  EXPECT_EQ(value(getDefaultInstallDir(all, mac)), "/Library/Google/Chrome/NativeMessagingHosts");
  EXPECT_EQ(value(getBinaryPath(all, mac)),
            "/Library/Google/Chrome/NativeMessagingHosts/com.velmora.syncclient.oss/" + exeBase());
  EXPECT_EQ(value(getManifestPath(all, mac)), "/Library/Google/Chrome/NativeMessagingHosts/com.velmora.syncclient.oss.json");

  // The preference file is named after the extension ID, not the host name, and lives in its own
  // folder, apart from the host folders.
  EXPECT_EQ(value(getPreferenceFilePath(user, mac)),
            home() + "/Library/Application Support/Google/Chrome/External Extensions/abcdefghijklmnopabcdefghijklmnop.json");
  EXPECT_EQ(value(gePreferenceFileDir(all, mac)), "/Library/Application Support/Google/Chrome/External Extensions");
  EXPECT_EQ(value(getPreferenceFilePath(all, mac)),
            "/Library/Application Support/Google/Chrome/External Extensions/abcdefghijklmnopabcdefghijklmnop.json");
}

// The per-user preference folder is not the parent of the per-user manifest folder, so the two are
// checked separately.
TEST(Paths, LinuxFolders) {
  const platform::Facts& linux = *platform::ForName("linux");
  nativeHostDefinition all = kHost;
  all.AllUsers = true;
  EXPECT_EQ(value(getManifestPath(kHost, linux)),
            home() + "/.config/google-chrome/NativeMessagingHosts/com.velmora.syncclient.oss.json");
  EXPECT_EQ(value(getManifestPath(all, linux)), "/etc/opt/chrome/native-messaging-hosts/com.velmora.syncclient.oss.json");
  EXPECT_EQ(value(getPreferenceFilePath(all, linux)), "/opt/google/chrome/extensions/abcdefghijklmnopabcdefghijklmnop.json");
  EXPECT_EQ(value(getPreferenceFilePath(kHost, linux)),
            home() + "/.config/chromium/External Extensions/abcdefghijklmnopabcdefghijklmnop.json");
}

// Every other browser's documented folders, both platforms, per user and for
// all users, as the installer forms them.
TEST(Paths, OtherBrowsers) {
  // One expected entry, compared field by field and by position, so row order must match the
  // installer's order.
  struct Row {
    std::string browser, presence, folder;
  };
  const std::string h = home();
  // Darwin per-user folders all sit under home's Application Support, so the rows share this
  // prefix.
  const std::string as = h + "/Library/Application Support/";
  // Per user, darwin has five rows and linux four; each folder is its presence path plus the host
  // folder name.
  const std::vector<std::pair<std::string, std::vector<Row>>> user = {
      {"darwin",
       {{"Chromium", as + "Chromium", as + "Chromium/NativeMessagingHosts"},
        {"Brave", as + "BraveSoftware/Brave-Browser", as + "BraveSoftware/Brave-Browser/NativeMessagingHosts"},
        {"Microsoft Edge", as + "Microsoft Edge", as + "Microsoft Edge/NativeMessagingHosts"},
        {"Vivaldi", as + "Vivaldi", as + "Vivaldi/NativeMessagingHosts"},
        {"Arc", as + "Arc/User Data", as + "Arc/User Data/NativeMessagingHosts"}}},
      {"linux",
       {{"Chromium", h + "/.config/chromium", h + "/.config/chromium/NativeMessagingHosts"},
        {"Brave", h + "/.config/BraveSoftware/Brave-Browser", h + "/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts"},
        {"Microsoft Edge", h + "/.config/microsoft-edge", h + "/.config/microsoft-edge/NativeMessagingHosts"},
        {"Vivaldi", h + "/.config/vivaldi", h + "/.config/vivaldi/NativeMessagingHosts"}}},
  };
  // For all users, darwin has four rows, not five, and the folders no longer derive from the
  // presence paths.
  const std::vector<std::pair<std::string, std::vector<Row>>> all = {
      {"darwin",
       {{"Chromium", "/Applications/Chromium.app", "/Library/Application Support/Chromium/NativeMessagingHosts"},
        {"Brave", "/Applications/Brave Browser.app",
         "/Library/Application Support/BraveSoftware/Brave-Browser/NativeMessagingHosts"},
        {"Microsoft Edge", "/Applications/Microsoft Edge.app", "/Library/Microsoft/Edge/NativeMessagingHosts"},
        {"Vivaldi", "/Applications/Vivaldi.app", "/Library/Application Support/Vivaldi/NativeMessagingHosts"}}},
      {"linux",
       {{"Chromium", "/etc/chromium", "/etc/chromium/native-messaging-hosts"},
        {"Brave", "/opt/brave.com/brave", "/etc/opt/brave/native-messaging-hosts"},
        {"Microsoft Edge", "/opt/microsoft/msedge", "/etc/opt/edge/native-messaging-hosts"},
        {"Vivaldi", "/opt/vivaldi", "/etc/opt/vivaldi/native-messaging-hosts"}}},
  };
  // Each AllUsers setting picks its own table; the platform is looked up by the table's key.
  for (bool allUsers : {false, true}) {
    nativeHostDefinition d = kHost;
    d.AllUsers = allUsers;
    for (const auto& [name, rows] : allUsers ? all : user) {
      SCOPED_TRACE(name + (allUsers ? " all users" : " one user"));
      auto got = otherBrowserManifests(d, *platform::ForName(name));
      // ASSERT rather than EXPECT, so a short result stops the test before the rows are indexed
      // past its end.
      ASSERT_EQ(got.size(), rows.size());
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(got[i].browser, rows[i].browser);
        EXPECT_EQ(got[i].presence, rows[i].presence);
        EXPECT_EQ(got[i].folder, rows[i].folder);
        // Every manifest is folder + "/" + host name + ".json".
        EXPECT_EQ(got[i].manifest, rows[i].folder + "/com.velmora.syncclient.oss.json");
      }
    }
  }
  // An explicit InstallDir yields no manifests for other browsers at all.
  nativeHostDefinition own = kHost;
  own.InstallDir = "/somewhere";
  EXPECT_TRUE(otherBrowserManifests(own, *platform::ForName("linux")).empty());
}

// An explicit install folder replaces the host folders on every platform,
// whatever AllUsers says, and never moves the extension preference file.
TEST(Paths, InstallDirReplacesTheHostFolder) {
  // The trailing slash in "/srv/hosts/" must not double: joining with the host name gives
  // "/srv/hosts/com.velmora.syncclient.oss".
  for (const char* platformName : {"darwin", "linux"}) {
    const platform::Facts& facts = *platform::ForName(platformName);
    for (bool allUsers : {false, true}) {
      nativeHostDefinition d = kHost;
      d.AllUsers = allUsers;
      d.InstallDir = "/srv/hosts/";
      EXPECT_EQ(value(getBinaryPath(d, facts)), "/srv/hosts/com.velmora.syncclient.oss/" + exeBase());
      EXPECT_EQ(value(getManifestPath(d, facts)), "/srv/hosts/com.velmora.syncclient.oss.json");
      nativeHostDefinition plain = d;
      plain.InstallDir = "";
      // The same definition with InstallDir cleared must give an identical preference path, for
      // either AllUsers value.
      EXPECT_EQ(value(getPreferenceFilePath(d, facts)), value(getPreferenceFilePath(plain, facts)));
    }
  }
}

// "-dist" is appended only when the executable is RYX inside a folder RYX.app/Contents/MacOS,
// under any parent; a lowercase bundle name, a different bundle, or a different binary name leaves
// the path unchanged.
TEST(Paths, SourceBinary) {
  struct Case {
    std::string exe, source;
  };
  const std::vector<Case> cases = {
      {"/Applications/RYX.app/Contents/MacOS/RYX", "/Applications/RYX.app/Contents/MacOS/RYX-dist"},
      {"/x/RYX.app/Contents/MacOS/RYX", "/x/RYX.app/Contents/MacOS/RYX-dist"},
      {"/usr/local/bin/RYX", "/usr/local/bin/RYX"},
      {"/x/ryx.app/Contents/MacOS/RYX", "/x/ryx.app/Contents/MacOS/RYX"},
      {"/x/Other.app/Contents/MacOS/RYX", "/x/Other.app/Contents/MacOS/RYX"},
      {"/x/RYX.app/Contents/MacOS/RYX2", "/x/RYX.app/Contents/MacOS/RYX2"},
  };
  for (const auto& c : cases) EXPECT_EQ(sourceBinaryPathFor(c.exe), c.source) << c.exe;
}

// Exact bytes: two-space indent, keys in this order, origins as a one-element array, and no
// trailing newline.
TEST(Manifest, Bytes) {
  EXPECT_EQ(manifestContentFor(kHost, "/Users/u/Library/Application Support/Google/Chrome/NativeMessagingHosts/"
                                      "com.velmora.syncclient.oss/RYX"),
            "{\n"
            "  \"name\": \"com.velmora.syncclient.oss\",\n"
            "  \"description\": \"Chrome native client\",\n"
            "  \"path\": \"/Users/u/Library/Application Support/Google/Chrome/NativeMessagingHosts/"
            "com.velmora.syncclient.oss/RYX\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\"]\n"
            "}");
  // Backslashes are escaped: the path /a\b\\c/RYX appears in the manifest with one backslash
  // doubled to two and two doubled to four.
  std::string m = manifestContentFor(kHost, "/a\\b\\\\c/RYX");
  EXPECT_NE(m.find("  \"path\": \"/a\\\\b\\\\\\\\c/RYX\",\n"), std::string::npos) << m;
}

// Whatever the path holds, the manifest is one JSON object with the five
// keys, and its path reads back as the path given.
TEST(Manifest, EveryValueIsEncoded) {
  // Each path holds something raw JSON templating would break on: a quote, a newline, a tab, a
  // quoted fragment that would add a second "path" key, an escaped quote, control bytes, and
  // multi-byte UTF-8.
  const std::vector<std::string> paths = {
      "/srv/a\"b/RYX",
      "/srv/line\nfeed/RYX",
      "/srv/tab\there/RYX",
      "/srv/x\", \"path\": \"evil/RYX",
      "/srv/back\\slash\\\"/RYX",
      std::string("/srv/ctl\x01\x1f\x7f/RYX"),
      "/srv/\xc3\xa9t\xc3\xa9/RYX",
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    const std::string m = manifestContentFor(kHost, p);
    // Exceptions are off, so invalid JSON comes back as a discarded value rather than a throw.
    auto doc = nlohmann::json::parse(m, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << m;
    ASSERT_TRUE(doc.is_object());
    // Exactly five keys: an unescaped quote in the path would have added or overridden a key.
    EXPECT_EQ(doc.size(), 5u) << m;
    EXPECT_EQ(doc.value("path", ""), p);
    EXPECT_EQ(doc.value("name", ""), "com.velmora.syncclient.oss");
    EXPECT_EQ(doc["allowed_origins"], nlohmann::json::array({"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}));
    // The template's layout: one key a line, in its order.
    EXPECT_EQ(testsupport::Lines(m).size(), 7u) << m;
  }
}

// Single-line JSON whose update URL is the build setting's origin followed by a fixed path.
TEST(Extension, PreferenceFileContent) {
  EXPECT_EQ(getPreferenceFileContent(),
            "{\"external_update_url\": \"" + std::string(buildsettings::extensionUpdateOrigin) +
                "/service/update2/crx\"}");
}

TEST(Caller, ExtensionIdFromArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string id;
  };
  const std::string id = "abcdefghijklmnopabcdefghijklmnop";
  const std::vector<Case> cases = {
      {{"/x/RYX"}, ""},
      {{"/x/RYX", "chrome-extension://" + id + "/"}, id},
      {{"/x/RYX", "chrome-extension://" + id}, id},
      {{"/x/RYX", "chrome-extension://///" + id + "///"}, id},
      {{"/x/RYX", "chrome-extension://" + id + "/more/"}, id + "/more"},
      {{"/x/RYX", "chrome-extension://"}, ""},
      {{"/x/RYX", "chrome-extension:////"}, ""},
      {{"/x/RYX", "Chrome-extension://" + id + "/"}, ""},
      {{"/x/RYX", "--parent-window=0", "chrome-extension://" + id + "/"}, id},
      {{"chrome-extension://first/", "chrome-extension://second/"}, "first"},
      {{"/x/RYX", "-install", "chrome-extension://later/"}, "later"},
      {{"/x/RYX", "xchrome-extension://" + id + "/"}, ""},
  };
  // The last argument is printed to tell failing cases apart.
  for (const auto& c : cases) EXPECT_EQ(launchedFromExtensionIn(c.args), c.id) << c.args.back();
}

// lstat, not stat: a symbolic link counts as existing by itself, even when its target is gone, so
// a remaining link is detected.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Which entry names deletion removes and which it keeps; matching is case-sensitive, since "Logs"
// and "BINARY" stay while "logs" and "binary" go.
TEST(DeleteCache, Table) {
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"binary", true},       {"logs", true},        {"1a2b", true},  {"x9", true},
      {"catalogs", true},     {"mybinary.bak", true}, {"config.toml", false}, {"Logs", false},
      {"BINARY", false},      {"metadata", false},
  };
  // The outside folder holds a file whose survival shows deletion never follows links out of the
  // cache.
  TempDir root;
  TempDir outside;
  WriteFile(outside / "precious", "outside the cache");
  // Deletion only acts on a folder with this exact name; OnlyOurFolder checks other names.
  const std::string cache = root / ".syncclient-oss";
  ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
  for (const auto& c : cases) {
    // Every entry is a non-empty folder, so removal must be recursive.
    ASSERT_EQ(::mkdir((cache + "/" + c.name).c_str(), 0700), 0);
    WriteFile(cache + "/" + c.name + "/inner", "x");
  }
  // Links in the cache, matching names, pointing out of it: the links go,
  // what they point at stays.
  ASSERT_EQ(::symlink(outside.path().c_str(), (cache + "/link2folder").c_str()), 0);
  // These links sit inside entries that are removed, so recursion meets them.
  ASSERT_EQ(::symlink(outside.path().c_str(), (cache + "/binary/inner-link").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "precious").c_str(), (cache + "/logs/file-link").c_str()), 0);

  // The first pass leaves the cache folder in place because non-matching entries remain.
  deleteCache(kHost, cache);
  for (const auto& c : cases) EXPECT_EQ(exists(cache + "/" + c.name), !c.removed) << c.name;
  EXPECT_FALSE(exists(cache + "/link2folder"));
  EXPECT_EQ(ReadFile(outside / "precious"), "outside the cache");
  // The remaining entries hold inner files, which unlink and rmdir below must remove first.
  EXPECT_TRUE(exists(cache));  // config.toml and the others keep it

  // Only matching entries left: they go, then the folder itself.
  for (const char* keep : {"config.toml", "Logs", "BINARY", "metadata"}) {
    std::string p = cache + "/" + keep;
    ASSERT_EQ(::unlink((p + "/inner").c_str()), 0);
    ASSERT_EQ(::rmdir(p.c_str()), 0);
  }
  // This time the matching entries are plain files, including an empty one, and once they are gone
  // the folder itself goes too.
  WriteFile(cache + "/binary", "a file this time");
  WriteFile(cache + "/42", "");
  deleteCache(kHost, cache);
  EXPECT_FALSE(exists(cache));
  // Only the cache folder goes; its parent stays.
  EXPECT_TRUE(exists(root.path()));
  EXPECT_EQ(ReadFile(outside / "precious"), "outside the cache");

  // A third call on a missing folder must not fail or recreate it.
  deleteCache(kHost, cache);  // missing: nothing to do, nothing breaks
  EXPECT_FALSE(exists(cache));
}

// Neither a differently named folder nor one differing only in case is touched, even though its
// entries carry matching names.
TEST(DeleteCache, OnlyOurFolder) {
  TempDir root;
  for (const char* name : {"cache", ".Syncclient-oss"}) {
    const std::string folder = root / name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    WriteFile(folder + "/binary", "x");
    WriteFile(folder + "/logs", "x");
    deleteCache(kHost, folder);
    EXPECT_TRUE(exists(folder + "/binary")) << name;
    EXPECT_TRUE(exists(folder + "/logs")) << name;
  }
}

}  // namespace
}  // namespace kivo::nhinstall
