#pragma once
// What a device sees and does, as the control interface's subscribers and an in-process
// subscriber receive it: each with the monotonic time it happened at (CLOCK_MONOTONIC, the
// clock of std::chrono::steady_clock and of Python's time.monotonic()), so that a test can
// assert what the device saw and when.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sim/device.h"

namespace sim {

enum class EventKind : std::uint8_t { Request, Reply, Level, ClientIn, ClientOut };

// What changed a channel's level.
enum class Cause : std::uint8_t { Client, Set, Toggle, Wire, Unwire, Release };

struct Event {
  EventKind kind = EventKind::Request;
  std::int64_t monotonicNs = 0;
  int device = 0;
  std::uint64_t client = 0;  // Request, Reply, ClientIn, ClientOut: the client's number
  Bytes bytes;               // Request, Reply: as on the wire
  int channel = 0;           // Level
  std::uint8_t mode = 0;     // Level: the channel's mode and its new level
  std::uint8_t level = 0;
  Cause cause = Cause::Client;  // Level
  std::string text;             // ClientIn: the peer's address; ClientOut: why it went
};

using EventHandler = std::function<void(const Event&)>;

// "request", "reply", "level", "client-in", "client-out".
std::string_view eventName(EventKind kind);
// "client", "set", "toggle", "wire", "unwire", "release".
std::string_view causeName(Cause cause);

// CLOCK_MONOTONIC now, in nanoseconds.
std::int64_t monotonicNow();

}  // namespace sim
