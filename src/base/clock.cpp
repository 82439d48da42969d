/*
 * Turns a time_t into text in the process's local time zone. Each formatter breaks the time down
 * through localParts and prints the fields at fixed width, so the date and time forms sort in time
 * order within one offset.
 */
#include "base/clock.h"

#include <cstdio>
#include <cstdlib>

namespace tolmere {

namespace {

// Uses the reentrant localtime_r with a local struct, so concurrent callers do not share a buffer.
struct tm localParts(time_t t) {
  struct tm parts {};
  localtime_r(&t, &parts);
  return parts;
}

}  // namespace

std::string formatRfc3339(time_t t) {
  const struct tm p = localParts(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm_year + 1900,
                        p.tm_mon + 1, p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
  const long off = p.tm_gmtoff;
  if (off == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    // The sign is printed separately, so the division works on the absolute value: -12600 seconds
    // gives 210 minutes, printed as -03:30.
    const long a = std::labs(off) / 60;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 60, a % 60);
  }
  return buf;
}

std::string formatDate(time_t t) {
  const struct tm p = localParts(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday);
  return buf;
}

std::string formatTimeOfDay(time_t t) {
  const struct tm p = localParts(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.tm_hour, p.tm_min, p.tm_sec);
  return buf;
}

std::string formatLogStamp(time_t t) {
  const struct tm p = localParts(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", p.tm_year + 1900, p.tm_mon + 1,
                p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
  return buf;
}

}  // namespace tolmere
