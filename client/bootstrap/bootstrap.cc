#include "client/bootstrap/bootstrap.h"

#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "client/buildsettings/buildsettings.h"
#include "client/common/exit.h"
#include "client/common/fd.h"
#include "client/common/path.h"
#include "client/helper/bugsnag/bugsnag.h"
#include "client/helper/bugsnag/watcher.h"
#include "client/helper/log/log.h"
#include "client/helper/nhinstall/install.h"
#include "client/helper/texttemplate/texttemplate.h"
#include "client/platform/platform.h"

namespace kivo::bootstrap {

namespace {

// The property list sits in an object of its own; this reference makes the
// linker take that object into every executable that starts here.
[[gnu::used]] std::string_view (*const keepInfoPlist)() = &InfoPlist;

constexpr std::string_view kTemplateName = "logFilename";

// Held for the life of the process; closed by Shutdown.
std::unique_ptr<log::LogFile> logFile;

// Error reporting is switched on here, before the log file opens, so that
// even the configuration error line below is reported (release stage =
// environment name, application version = Version). The first instance also
// starts its crash watcher here; the watcher instance never returns.
void enableErrorReporting(const env::Env& e) {
  bugsnag::EnableBugsnag(e.Env, e.Version, std::string(buildsettings::bugsnagApiKey));
}


std::string currentDir() {
  auto exe = platform::ExecutablePath();
  if (exe.err || exe.value.empty()) return ".";
  return path::Dir(exe.value);
}

}  // namespace

std::string logTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  std::time_t secs = system_clock::to_time_t(floor<seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  auto millis = duration_cast<milliseconds>(t - floor<seconds>(t)).count();
  std::string ms = std::to_string(millis);
  return std::string(buf) + "." + std::string(3 - ms.size(), '0') + ms;
}

Result<std::string> makeLogFilename(const std::string& logFilenameTemplate, const env::Env& e) {
  auto parsed = texttemplate::Template::Parse(std::string(kTemplateName), logFilenameTemplate);
  if (parsed.err) return {"", parsed.err};

  using texttemplate::Value;
  Value data = Value::Record("bootstrap.templateData", {
                                                           {"CurrentDir", Value::Text(currentDir())},
                                                           {"Timestamp", Value::Text(logTimestamp(
                                                                             std::chrono::system_clock::now()))},
                                                           {"Env", env::AsValue(e)},
                                                       });
  auto filled = parsed.value.Execute(data);
  if (filled.err) return {"", Error("Cannot generate log file path: " + filled.err.Message())};
  return filled;
}

std::string interpolateLogFilename(const std::string& logFilenameTemplate, const env::Env& e) {
  auto made = makeLogFilename(logFilenameTemplate, e);
  if (made.err) ExitWithStderrLine(made.err.Message(), kStatusStartupStop);
  return made.value;
}

std::shared_ptr<const env::Env> Bootstrap(const std::string& logFilenameTemplate) {
  auto e = std::make_shared<env::Env>(
      env::NewEnv(std::string(buildsettings::envString), std::string(buildsettings::versionString),
                  bugsnag::IsWatcherInstance() ? env::CacheFolder::Skip : env::CacheFolder::Create));

  enableErrorReporting(*e);

  std::string logPath = interpolateLogFilename(logFilenameTemplate, *e);
  logFile = log::InitLogger(logPath, std::string(buildsettings::logLevelString));

  if (Error err = e->LoadUserConfig()) log::WithError(err).Errorf("Unable to read config file");

  log::Infof("Initialized env " + env::FormatWithNames(*e));

  if (nhinstall::CheckArgs(e->EnvConfig.NativeHostId, e->EnvConfig.AllowedExtensionId, e->CacheFolderPath)) {
    return nullptr;
  }
  return e;
}

void Shutdown() { log::CloseLogger(std::move(logFile), false); }

}  // namespace kivo::bootstrap
