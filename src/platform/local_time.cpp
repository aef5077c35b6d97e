#include "platform/local_time.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

std::string isoTime(const LocalTime& local, int millis) {
  const std::tm& t = local.fields;
  // Room for any int in each field, so that the text is never cut.
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millis);
  const long offset = std::labs(local.offsetMinutes);
  if (offset == 0) return std::string(text) + 'Z';
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", local.offsetMinutes < 0 ? '-' : '+',
                offset / 60, offset % 60);
  return std::string(text) + zone;
}

std::string isoTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto sinceEpoch = time.time_since_epoch();
  const auto whole = floor<seconds>(sinceEpoch);
  const auto millis = duration_cast<milliseconds>(sinceEpoch - whole).count();
  return isoTime(localTime(static_cast<std::time_t>(whole.count())), static_cast<int>(millis));
}

}  // namespace platform
