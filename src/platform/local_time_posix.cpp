#include "platform/local_time.h"

namespace platform {

LocalTime localTime(std::time_t seconds) {
  LocalTime local;
  ::localtime_r(&seconds, &local.fields);
  local.offsetMinutes = local.fields.tm_gmtoff / 60;
  return local;
}

}  // namespace platform
