// Time texts shared by the log lines and the file records.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "client/common/error.h"

namespace kivo::timefmt {

using Clock = std::chrono::system_clock;

// RFC 3339 in local time: "2026-12-17T02:03:04+01:00", "Z" for a zero offset.
// With fraction=true the nanoseconds follow the seconds with trailing zeros
// trimmed (none at all for a whole second).
std::string Rfc3339Local(Clock::time_point t, bool fraction = false);

// The same text for a moment given as seconds since the epoch and
// nanoseconds (a file time), which may lie far outside what a clock's
// time_point can hold. Fails for a year outside 0-9999.
Result<std::string> Rfc3339LocalAt(std::time_t secs, long nanos, bool fraction = false);

// Elapsed time as "1.5s", "2m3.25s", "1h0m0.5s", "350ms", "0s".
std::string Duration(std::chrono::nanoseconds d);

}  // namespace kivo::timefmt
