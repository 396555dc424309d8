/*
 * Installs and uninstalls a native messaging host. The path helpers derive the install folder
 * (explicit, or the per-user or system default), the binary folder named after NativeHostId, the
 * binary path and the manifest path. launchClientInstall copies the running executable into the
 * binary folder, writes a JSON manifest pointing at it, then adds manifests for the other
 * browsers. For all-users runs, every target folder must pass checkSystemFolder before anything is
 * written or removed, and SystemWideModes holds umask 022 across the whole install.
 * launchClientUninstall removes the manifest, then the binary, then the other browsers' manifests.
 */
#include <cerrno>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "client/common/fd.h"
#include "client/common/path.h"
#include "client/helper/log/log.h"
#include "client/helper/nhinstall/nativehost.h"

namespace kivo::nhinstall {

namespace {

// When the running executable ends with this suffix, the file installed is its sibling named
// kBundleDistName, not the executable itself.
constexpr std::string_view kBundleExecutable = "/RYX.app/Contents/MacOS/RYX";
constexpr std::string_view kBundleDistName = "RYX-dist";

// One JSON string. Invalid UTF-8 becomes U+FFFD rather than an exception or
// a manifest the browser cannot read.
std::string jsonString(const std::string& text) {
  // The argument false turns off ASCII escaping, so non-ASCII text stays as UTF-8 bytes. A dump
  // indent of -1 gives the compact single-line form.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The previous mask is saved only when active, and the destructor restores it. Files created while
// the object lives therefore lose group and other write bits.
SystemWideModes::SystemWideModes(bool active) : active_(active) {
  if (active_) oldMask_ = ::umask(022);
}

SystemWideModes::~SystemWideModes() {
  if (active_) ::umask(static_cast<mode_t>(oldMask_));
}

void SystemWideModes::Apply(const std::string& path, unsigned mode) const {
  if (!active_) return;
  // A link is never followed: the file we wrote is replaced by rename, so a
  // link here is somebody else's.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  // chmod is skipped when the permission bits already match. A failed chmod only logs a warning
  // and the install goes on.
  if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0) {
    log::WithError(Error::FromErrno("chmod " + path, errno)).Warnf("can't set the mode of " + path);
  }
}

// The system folder is only cleaned, while the user folder is joined below the home folder. A
// missing home folder fails only the per-user case.
Result<std::string> browserFolder(bool allUsers, std::string_view systemDir, std::string_view userDir) {
  if (allUsers) return {path::Clean(std::string(systemDir)), Error()};
  auto home = platform::HomeFolder();
  if (home.err) return {"", home.err};
  return {path::Join({home.value, std::string(userDir)}), Error()};
}

Result<std::string> getDefaultInstallDir(const nativeHostDefinition& d, const platform::Facts& facts) {
  return browserFolder(d.AllUsers, facts.nativeHostsSystemDir, facts.nativeHostsUserDir);
}

Result<std::string> getInstallDir(const nativeHostDefinition& d, const platform::Facts& facts) {
  if (!d.InstallDir.empty()) return {d.InstallDir, Error()};
  return getDefaultInstallDir(d, facts);
}

// For example, an install folder "/x" and id "h" give the binary folder "/x/h". getManifestPath
// gives "/x/h.json" beside it, and getBinaryPath adds the running executable's base name, as in
// "/x/h/host".
Result<std::string> getBinaryDir(const nativeHostDefinition& d, const platform::Facts& facts) {
  auto dir = getInstallDir(d, facts);
  if (dir.err) return dir;
  return {path::Join({dir.value, d.NativeHostId}), Error()};
}

Result<std::string> getBinaryPath(const nativeHostDefinition& d, const platform::Facts& facts) {
  auto dir = getBinaryDir(d, facts);
  if (dir.err) return dir;
  auto exe = platform::ExecutablePath();
  if (exe.err) return exe;
  return {path::Join({dir.value, path::Base(exe.value)}), Error()};
}

Result<std::string> getManifestPath(const nativeHostDefinition& d, const platform::Facts& facts) {
  auto dir = getInstallDir(d, facts);
  if (dir.err) return dir;
  return {path::Join({dir.value, d.NativeHostId + ".json"}), Error()};
}

std::string sourceBinaryPathFor(const std::string& executablePath) {
  const std::string& p = executablePath;
  // A path shorter than the suffix is returned unchanged. "/A/RYX.app/Contents/MacOS/RYX" becomes
  // "/A/RYX.app/Contents/MacOS/RYX-dist".
  if (p.size() >= kBundleExecutable.size() &&
      p.compare(p.size() - kBundleExecutable.size(), kBundleExecutable.size(), kBundleExecutable) == 0) {
    return path::Join({path::Dir(p), kBundleDistName});
  }
  return p;
}

Result<std::string> sourceBinaryPath() {
  auto exe = platform::ExecutablePath();
  if (exe.err) return exe;
  // An empty executable path is an error here so the install never copies from "".
  if (exe.value.empty()) return {"", Error("cannot find executable path")};
  return {sourceBinaryPathFor(exe.value), Error()};
}

std::string manifestContentFor(const nativeHostDefinition& d, const std::string& binaryPath) {
  // The template's layout, each value encoded as JSON: a quote or a line
  // end in a path can neither break the manifest nor add keys to it.
  return "{\n"
         "  \"name\": " + jsonString(d.NativeHostId) + ",\n"
         "  \"description\": " + jsonString("Chrome native client") + ",\n"
         "  \"path\": " + jsonString(binaryPath) + ",\n"
         "  \"type\": " + jsonString("stdio") + ",\n"
         "  \"allowed_origins\": [" + jsonString("chrome-extension://" + d.AllowedExtension + "/") + "]\n"
         "}";
}

Result<std::string> getManifestContent(const nativeHostDefinition& d, const platform::Facts& facts) {
  auto binary = getBinaryPath(d, facts);
  if (binary.err) return binary;
  return {manifestContentFor(d, binary.value), Error()};
}

Error checkSystemFolder(const std::string& folder) {
  const std::string clean = path::Clean(folder);
  // Cleaning first means the component walk sees no "." or ".." steps and no repeated slashes.
  if (clean.empty() || clean[0] != '/') return Error(folder + ": not an absolute path");
  // Walked from "/" down, each step opened relative to the last without
  // following a link: a link's own target is not what root would write
  // through, and a link anywhere on the way could be turned elsewhere.
  UniqueFd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return Error::FromErrno("open /", errno);
  std::string shown = "/";
  size_t start = 1;
  for (;;) {
    struct stat st;
    if (::fstat(at.get(), &st) != 0) return Error::FromErrno("fstat " + shown, errno);
    // Each folder on the way, starting with "/", must be owned by uid 0. It must not be writable
    // by others, and may be group-writable only when its group is gid 0.
    if (st.st_uid != 0) return Error(shown + " belongs to uid " + std::to_string(st.st_uid) + ", not root");
    if (st.st_mode & S_IWOTH) return Error(shown + " is writable by others");
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0) {
      return Error(shown + " is writable by group " + std::to_string(st.st_gid));
    }
    // For example, "/a/b" checks "/", then steps to "/a" with start 3, then to "/a/b" with start
    // 5. Since 5 is past the length 4, the walk ends there with success.
    if (start >= clean.size()) return Error();
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    const std::string name = clean.substr(start, end - start);
    shown = clean.substr(0, end);
    start = end + 1;
    struct stat link;
    if (::fstatat(at.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
      // A missing component ends the check successfully: its parent already passed, and the
      // folders below it will be created by this process.
      if (errno == ENOENT) return Error();  // root makes the rest
      return Error::FromErrno("stat " + shown, errno);
    }
    if (S_ISLNK(link.st_mode)) return Error(shown + " is a symbolic link");
    // O_NOFOLLOW on the open backs up the link test above, in case the name was swapped for a link
    // in between.
    int next = ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Error::FromErrno("open " + shown, errno);
    at = UniqueFd(next);
  }
}

ClientInstallResult launchClientInstall(const nativeHostDefinition& d) {
  ClientInstallResult result;
  auto binaryDir = getBinaryDir(d);
  auto binaryPath = getBinaryPath(d);
  auto manifestPath = getManifestPath(d);
  auto manifest = getManifestContent(d);
  // Without a home folder or an executable path there is nowhere sound to
  // install to; guessing one would register a host the browser never finds.
  for (const Error* err : {&binaryDir.err, &binaryPath.err, &manifestPath.err, &manifest.err}) {
    if (*err) {
      log::WithError(*err).Errorf("launchClientInstall: can't determine the install paths");
      return result;
    }
  }

  // Both target folders are checked before any write. A single refusal leaves the result at its
  // defaults.
  if (d.AllUsers) {
    for (const std::string& dir : {binaryDir.value, path::Dir(manifestPath.value)}) {
      if (Error err = checkSystemFolder(dir)) {
        log::WithError(err).Errorf("launchClientInstall: refusing to install into " + dir);
        return result;
      }
    }
  }

  // The mask lasts until this function returns, so it also covers the other browsers' manifests
  // written by installOtherBrowsers.
  SystemWideModes modes(d.AllUsers);
  // A folder that cannot be created is only logged. The later copy then fails on its own and its
  // status records that.
  if (Error err = MkdirAll(binaryDir.value, 0755)) {
    log::WithError(err).Errorf("launchClientInstall: can't create directory " + binaryDir.value);
  }
  modes.Apply(binaryDir.value, 0755);
  auto source = sourceBinaryPath();
  if (source.err) {
    log::WithError(source.err).Errorf("launchClientInstall: can't find the executable to install");
  } else {
    result.binaryStatus = iohelper::CreateOrReplaceBinary(source.value, binaryPath.value);
    modes.Apply(binaryPath.value, 0755);
  }

  std::string manifestDir = path::Dir(manifestPath.value);
  if (Error err = MkdirAll(manifestDir, 0755)) {
    log::WithError(err).Errorf("launchClientInstall: can't create directory " + manifestDir);
  }
  result.manifestStatus = iohelper::CreateOrReplaceTextFile(manifest.value, manifestPath.value);
  modes.Apply(manifestPath.value, 0644);

  log::Infof("Install status: binaryStatus: " + std::string(iohelper::StatusWord(result.binaryStatus)) +
             ", manifestStatus: " + std::string(iohelper::StatusWord(result.manifestStatus)) +
             ", installResult: " + result.installResult);
  // Other browsers get the installed binary's path, not the source path, so their manifests point
  // at the same copy as the main one.
  installOtherBrowsers(d, binaryPath.value);
  return result;
}

std::string uninstall(const nativeHostDefinition& d) {
  auto binaryPath = getBinaryPath(d);
  // The removal's outcome is discarded, and the string returned is empty on every path.
  if (!binaryPath.err) (void)iohelper::RemoveAll(binaryPath.value);
  return "";
}

void launchClientUninstall(const nativeHostDefinition& d, const std::string& /*cacheFolderPath*/) {
  auto manifestPath = getManifestPath(d);
  auto binaryPath = getBinaryPath(d);
  if (manifestPath.err || binaryPath.err) {
    // When both path lookups fail, only the manifest path's error is logged.
    log::WithError(manifestPath.err ? manifestPath.err : binaryPath.err)
        .Errorf("launchClientUninstall: can't determine the install paths");
    return;
  }
  if (d.AllUsers) {
    // The manifest's folder and the binary's folder are both checked before either file is
    // removed.
    for (const std::string& dir : {path::Dir(manifestPath.value), path::Dir(binaryPath.value)}) {
      if (Error err = checkSystemFolder(dir)) {
        log::WithError(err).Errorf("launchClientUninstall: refusing to remove from " + dir);
        return;
      }
    }
  }
  // unlink never removes a folder, whatever sits at the manifest's path.
  bool manifestDelete = ::unlink(manifestPath.value.c_str()) == 0;
  std::string uninstallResult = uninstall(d);
  log::Infof(std::string("Uninstall status: manifestDelete: ") + (manifestDelete ? "true" : "false") +
             ", uninstallResult: " + uninstallResult);
  uninstallOtherBrowsers(d);
}

}  // namespace kivo::nhinstall
