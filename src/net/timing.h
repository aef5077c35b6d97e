#pragma once
// The pause between two polls of the non-blocking socket: between connect attempts, and between
// the receives of a reply wait.

#include <cstdint>

namespace net {

inline constexpr std::uint32_t POLL_INTERVAL_MS = 30;

}  // namespace net
