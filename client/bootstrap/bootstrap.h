// The start-up every run goes through, and its end.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "client/common/error.h"
#include "client/env/env.h"

namespace kivo::bootstrap {

// Environment, error reporting, log file, user configuration, the summary
// line, then the command-line check. Returns nothing when the run was an
// installer run or a refused caller. Stops the process (status 2, one line on
// standard error) for an unknown environment or a log file name template that
// cannot be read or filled; the log file module stops it when the log file
// cannot be made.
std::shared_ptr<const env::Env> Bootstrap(const std::string& logFilenameTemplate);

// Closes the log file; nothing may be logged afterwards.
void Shutdown();

// The log file path from the template named "logFilename", which may refer to
// .CurrentDir (folder of the running executable, "." when unknown),
// .Timestamp (local time, "20060102150405.000") and .Env (the record as
// given). Stops the process with status 2 when the template cannot be read
// (its reader's message on standard error) or filled ("Cannot generate log
// file path: <why>").
std::string interpolateLogFilename(const std::string& logFilenameTemplate, const env::Env& e);

// The same without stopping: the error's message is the line that
// interpolateLogFilename writes before it stops the process.
Result<std::string> makeLogFilename(const std::string& logFilenameTemplate, const env::Env& e);

// Local time as fourteen digits, a full stop and milliseconds (cut, not
// rounded): "20240131235959.999".
std::string logTimestamp(std::chrono::system_clock::time_point t);

// The application property list the executable carries (bundle identifier,
// name, package type, Apple events usage text).
std::string_view InfoPlist();

}  // namespace kivo::bootstrap
