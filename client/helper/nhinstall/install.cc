/*
 * Decides what a run of the client is for from its arguments. An argument beginning with the
 * extension origin prefix marks a browser launch: its ID is compared with the allowed one, and the
 * run is either handed back to the launcher or refused. Any other run parses the installer flags,
 * rejects an install paired with its own uninstall, and runs the chosen actions in a fixed order:
 * client uninstall, extension uninstall, cache deletion, client install, extension install.
 */
#include "client/helper/nhinstall/install.h"

#include <unistd.h>
#include <vector>

#include "client/common/exit.h"
#include "client/common/fd.h"
#include "client/helper/flagset/flagset.h"
#include "client/helper/log/log.h"
#include "client/helper/nhinstall/nativehost.h"
#include "client/platform/platform.h"

namespace kivo::nhinstall {

namespace {

constexpr std::string_view kExtensionOrigin = "chrome-extension://";

std::string bracketed(const std::vector<std::string>& args) {
  std::string text = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += " ";
    text += args[i];
  }
  return text + "]";
}

}  // namespace

std::string launchedFromExtensionIn(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg.compare(0, kExtensionOrigin.size(), kExtensionOrigin) != 0) continue;
    std::string id = arg.substr(kExtensionOrigin.size());
    size_t first = id.find_first_not_of('/');
    if (first == std::string::npos) return "";
    size_t last = id.find_last_not_of('/');
    return id.substr(first, last - first + 1);
  }
  return "";
}

std::string getLaunchedFromExtension() { return launchedFromExtensionIn(platform::Arguments()); }

bool CheckArgs(const std::string& nativeHostId, const std::string& allowedExtensionId,
               const std::string& cacheFolderPath) {
  const auto& argv = platform::Arguments();
  std::vector<std::string> args;
  // argv[0], the program path, only names the flag set and is not parsed.
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());

  flagset::FlagSet flags(argv.empty() ? "" : argv[0]);
  flags.Bool("allUsers", "Install native client / extension for all users");
  flags.Bool("deleteCache", "Delete cache files and logs");
  flags.Bool("install", "Force install of native client");
  flags.Bool("installExtension", "Install extension using alternate distribution method");
  flags.Bool("uninstall", "Uninstall native client");
  flags.Bool("uninstallExtension", "Uninstall extension using alternate distribution method");

  // A parse error is only logged; the run goes on with the flags as the parser left them.
  if (Error err = flags.Parse(args)) {
    log::WithError(err).Errorf("CheckArgs: error parsing flags: " + bracketed(args));
  }

  if ((flags.Get("install") && flags.Get("uninstall")) ||
      (flags.Get("installExtension") && flags.Get("uninstallExtension"))) {
    StderrLine("Cannot have both an install an uninstall flag");
    flags.PrintUsage();
    ExitProcess(kStatusFatal);
  }

  nativeHostDefinition d{nativeHostId, allowedExtensionId, "", flags.Get("allUsers")};

  std::string caller = getLaunchedFromExtension();
  // This check comes after the conflict check, so conflicting flags exit even on a browser launch;
  // otherwise the flags play no part there.
  if (!caller.empty()) {
    if (caller == d.AllowedExtension) return false;
    log::Errorf("A disallowed extension is trying to use the native host: " + caller);
    return true;
  }

  log::Infof("The client was not launched from a Chrome extension");
  // A run with no flags at all counts as an install.
  if (flags.NFlag() == 0) flags.Set("install", true);

  // Success lines go straight to standard error, never through the log.

  if (flags.Get("uninstall")) {
    log::Infof("Client uninstall started");
    launchClientUninstall(d, cacheFolderPath);
    StderrLine("Client uninstall successful");
  }
  if (flags.Get("uninstallExtension")) {
    log::Infof("Extension uninstall started");
    launchExtensionUninstall(d);
    StderrLine("Extension uninstall successful");
  }
  if (flags.Get("deleteCache")) {
    log::Infof("Delete cache started");
    deleteCache(d, cacheFolderPath);
    StderrLine("Delete cache successful");
  }
  if (flags.Get("install")) {
    log::Infof("Client install started");
    launchClientInstall(d);
    StderrLine("Client install successful");
  }
  if (flags.Get("installExtension")) {
    log::Infof("Extensions install started");
    launchExtensionInstall(d);
    StderrLine("Extension install successful");
  }
  return true;
}

}  // namespace kivo::nhinstall
