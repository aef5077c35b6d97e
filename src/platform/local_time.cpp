#include "platform/local_time.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <utility>

namespace platform {

namespace {

// `value` in at least `width` characters, zero-padded behind its sign, as printf's %0*ld writes
// it: any value is written whole.
char* padded(char* at, long value, int width) {
  if (value < 0) {
    *at++ = '-';
    --width;
  }
  const unsigned long magnitude =
      value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  char digits[24];
  char* const end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  for (auto pad = width - static_cast<int>(end - digits); pad > 0; --pad) *at++ = '0';
  return std::copy(digits, end, at);
}

}  // namespace

std::string isoTime(const LocalTime& local, int millis) {
  const std::tm& t = local.fields;
  // A watch stamps every line of a rack's readings: written field by field, not through printf.
  char text[160];
  char* at = padded(text, t.tm_year + 1900L, 4);
  for (const auto& [separator, value] :
       {std::pair{'-', t.tm_mon + 1}, std::pair{'-', t.tm_mday}, std::pair{'T', t.tm_hour},
        std::pair{':', t.tm_min}, std::pair{':', t.tm_sec}}) {
    *at++ = separator;
    at = padded(at, value, 2);
  }
  *at++ = '.';
  at = padded(at, millis, 3);
  const long offset = std::labs(local.offsetMinutes);
  if (offset == 0) {
    *at++ = 'Z';
  } else {
    *at++ = local.offsetMinutes < 0 ? '-' : '+';
    at = padded(at, offset / 60, 2);
    *at++ = ':';
    at = padded(at, offset % 60, 2);
  }
  return std::string(text, at);
}

std::string isoTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto sinceEpoch = time.time_since_epoch();
  const auto whole = floor<seconds>(sinceEpoch);
  const auto millis = duration_cast<milliseconds>(sinceEpoch - whole).count();
  // Many of a rack's readings fall in one second: its local time is worked out once.
  thread_local std::optional<std::pair<std::time_t, LocalTime>> last;
  const auto second = static_cast<std::time_t>(whole.count());
  if (!last || last->first != second) last.emplace(second, localTime(second));
  return isoTime(last->second, static_cast<int>(millis));
}

}  // namespace platform
