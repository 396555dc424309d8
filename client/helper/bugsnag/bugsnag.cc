/*
 * Turns standard-logger lines at warning level and above into Bugsnag notifications. EnableBugsnag
 * configures the notifier and adds a bugsnagHook to the logger only when the resulting
 * configuration holds an API key. The logger then calls Fire for each matching entry, which builds
 * one Event from the entry's error or message, its other fields, the target platform and the user
 * tab, and sends it.
 */
#include "client/helper/bugsnag/bugsnag.h"

#include <memory>

#include "client/platform/platform.h"

namespace kivo::bugsnag {

const Error ErrBugsnagUnconfigured("bugsnag must be configured before the log hook is installed",
                                   "*errors.errorString");
const std::string currentUserEmail;
const std::string currentUserDomain;

Error ErrBugsnagSendFailed(const Error& cause) {
  return Error("failed to send error to Bugsnag: " + cause.Message(), "ErrBugsnagSendFailed");
}

std::vector<log::Level> bugsnagHook::Levels() const {
  return {log::Level::Warning, log::Level::Error, log::Level::Fatal, log::Level::Panic};
}

Error bugsnagHook::Fire(const log::Entry& entry) {
  const Error* field = entry.ErrorField();
  // A field holding an error is used when present; otherwise the log message is wrapped in an
  // Error, and its type name and message fill ErrorClass and Message below.
  const Error err = field != nullptr ? *field : Error(entry.message);

  Tabs tabs;
  tabs["metadata"];  // sent even when empty
  for (const log::Field& f : entry.fields) {
    // The error field is left out because it already supplies the class and message; any other
    // field goes in as text.
    if (f.key != "error") tabs["metadata"][f.key] = f.text;
  }
  const platform::Facts& target = platform::Target();
  tabs["device"] = {{"os", std::string(target.osName)}, {"arch", std::string(target.arch)}};
  tabs["user"] = {{"email", currentUserEmail}, {"domain", currentUserDomain}};

  Event ev;
  ev.ErrorClass = err.TypeName();
  ev.Message = err.Message();
  ev.Stacktrace = CaptureStack();
  ev.MetaData = std::move(tabs);
  // A failed send is wrapped and returned to the hook's caller rather than dropped.
  Error sent = Notify(ev, CurrentConfiguration());
  if (sent) return ErrBugsnagSendFailed(sent);
  return Error();
}

void EnableBugsnag(const std::string& releaseStage, const std::string& version, const std::string& apiKey) {
  Configuration c;
  c.APIKey = apiKey;
  c.ReleaseStage = releaseStage;
  c.AppVersion = version;
  c.Diagnostics = std::make_shared<nullLogger>();
  Configure(c);
  // The check reads the configuration that Configure left in place, not c; without a key, no hook
  // is added and log lines are never reported.
  if (CurrentConfiguration().APIKey.empty()) {
    (void)ErrBugsnagUnconfigured;  // nobody is told: reporting is simply off
    return;
  }
  log::AddHook(std::make_shared<bugsnagHook>());
}

}  // namespace kivo::bugsnag
