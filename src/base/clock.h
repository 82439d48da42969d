// The three textual time forms, in the local time zone (TZ honoured).
#pragma once

#include <ctime>
#include <string>

namespace tolmere {

// RFC 3339 with seconds and numeric offset, "Z" when the offset is zero:
// 2026-12-15T07:09:20+01:00.
std::string formatRfc3339(time_t t);
// 2026-12-15
std::string formatDate(time_t t);
// 07:09:20
std::string formatTimeOfDay(time_t t);
// YYYY/MM/DD HH:MM:SS, the logger's prefix.
std::string formatLogStamp(time_t t);

inline time_t now() { return std::time(nullptr); }

}  // namespace tolmere
