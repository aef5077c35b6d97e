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

// From a moment: the milliseconds of the second it falls in, before 1970 as after.
TEST(IsoTime, TakesTheMillisecondsOfTheSecond) {
  using namespace std::chrono;
  for (const auto sinceEpoch : {milliseconds(1'714'554'245'123), milliseconds(-1)}) {
    const std::string text = platform::isoTime(system_clock::time_point(sinceEpoch));
    const std::string millis = sinceEpoch.count() < 0 ? ".999" : ".123";
    EXPECT_EQ(text.substr(19, 4), millis) << text;
  }
}

}  // namespace
