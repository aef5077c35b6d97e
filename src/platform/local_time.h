#pragma once
// The local time of a moment, with its offset from UTC, for the time stamps the programs print.

#include <ctime>

namespace platform {

struct LocalTime {
  std::tm fields{};
  long offsetMinutes = 0;  // east of UTC
};

LocalTime localTime(std::time_t seconds);

}  // namespace platform
