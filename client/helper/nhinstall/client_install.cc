#include <cerrno>
#include <unistd.h>

#include "client/common/path.h"
#include "client/helper/log/log.h"
#include "client/helper/nhinstall/nativehost.h"

namespace kivo::nhinstall {

namespace {

constexpr std::string_view kBundleExecutable = "/RYX.app/Contents/MacOS/RYX";
constexpr std::string_view kBundleDistName = "RYX-dist";

// Each placeholder of the browser's manifest is filled as it is; only the
// path has its backslashes doubled, so a JSON reader reads them back singly.
std::string doubledBackslashes(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\\') out += c;
  }
  return out;
}

}  // namespace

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
  if (p.size() >= kBundleExecutable.size() &&
      p.compare(p.size() - kBundleExecutable.size(), kBundleExecutable.size(), kBundleExecutable) == 0) {
    return path::Join({path::Dir(p), kBundleDistName});
  }
  return p;
}

Result<std::string> sourceBinaryPath() {
  auto exe = platform::ExecutablePath();
  if (exe.err) return exe;
  if (exe.value.empty()) return {"", Error("cannot find executable path")};
  return {sourceBinaryPathFor(exe.value), Error()};
}

std::string manifestContentFor(const nativeHostDefinition& d, const std::string& binaryPath) {
  return "{\n"
         "  \"name\": \"" + d.NativeHostId + "\",\n"
         "  \"description\": \"Chrome native client\",\n"
         "  \"path\": \"" + doubledBackslashes(binaryPath) + "\",\n"
         "  \"type\": \"stdio\",\n"
         "  \"allowed_origins\": [\"chrome-extension://" + d.AllowedExtension + "/\"]\n"
         "}";
}

Result<std::string> getManifestContent(const nativeHostDefinition& d, const platform::Facts& facts) {
  auto binary = getBinaryPath(d, facts);
  if (binary.err) return binary;
  return {manifestContentFor(d, binary.value), Error()};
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

  if (Error err = MkdirAll(binaryDir.value, 0755)) {
    log::WithError(err).Errorf("launchClientInstall: can't create directory " + binaryDir.value);
  }
  auto source = sourceBinaryPath();
  if (source.err) {
    log::WithError(source.err).Errorf("launchClientInstall: can't find the executable to install");
  } else {
    result.binaryStatus = iohelper::CreateOrReplaceBinary(source.value, binaryPath.value);
  }

  std::string manifestDir = path::Dir(manifestPath.value);
  if (Error err = MkdirAll(manifestDir, 0755)) {
    log::WithError(err).Errorf("launchClientInstall: can't create directory " + manifestDir);
  }
  result.manifestStatus = iohelper::CreateOrReplaceTextFile(manifest.value, manifestPath.value);

  log::Infof("Install status: binaryStatus: " + std::string(iohelper::StatusWord(result.binaryStatus)) +
             ", manifestStatus: " + std::string(iohelper::StatusWord(result.manifestStatus)) +
             ", installResult: " + result.installResult);
  installOtherBrowsers(d, binaryPath.value);
  return result;
}

std::string uninstall(const nativeHostDefinition& d) {
  auto binaryPath = getBinaryPath(d);
  if (!binaryPath.err) (void)iohelper::RemoveAll(binaryPath.value);
  return "";
}

void launchClientUninstall(const nativeHostDefinition& d, const std::string& /*cacheFolderPath*/) {
  auto manifestPath = getManifestPath(d);
  auto binaryPath = getBinaryPath(d);
  if (manifestPath.err || binaryPath.err) {
    log::WithError(manifestPath.err ? manifestPath.err : binaryPath.err)
        .Errorf("launchClientUninstall: can't determine the install paths");
    return;
  }
  // unlink never removes a folder, whatever sits at the manifest's path.
  bool manifestDelete = ::unlink(manifestPath.value.c_str()) == 0;
  std::string uninstallResult = uninstall(d);
  log::Infof(std::string("Uninstall status: manifestDelete: ") + (manifestDelete ? "true" : "false") +
             ", uninstallResult: " + uninstallResult);
  uninstallOtherBrowsers(d);
}

}  // namespace kivo::nhinstall
