// The host manifest in the folders of the other Chromium-family browsers.
// Chrome's own files and lines stay as they are; whatever happens here only
// adds lines after Chrome's and never changes the run's outcome.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "client/common/fd.h"
#include "client/common/path.h"
#include "client/common/quote.h"
#include "client/helper/log/log.h"
#include "client/helper/nhinstall/nativehost.h"

namespace kivo::nhinstall {

namespace {

// Whether the browser is there: its folder exists, and unless it is empty
// it holds something besides the installer's own folder. On Linux the
// extension preference file goes below Chromium's profile folder; without
// this every install after -installExtension would take Chromium for
// installed.
bool isPresent(const std::string& p, const std::string& ours) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(p.c_str()), ::closedir);
  if (!dir) return true;  // a folder we cannot look into is the browser's
  bool onlyOurs = false;
  while (dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (path::Join({p, name}) != ours) return true;
    onlyOurs = true;
  }
  return !onlyOurs;
}

// The manifest's bytes when it is a regular file; a link is never followed.
Result<std::string> readManifest(const std::string& p) {
  auto fd = OpenFile(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd.err) return {"", fd.err};
  struct stat st;
  if (::fstat(fd.value.get(), &st) != 0) return {"", Error::FromErrno("fstat " + p, errno)};
  if (!S_ISREG(st.st_mode)) return {"", Error(p + ": not a regular file")};
  return ReadAll(fd.value.get());
}

// Writes a whole new file beside the target and renames it into place, so
// the browser never reads half a manifest and a link at the target is
// replaced rather than followed. Unlike Chrome's manifest, a failure here is
// returned: a browser we merely add to must not end the install.
Result<iohelper::InstallStatus> writeManifest(const std::string& content, const std::string& target) {
  auto existing = readManifest(target);
  if (!existing.err && existing.value == content) return {iohelper::InstallStatus::Unchanged, Error()};
  struct stat st;
  const bool present = ::lstat(target.c_str(), &st) == 0;

  if (Error err = iohelper::WriteFileBeside(content, target, 0644)) return {iohelper::InstallStatus::None, err};
  return {present ? iohelper::InstallStatus::Updated : iohelper::InstallStatus::Created, Error()};
}

}  // namespace

std::vector<browserManifest> otherBrowserManifests(const nativeHostDefinition& d, const platform::Facts& facts) {
  std::vector<browserManifest> out;
  // An explicit install folder is one place for one browser.
  if (!d.InstallDir.empty()) return out;
  for (const platform::Browser& b : facts.otherBrowsers) {
    if (d.AllUsers && b.nativeHostsSystemDir.empty()) continue;
    auto marker = browserFolder(d.AllUsers, b.installedSystemDir, b.profileUserDir);
    auto folder = browserFolder(d.AllUsers, b.nativeHostsSystemDir, b.nativeHostsUserDir);
    if (marker.err || folder.err) continue;
    out.push_back({std::string(b.name), marker.value, folder.value, path::Join({folder.value, d.NativeHostId + ".json"})});
  }
  return out;
}

void installOtherBrowsers(const nativeHostDefinition& d, const std::string& binaryPath) {
  const std::string content = manifestContentFor(d, binaryPath);
  // The folder of the extension preference file, as the installer names it.
  auto ext = gePreferenceFileDir(d);
  const std::string ours = ext.err ? "" : path::Clean(ext.value);
  for (const browserManifest& m : otherBrowserManifests(d)) {
    if (!isPresent(m.presence, ours)) continue;
    // The same rule as Chrome's folder: root writes only where no one else
    // could have planted a link.
    if (d.AllUsers) {
      if (Error err = checkSystemFolder(m.folder)) {
        log::WithError(err).Errorf("launchClientInstall: refusing to install into " + m.folder);
        continue;
      }
    }
    if (Error err = MkdirAll(m.folder, 0755)) {
      log::WithError(err).Errorf("launchClientInstall: can't create directory " + m.folder);
      continue;
    }
    auto status = writeManifest(content, m.manifest);
    if (status.err) {
      log::WithError(status.err).Errorf("launchClientInstall: can't write " + m.manifest);
      continue;
    }
    log::Infof("Install status: browser: " + m.browser +
               ", manifestStatus: " + std::string(iohelper::StatusWord(status.value)));
  }
}

void uninstallOtherBrowsers(const nativeHostDefinition& d) {
  auto binaryDir = getBinaryDir(d);
  if (binaryDir.err) return;
  for (const browserManifest& m : otherBrowserManifests(d)) {
    struct stat st;
    if (::lstat(m.manifest.c_str(), &st) != 0 && errno == ENOENT) continue;
    // Nor does root remove anything where someone else decides what a name
    // leads to.
    if (d.AllUsers) {
      if (Error err = checkSystemFolder(m.folder)) {
        log::WithError(err).Errorf("Uninstall: refusing to remove from " + m.folder);
        continue;
      }
    }
    // Only a manifest that starts a binary of ours is ours to remove: another
    // program may use the same host name in this browser's folder.
    auto text = readManifest(m.manifest);
    if (text.err) {
      log::WithError(text.err).Warnf("Uninstall: " + m.manifest + " left alone, it cannot be read");
      continue;
    }
    std::string named;
    auto doc = nlohmann::json::parse(text.value, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object() && doc.contains("path") && doc["path"].is_string()) named = doc["path"].get<std::string>();
    if (named.empty() || path::Dir(named) != binaryDir.value) {
      log::Warnf("Uninstall: " + m.manifest + " left alone, its path " + Quote(named) + " is not our binary");
      continue;
    }
    bool removed = ::unlink(m.manifest.c_str()) == 0;
    log::Infof("Uninstall status: browser: " + m.browser + ", manifestDelete: " + (removed ? "true" : "false"));
  }
}

}  // namespace kivo::nhinstall
