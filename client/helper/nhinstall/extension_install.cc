/*
 * Installs and removes the browser's external-extension preference file: a JSON file named after
 * the allowed extension's ID, whose only key points the browser at the update service. Its folder
 * is the platform table's system or user extensions folder, picked by AllUsers, and install and
 * uninstall derive the path the same way. The launch functions only forward.
 */
#include <unistd.h>

#include "client/buildsettings/buildsettings.h"
#include "client/common/path.h"
#include "client/common/quote.h"
#include "client/helper/log/log.h"
#include "client/helper/nhinstall/nativehost.h"

namespace kivo::nhinstall {

Result<std::string> gePreferenceFileDir(const nativeHostDefinition& d, const platform::Facts& facts) {
  return browserFolder(d.AllUsers, facts.extensionsSystemDir, facts.extensionsUserDir);
}

Result<std::string> getPreferenceFilePath(const nativeHostDefinition& d, const platform::Facts& facts) {
  auto dir = gePreferenceFileDir(d, facts);
  if (dir.err) return dir;
  // With AllowedExtension "abc" the file is <dir>/abc.json; a folder error passes through
  // unchanged.
  return {path::Join({dir.value, d.AllowedExtension + ".json"}), Error()};
}

std::string getPreferenceFileContent() {
  return "{\"external_update_url\": \"" + std::string(buildsettings::extensionUpdateOrigin) +
         "/service/update2/crx\"}";
}

bool installExtension(const nativeHostDefinition& d) {
  auto file = getPreferenceFilePath(d);
  if (file.err) {
    log::WithError(file.err).Errorf("installExtension: can't determine the preference file path");
    return false;
  }
  std::string dir = path::Dir(file.value);
  if (d.AllUsers) {
    // Checked before any folder is made, so nothing is created under an unchecked system folder.
    if (Error err = checkSystemFolder(dir)) {
      log::WithError(err).Errorf("installExtension: refusing to install into " + Quote(dir));
      return false;
    }
  }
  // Constructed before MkdirAll so that, for a system-wide install, the folders made next fall
  // under its umask too.
  SystemWideModes modes(d.AllUsers);
  if (Error err = MkdirAll(dir, 0755)) {
    log::WithError(err).Errorf("installExtension: can't create directory " + Quote(dir));
    return false;
  }
  // A replaced file gives false as well as a failed write; Apply runs either way.
  const bool created =
      iohelper::CreateOrReplaceTextFile(getPreferenceFileContent(), file.value) == iohelper::InstallStatus::Created;
  modes.Apply(file.value, 0644);
  return created;
}

void uninstallExtension(const nativeHostDefinition& d) {
  auto file = getPreferenceFilePath(d);
  if (file.err) {
    log::WithError(file.err).Errorf("uninstallExtension: can't determine the preference file path");
    return;
  }
  // Only a file goes; a missing file is the normal case of a second run.
  (void)::unlink(file.value.c_str());
}

bool launchExtensionInstall(const nativeHostDefinition& d) { return installExtension(d); }

void launchExtensionUninstall(const nativeHostDefinition& d) { uninstallExtension(d); }

}  // namespace kivo::nhinstall
