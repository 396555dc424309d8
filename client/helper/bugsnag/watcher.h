// The crash watcher: a second instance of the executable that reads the first
// instance's standard error through a pipe, copies it through, and reports a
// crash report (client/helper/bugsnag/crash.h) with which the stream ends.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "client/helper/bugsnag/notifier.h"

namespace kivo::bugsnag {

// The variable that marks the watcher instance, and its value.
inline constexpr std::string_view kWatcherMarkerName = "a286c7375712554152627b441f8aec3820aa8735";
inline constexpr std::string_view kWatcherMarkerValue = "2786c6a3c255a29991a008f46316bace3dae003c";

// The variable that tells the watcher the report token of the instance it
// watches (crash.h). Only the watcher's environment holds it.
inline constexpr std::string_view kWatcherTokenName = "KIVO_CRASH_REPORT_TOKEN";

// Output that follows the beginning of a crash report after this long was
// not part of the report: the process went on living.
inline constexpr std::chrono::milliseconds kCrashHoldBack{300};

// Reads the marker and the token from the environment and removes them
// from it; called first thing, before the process starts anything.
void TakeWatcherEnvironment();

// Whether this process was started as the watcher.
bool IsWatcherInstance();

// Starts the watcher with this process's executable, arguments and
// environment (plus the marker) and makes our standard error the pipe to it.
// Does nothing, silently, when that cannot be done.
void StartWatcher();

// Watches standard input and ends the process with status 0.
[[noreturn]] void BecomeWatcherAndExit(const Configuration& config);

struct WatchResult {
  bool crashed = false;
  std::string report;
  Error notifyErr;  // why the report could not be sent
};

// Copies in to out until in ends; a crash report at the end of the stream,
// its first line starting with token, is written to out without the token
// and sent as an unhandled error. With an empty token nothing is a report.
WatchResult WatchCrashes(int in, int out, const Configuration& config, std::string_view token);

// The event of a crash report: its first line's message and its stack.
Event ParseCrashReport(std::string_view report);

}  // namespace kivo::bugsnag
