/*
 * Gives event kinds and causes the fixed words they are reported by, and reads the steady clock in
 * nanoseconds. Neither switch has a default: the last kind or cause breaks out to the return below
 * it, which also answers for a value outside the enumeration.
 */
#include "sim/events.h"

#include <chrono>

namespace sim {

std::string_view eventName(EventKind kind) {
  switch (kind) {
    case EventKind::Request:
      return "request";
    case EventKind::Reply:
      return "reply";
    case EventKind::Level:
      return "level";
    case EventKind::ClientIn:
      return "client-in";
    case EventKind::ClientOut:
      break;
  }
  return "client-out";
}

std::string_view causeName(Cause cause) {
  switch (cause) {
    case Cause::Client:
      return "client";
    case Cause::Set:
      return "set";
    case Cause::Toggle:
      return "toggle";
    case Cause::Wire:
      return "wire";
    case Cause::Release:
      return "release";
    case Cause::Unwire:
      break;
  }
  return "unwire";
}

std::int64_t monotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace sim
