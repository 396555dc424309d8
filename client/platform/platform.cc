/*
 * Holds each supported operating system's folders and launcher details as constant tables. ForName
 * chooses a table by name, and Target chooses the one the targetPlatform build setting names. The
 * code also keeps two pieces of process state: the working folder, captured during static
 * initialization before main runs, and the command line that SetArguments stores after filtering
 * it through OwnArguments. ExecutablePath uses that start folder to make a relative executable
 * path absolute, and HomeFolder reads the user database instead of the environment.
 */
#include "client/platform/platform.h"

#include <cerrno>
#include <climits>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "client/buildsettings/buildsettings.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace kivo::platform {

namespace {

// Each browser's own documented folders: its per-user data folder (where
// the per-user NativeMessagingHosts folder lies) and, for all users, the
// application bundle next to the system folder it reads. Arc reads no
// system-wide folder.
constexpr Browser kDarwinBrowsers[] = {
    {"Chromium", "Library/Application Support/Chromium", "Library/Application Support/Chromium/NativeMessagingHosts/",
     "/Applications/Chromium.app", "/Library/Application Support/Chromium/NativeMessagingHosts/"},
    {"Brave", "Library/Application Support/BraveSoftware/Brave-Browser",
     "Library/Application Support/BraveSoftware/Brave-Browser/NativeMessagingHosts/", "/Applications/Brave Browser.app",
     "/Library/Application Support/BraveSoftware/Brave-Browser/NativeMessagingHosts/"},
    {"Microsoft Edge", "Library/Application Support/Microsoft Edge",
     "Library/Application Support/Microsoft Edge/NativeMessagingHosts/", "/Applications/Microsoft Edge.app",
     "/Library/Microsoft/Edge/NativeMessagingHosts/"},
    {"Vivaldi", "Library/Application Support/Vivaldi", "Library/Application Support/Vivaldi/NativeMessagingHosts/",
     "/Applications/Vivaldi.app", "/Library/Application Support/Vivaldi/NativeMessagingHosts/"},
    {"Arc", "Library/Application Support/Arc/User Data", "Library/Application Support/Arc/User Data/NativeMessagingHosts/",
     "", ""},
};

// For all users: Chromium's configuration folder as Debian's package makes
// it, and the program folders that the vendors' packages install under /opt.
// Arc has no Linux version.
constexpr Browser kLinuxBrowsers[] = {
    {"Chromium", ".config/chromium", ".config/chromium/NativeMessagingHosts/", "/etc/chromium/",
     "/etc/chromium/native-messaging-hosts/"},
    {"Brave", ".config/BraveSoftware/Brave-Browser", ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts/",
     "/opt/brave.com/brave/", "/etc/opt/brave/native-messaging-hosts/"},
    {"Microsoft Edge", ".config/microsoft-edge", ".config/microsoft-edge/NativeMessagingHosts/", "/opt/microsoft/msedge/",
     "/etc/opt/edge/native-messaging-hosts/"},
    {"Vivaldi", ".config/vivaldi", ".config/vivaldi/NativeMessagingHosts/", "/opt/vivaldi/",
     "/etc/opt/vivaldi/native-messaging-hosts/"},
};

// Google Chrome on macOS, in the field order of Facts; per-user folders are relative to the home
// folder, system ones are absolute.
constexpr Facts kDarwin{
    "darwin",
    "darwin-amd64",
    "darwin",
    "amd64",
    "/Library/Google/Chrome/NativeMessagingHosts/",
    "Library/Application Support/Google/Chrome/NativeMessagingHosts/",
    "/Library/Application Support/Google/Chrome/External Extensions/",
    "Library/Application Support/Google/Chrome/External Extensions/",
    kDarwinBrowsers,
    "-psn_",
    "/usr/sbin/system_profiler",
};

// Google Chrome on Linux. Chrome reads external extension files only from a
// system folder; the per-user folder below is Chromium's, which is the one
// browser on Linux that reads per-user external extensions.
constexpr Facts kLinux{
    "linux",
    "linux-amd64",
    "linux",
    "amd64",
    "/etc/opt/chrome/native-messaging-hosts/",
    ".config/google-chrome/NativeMessagingHosts/",
    "/opt/google/chrome/extensions/",
    ".config/chromium/External Extensions/",
    kLinuxBrowsers,
    "",
    "",
};

// A failing getcwd gives an empty string, which ExecutablePath then uses as the start folder.
std::string captureStartDir() {
  std::vector<char> buf(PATH_MAX);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  return buf.data();
}

// Initialized at namespace scope, so the folder is read before main runs and can change it.
const std::string startDir = captureStartDir();

// A function-local static built on first use; Arguments returns an empty list until SetArguments
// has run.
std::vector<std::string>& arguments() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

const Facts* ForName(std::string_view name) {
  if (name == "darwin") return &kDarwin;
  if (name == "linux") return &kLinux;
  return nullptr;
}

// The static_assert limits the build setting to the two names ForName knows, so this dereference
// never meets nullptr.
const Facts& Target() {
  static_assert(buildsettings::targetPlatform == "darwin" || buildsettings::targetPlatform == "linux",
                "targetPlatform must be darwin or linux");
  return *ForName(buildsettings::targetPlatform);
}

const std::string& StartDir() { return startDir; }

void SetArguments(int argc, char** argv) {
  // Copies all argc entries of argv into strings before filtering them.
  arguments() = OwnArguments(Target(), std::vector<std::string>(argv, argv + argc));
}

std::vector<std::string> OwnArguments(const Facts& facts, std::vector<std::string> argv) {
  const std::string_view prefix = facts.launcherArgumentPrefix;
  // With no prefix to filter, or no arguments at all, argv is returned as given.
  if (prefix.empty() || argv.empty()) return argv;
  // True for arguments that do not start with the prefix; one shorter than the prefix never
  // matches it. With prefix "-psn_", {"app", "-psn_0_1", "-v"} becomes {"app", "-v"}.
  auto own = [prefix](const std::string& arg) { return arg.compare(0, prefix.size(), prefix) != 0; };
  std::vector<std::string> out;
  out.reserve(argv.size());
  // argv[0] is kept even when it starts with the prefix.
  out.push_back(std::move(argv.front()));
  for (size_t i = 1; i < argv.size(); ++i) {
    if (own(argv[i])) out.push_back(std::move(argv[i]));
  }
  return out;
}

const std::vector<std::string>& Arguments() { return arguments(); }

Result<std::string> ExecutablePath() {
  std::string reported;
#if defined(__APPLE__)
  uint32_t size = 0;
  // A first call with size 0 only reports the needed size; the buffer gets one extra byte for the
  // terminating NUL.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {"", Error("executable path unknown")};
  reported = buf.data();
#else
  std::vector<char> buf(PATH_MAX + 1);
  // readlink writes no terminating NUL, so the length it returns decides how many bytes are taken.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return {"", Error::FromErrno("readlink /proc/self/exe", errno)};
  reported.assign(buf.data(), static_cast<size_t>(n));
#endif
  // Absolute paths are returned untouched; a relative one loses one leading "./" and is joined to
  // the start folder, so "./bin/app" started from "/home/u" becomes "/home/u/bin/app".
  if (!reported.empty() && reported.front() != '/') {
    if (reported.rfind("./", 0) == 0) reported.erase(0, 2);
    reported = startDir + "/" + reported;
  }
  return {reported, Error()};
}

Result<std::string> HomeFolder() {
  // errno is cleared first because getpwuid returns nullptr and leaves errno at zero when the user
  // id has no entry, which is told apart from a failed lookup below.
  errno = 0;
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) {
    int e = errno;
    if (e == 0) return {"", Error("user: unknown userid " + std::to_string(::getuid()))};
    return {"", Error::FromErrno("getpwuid", e)};
  }
  // An entry with a missing or empty home folder fails instead of yielding an empty path.
  if (pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') {
    return {"", Error("user: no home folder for userid " + std::to_string(::getuid()))};
  }
  return {pw->pw_dir, Error()};
}

}  // namespace kivo::platform
