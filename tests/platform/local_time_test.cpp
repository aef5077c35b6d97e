// The one time-stamp form of the programs, from a local time and its offset from UTC.

#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct StampCase {
  long offsetMinutes;
  int millis;
  const char* expected;
};

class IsoTimeForms : public ::testing::TestWithParam<StampCase> {};

TEST_P(IsoTimeForms, WritesTheZoneAsZOrAsTheOffset) {
  platform::LocalTime local;
  local.fields.tm_year = 2024 - 1900;
  local.fields.tm_mon = 4;  // May
  local.fields.tm_mday = 1;
  local.fields.tm_hour = 9;
  local.fields.tm_min = 4;
  local.fields.tm_sec = 5;
  local.offsetMinutes = GetParam().offsetMinutes;
  EXPECT_EQ(platform::isoTime(local, GetParam().millis), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Offsets, IsoTimeForms,
                         ::testing::Values(StampCase{0, 7, "2024-05-01T09:04:05.007Z"},
                                           StampCase{120, 789, "2024-05-01T09:04:05.789+02:00"},
                                           StampCase{-330, 0, "2024-05-01T09:04:05.000-05:30"},
                                           StampCase{345, 999, "2024-05-01T09:04:05.999+05:45"},
                                           StampCase{-1, 10, "2024-05-01T09:04:05.010-00:01"}));

// Fields beyond their usual ranges are written whole, never cut.
TEST(IsoTime, WritesAnyFieldWhole) {
  platform::LocalTime local;
  local.fields.tm_year = 12345 - 1900;
  local.fields.tm_mon = 11;
  local.fields.tm_mday = 31;
  local.fields.tm_hour = 23;
  local.fields.tm_min = 59;
  local.fields.tm_sec = 60;  // a leap second
  local.offsetMinutes = 14 * 60;
  EXPECT_EQ(platform::isoTime(local, 999), "12345-12-31T23:59:60.999+14:00");
  local.fields.tm_year = -1 - 1900;
  local.fields.tm_mday = -3;
  local.offsetMinutes = -100 * 60 - 7;
  EXPECT_EQ(platform::isoTime(local, 1000), "-001-12--3T23:59:60.1000-100:07");
}

// From a moment: the local time of its second and the milliseconds into it, before 1970 as after,
// and the same again for a moment in a second stamped before.
TEST(IsoTime, TakesTheMillisecondsOfTheSecond) {
  using namespace std::chrono;
  for (const long long ms :
       {1'714'554'245'123LL, 1'714'554'245'999LL, -1LL, 1'714'554'246'000LL, 1'714'554'245'001LL}) {
    const std::string text = platform::isoTime(system_clock::time_point(milliseconds(ms)));
    const long long second = ms < 0 ? -1 : ms / 1000;
    const int millis = static_cast<int>(ms - second * 1000);
    EXPECT_EQ(text,
              platform::isoTime(platform::localTime(static_cast<std::time_t>(second)), millis))
        << ms;
  }
}

}  // namespace
