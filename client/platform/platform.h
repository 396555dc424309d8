// Everything that differs between the operating systems we build for, kept
// as data so both tables can be checked on any build machine.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/error.h"

namespace kivo::platform {

// Another browser of the Chromium family that runs Chrome's extensions and
// looks for native messaging hosts in a folder of its own. A folder that
// does not exist on this machine means the browser is absent, and nothing of
// it is created then.
struct Browser {
  std::string_view name;                // as the log names it
  std::string_view profileUserDir;      // relative to the home folder
  std::string_view nativeHostsUserDir;  // relative to the home folder
  // Where a system-wide installation of the browser lives; empty when the
  // browser reads no system-wide host folder.
  std::string_view installedSystemDir;
  std::string_view nativeHostsSystemDir;
};

struct Facts {
  std::string_view name;              // "darwin", "linux"
  std::string_view downloadPlatform;  // platform part of the binary's address
  std::string_view osName;            // sent with error reports
  std::string_view arch;
  // Chrome's folder for native messaging host manifests.
  std::string_view nativeHostsSystemDir;
  std::string_view nativeHostsUserDir;  // relative to the home folder
  // Chrome's folder for external extension preference files.
  std::string_view extensionsSystemDir;
  std::string_view extensionsUserDir;  // relative to the home folder
  // The other browsers that get our host manifest where they are present.
  std::span<const Browser> otherBrowsers;
  // Arguments the system adds to a start by its application launcher, which
  // are no flags of ours: the first open of a downloaded (quarantined) app
  // from the Finder passes "-psn_0_<n>", Launch Services' process serial
  // number. Empty: the system adds none.
  std::string_view launcherArgumentPrefix;
  // Where the system keeps system_profiler, run when PATH names none (a
  // launch by the browser or launchd may come with no PATH, or one without
  // /usr/sbin). Empty: no place of its own, only PATH is searched.
  std::string_view systemProfilerPath;
};

// The table of a platform by name ("darwin" or "linux"); nullptr otherwise.
const Facts* ForName(std::string_view name);

// The table selected by the targetPlatform build setting.
const Facts& Target();

// The running executable's path as the OS reports it, made absolute against
// the working folder at process start.
Result<std::string> ExecutablePath();

// The working folder when the process started.
const std::string& StartDir();

// The process's command line, recorded by main() before anything reads it,
// without the arguments the target system's launcher added
// (OwnArguments).
void SetArguments(int argc, char** argv);
const std::vector<std::string>& Arguments();

// argv (the program's name first, kept as it is) without the arguments that
// facts.launcherArgumentPrefix marks as the system launcher's.
std::vector<std::string> OwnArguments(const Facts& facts, std::vector<std::string> argv);

// The current user's home folder from the user database (never $HOME).
Result<std::string> HomeFolder();

}  // namespace kivo::platform
