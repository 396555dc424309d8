// Error reporting: warnings and errors of the standard logger become Bugsnag
// notifications, and a crash of the process is reported by a watcher
// instance of the executable.
#pragma once

#include <string>
#include <vector>

#include "client/common/error.h"
#include "client/helper/bugsnag/notifier.h"
#include "client/helper/log/log.h"

namespace kivo::bugsnag {

// "failed to send error to Bugsnag: " and the cause.
Error ErrBugsnagSendFailed(const Error& cause);

// Error reporting was asked for without an API key.
extern const Error ErrBugsnagUnconfigured;

// Sent with every notification; nothing sets them.
extern const std::string currentUserEmail;
extern const std::string currentUserDomain;

// Swallows the notifier's own diagnostics.
class nullLogger : public Logger {
 public:
  void Printf(const std::string&) override {}
};

// Reports each warning, error, fatal and panic line, synchronously, inside
// the logger's lock.
class bugsnagHook : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override;
  // Returns ErrBugsnagSendFailed when the notification failed.
  Error Fire(const log::Entry& entry) override;
};

// Configures the notifier (starting the crash watcher the first time, or
// becoming the watcher in the instance started for that) and, when an API key
// is configured, adds the hook to the standard logger. Called once, before
// the log file is opened.
void EnableBugsnag(const std::string& releaseStage, const std::string& version, const std::string& apiKey);

}  // namespace kivo::bugsnag
