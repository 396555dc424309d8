/*
 * Formats moments as RFC 3339 local-time text and durations as compact unit text. Both time entry
 * points convert the moment to a local std::tm with localtime_r and share one formatter, which
 * adds the trimmed fraction and the UTC offset. Duration formats the absolute count and puts the
 * sign in front afterwards.
 */
#include "client/common/timefmt.h"

#include <cstdio>
#include <ctime>

namespace kivo::timefmt {

namespace {

std::string format(const std::tm& tm, long nanos, bool fraction) {
  char buf[64];
  // Four digits for every year, which strftime's %Y does not pad to.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (fraction && nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09ld", nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // The offset is read from tm_gmtoff as localtime_r filled it: 3600 gives +01:00, and -19800
  // gives -05:30, with the minutes taken from (off / 60) % 60.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

}  // namespace

std::string Rfc3339Local(Clock::time_point t, bool fraction) {
  using namespace std::chrono;
  // floor rather than truncation keeps the nanoseconds in [0, 1e9) for moments before the epoch
  // too, stepping the seconds back by one.
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = Clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return format(tm, static_cast<long>(nanos), fraction);
}

Result<std::string> Rfc3339LocalAt(std::time_t secs, long nanos, bool fraction) {
  std::tm tm{};
  // The year is checked on the broken-down time: tm_year is an int and
  // cannot wrap for any time_t localtime_r accepts.
  if (::localtime_r(&secs, &tm) == nullptr || tm.tm_year < -1900 || tm.tm_year > 9999 - 1900) {
    return {"", Error("year outside of range [0,9999]")};
  }
  return {format(tm, nanos, fraction), Error()};
}

namespace {
// Fractional digits of v / 10^prec without trailing zeros, "" when none.
std::string fractionDigits(unsigned long long v, int prec) {
  // Digits are filled from the right so leading zeros survive: v=5 with prec=3 gives "005" and so
  // ".005", v=500 gives ".5", and prec 0 gives "".
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? "" : "." + digits;
}
}  // namespace

std::string Duration(std::chrono::nanoseconds d) {
  long long n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating as unsigned also covers the most negative count, which a long long cannot negate.
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Below a second: the largest unit that keeps a whole part.
    const char* unit;
    int prec;
    if (u < 1000ULL) {
      unit = "ns";
      prec = 0;
    } else if (u < 1000000ULL) {
      unit = "\xC2\xB5s";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    unsigned long long scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    // Example: 1500 ns gives scale 1000, the whole part "1" and the fraction ".5", then the unit.
    out = std::to_string(u / scale) + fractionDigits(u % scale, prec) + unit;
  } else {
    unsigned long long secs = u / 1000000000ULL;
    // Example: 3723.25 s gives "3.25s", then 62 minutes add "2m" and 1 hour adds "1h"; exactly one
    // hour prints "1h0m0s".
    std::string s = std::to_string(secs % 60) + fractionDigits(u % 1000000000ULL, 9) + "s";
    unsigned long long mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      unsigned long long hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

}  // namespace kivo::timefmt
