// The start-up every run goes through, and its end.
#pragma once

#include <memory>
#include <string>

#include "client/env/env.h"

namespace kivo::bootstrap {

// Environment, error reporting, log file, user configuration, the summary
// line, then the command-line check. Returns nothing when the run was an
// installer run or a refused caller.
std::shared_ptr<const env::Env> Bootstrap(const std::string& logFilenameTemplate);

// Closes the log file; nothing may be logged afterwards.
void Shutdown();

}  // namespace kivo::bootstrap
