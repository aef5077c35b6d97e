#pragma once
// The local time of a moment, with its offset from UTC, for the time stamps the programs print.

#include <chrono>
#include <ctime>
#include <string>

namespace platform {

struct LocalTime {
  std::tm fields{};
  long offsetMinutes = 0;  // east of UTC
};

LocalTime localTime(std::time_t seconds);

// The one form every program stamps its lines with: ISO 8601 to the millisecond, in local time,
// "2024-05-01T12:34:56.789+02:00", and "...Z" where local time is UTC.
std::string isoTime(const LocalTime& local, int millis);
std::string isoTime(std::chrono::system_clock::time_point time);

}  // namespace platform
