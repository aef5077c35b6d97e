#include "platform/local_time.h"

namespace platform {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
long long daysFromCivil(long long year, unsigned month, unsigned day) {
  year -= month <= 2;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<long long>(dayOfEra) - 719468;
}

long long minutesOf(const std::tm& time) {
  const long long days =
      daysFromCivil(time.tm_year + 1900LL, static_cast<unsigned>(time.tm_mon + 1),
                    static_cast<unsigned>(time.tm_mday));
  return (days * 24 + time.tm_hour) * 60 + time.tm_min;
}

}  // namespace

// Windows' C runtime has no tm_gmtoff: the offset is the local time less UTC's, both broken down.
LocalTime localTime(std::time_t seconds) {
  LocalTime local;
  std::tm utc{};
  ::localtime_s(&local.fields, &seconds);
  ::gmtime_s(&utc, &seconds);
  local.offsetMinutes = static_cast<long>(minutesOf(local.fields) - minutesOf(utc));
  return local;
}

}  // namespace platform
