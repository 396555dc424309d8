// The installer's operations on one native host: registration with the
// browser, the extension preference file, and clearing the cache folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/common/error.h"
#include "client/helper/iohelper/iohelper.h"
#include "client/platform/platform.h"

namespace kivo::nhinstall {

// What a system-wide install writes serves every user's browser: its folders
// and files get exactly 0755 (folders, binary) and 0644 (text files), whatever
// the installer's umask. Holds umask 022 while it lives (the installer runs
// single-threaded); Apply sets the exact mode of a file or folder written.
class SystemWideModes {
 public:
  explicit SystemWideModes(bool active);
  ~SystemWideModes();
  SystemWideModes(const SystemWideModes&) = delete;
  SystemWideModes& operator=(const SystemWideModes&) = delete;
  void Apply(const std::string& path, unsigned mode) const;

 private:
  bool active_;
  unsigned oldMask_ = 0;
};

// Held by value; no operation changes the caller's copy.
struct nativeHostDefinition {
  std::string NativeHostId;
  std::string AllowedExtension;
  std::string InstallDir;  // replaces the default install folder when set
  bool AllUsers = false;   // system-wide folders instead of the user's
};

// ---- Native host ----------------------------------------------------------
// The path operations take the platform table so every platform's folders
// can be checked on any build machine. They fail only when the user's home
// folder or the running executable's path is unknown.

// The browser's folder for all users (systemDir, as it is) or for the
// current user (userDir below the home folder).
Result<std::string> browserFolder(bool allUsers, std::string_view systemDir, std::string_view userDir);

Result<std::string> getDefaultInstallDir(const nativeHostDefinition& d, const platform::Facts& facts = platform::Target());
Result<std::string> getInstallDir(const nativeHostDefinition& d, const platform::Facts& facts = platform::Target());
Result<std::string> getBinaryDir(const nativeHostDefinition& d, const platform::Facts& facts = platform::Target());
Result<std::string> getBinaryPath(const nativeHostDefinition& d, const platform::Facts& facts = platform::Target());
Result<std::string> getManifestPath(const nativeHostDefinition& d, const platform::Facts& facts = platform::Target());

// The file installed as the binary: the running executable, or RYX-dist
// beside it when running from inside the RYX.app bundle.
Result<std::string> sourceBinaryPath();
// The rule itself, on a given executable path.
std::string sourceBinaryPathFor(const std::string& executablePath);

// The host manifest naming binaryPath, every value encoded as JSON.
std::string manifestContentFor(const nativeHostDefinition& d, const std::string& binaryPath);
Result<std::string> getManifestContent(const nativeHostDefinition& d, const platform::Facts& facts = platform::Target());

// For a system-wide install: each existing folder from the root down to
// folder must be a folder (not a link to one), belong to root and be
// writable by nobody else (a group write bit only for root's group), or
// some user could plant links or files in what root writes or removes. The
// first one that is not comes back as the error; missing folders are fine
// (root makes them).
Error checkSystemFolder(const std::string& folder);

struct ClientInstallResult {
  iohelper::InstallStatus binaryStatus = iohelper::InstallStatus::None;
  iohelper::InstallStatus manifestStatus = iohelper::InstallStatus::None;
  std::string installResult;  // always empty
};
ClientInstallResult launchClientInstall(const nativeHostDefinition& d);
void launchClientUninstall(const nativeHostDefinition& d, const std::string& cacheFolderPath);
// Removes the installed binary (a folder in its place with everything below
// it); failures are ignored. The result text is always empty.
std::string uninstall(const nativeHostDefinition& d);

// ---- Other browsers of the Chromium family ------------------------------
// Chrome's installed binary serves them all; each present browser gets a
// manifest naming it in its own host folder.

struct browserManifest {
  std::string browser;   // the name the log uses
  std::string presence;  // the folder whose existence says the browser is here
  std::string folder;    // its native messaging host folder
  std::string manifest;  // our manifest in that folder
};

// Every other browser's manifest place for d (per user or all users),
// present or not; none when d has its own install folder.
std::vector<browserManifest> otherBrowserManifests(const nativeHostDefinition& d,
                                                   const platform::Facts& facts = platform::Target());
// Writes the manifest naming binaryPath for each browser whose folder
// exists, creating only the host folder inside it. Logs each status.
void installOtherBrowsers(const nativeHostDefinition& d, const std::string& binaryPath);
// Removes each browser's manifest that names a binary in our binary folder;
// any other one is left in place and logged.
void uninstallOtherBrowsers(const nativeHostDefinition& d);

// ---- Extension preference file -------------------------------------------

Result<std::string> gePreferenceFileDir(const nativeHostDefinition& d, const platform::Facts& facts = platform::Target());
Result<std::string> getPreferenceFilePath(const nativeHostDefinition& d,
                                          const platform::Facts& facts = platform::Target());
// One line, no line end, pointing the browser at the store's update service.
std::string getPreferenceFileContent();

// True only when the preference file was newly created.
bool installExtension(const nativeHostDefinition& d);
void uninstallExtension(const nativeHostDefinition& d);
bool launchExtensionInstall(const nativeHostDefinition& d);
void launchExtensionUninstall(const nativeHostDefinition& d);

// ---- Cache ----------------------------------------------------------------

// Removes the cache folder's binaries, logs and numbered entries, then the
// folder when nothing is left. Reports nothing.
void deleteCache(const nativeHostDefinition& d, const std::string& cacheFolderPath);

// ---- Caller check ---------------------------------------------------------

// The calling extension's ID from the first "chrome-extension://" argument,
// or "" when there is none.
std::string getLaunchedFromExtension();
std::string launchedFromExtensionIn(const std::vector<std::string>& args);

}  // namespace kivo::nhinstall
