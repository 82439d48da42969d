/*
 * Checks the four formatters against fixed instants in several time zones. Each case switches TZ,
 * calls tzset and compares all four texts, and the fixture puts the old zone back afterwards.
 */
#include "base/clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace tolmere {
namespace {

// Restores the process's TZ after each test.
class ClockTest : public testing::Test {
 protected:
  // Copies the value, because the pointer from getenv may not survive the later setenv calls.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
  }
  void TearDown() override {
    // An unset TZ is restored as unset, since an empty TZ means something different.
    if (savedTz_) {
      ::setenv("TZ", savedTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> savedTz_;
};

// The cases cover zero, whole-hour and half-hour offsets on both sides of UTC, summer time, and
// instants whose local date differs from the UTC date: 23:30 UTC on 31 December is already 1
// January in Berlin.
TEST_F(ClockTest, FormsInSeveralZones) {
  struct Case {
    const char* zone;
    time_t t;
    const char* rfc3339;
    const char* date;
    const char* timeOfDay;
    const char* logStamp;
  };
  // 1767582245 = 2026-01-05T03:04:05Z, 1768480496 = 2026-01-15T12:34:56Z,
  // 1784118896 = 2026-07-15T12:34:56Z, 1767223800 = 2025-12-31T23:30:00Z,
  // 1768442400 = 2026-01-15T02:00:00Z, 1768507200 = 2026-01-15T20:00:00Z.
  const Case cases[] = {
      {"UTC", 1767582245, "2026-01-05T03:04:05Z", "2026-01-05", "03:04:05", "2026/01/05 03:04:05"},
      {"Europe/Berlin", 1768480496, "2026-01-15T13:34:56+01:00", "2026-01-15", "13:34:56",
       "2026/01/15 13:34:56"},
      {"Europe/Berlin", 1784118896, "2026-07-15T14:34:56+02:00", "2026-07-15", "14:34:56",
       "2026/07/15 14:34:56"},
      {"Europe/Berlin", 1767223800, "2026-01-01T00:30:00+01:00", "2026-01-01", "00:30:00",
       "2026/01/01 00:30:00"},
      {"America/St_Johns", 1768480496, "2026-01-15T09:04:56-03:30", "2026-01-15", "09:04:56",
       "2026/01/15 09:04:56"},
      {"America/St_Johns", 1768442400, "2026-01-14T22:30:00-03:30", "2026-01-14", "22:30:00",
       "2026/01/14 22:30:00"},
      {"Asia/Kolkata", 1768480496, "2026-01-15T18:04:56+05:30", "2026-01-15", "18:04:56",
       "2026/01/15 18:04:56"},
      {"Asia/Kolkata", 1768507200, "2026-01-16T01:30:00+05:30", "2026-01-16", "01:30:00",
       "2026/01/16 01:30:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zone << " at " << c.t);
    const std::string file = std::string("/usr/share/zoneinfo/") + c.zone;
    // Without its zone file a name would not give the expected offset, so the case is skipped with
    // a message and does not fail.
    if (::access(file.c_str(), R_OK) != 0) {
      std::printf("skipping %s: no %s\n", c.zone, file.c_str());
      continue;
    }
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(formatRfc3339(c.t), c.rfc3339);
    EXPECT_EQ(formatDate(c.t), c.date);
    EXPECT_EQ(formatTimeOfDay(c.t), c.timeOfDay);
    EXPECT_EQ(formatLogStamp(c.t), c.logStamp);
  }
}

}  // namespace
}  // namespace tolmere
