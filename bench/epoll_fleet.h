#pragma once
// The floor of a fleet: a minimal epoll client that connects to every device of one or more
// racks at once and makes read-all's one exchange (read byte DIO, its whole reply read) with
// each, in one round or in rounds on one timer for all, as watch reads. Plain POSIX and the
// protocol's frames, so that a floor program of its own is built from it as well as the
// benchmarks that call it in process.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// Devices on consecutive ports of one host, from `first`.
struct PortRange {
  std::string host;
  std::uint16_t first = 0;
  int count = 0;
};

// "HOST:FIRST-LAST" or "HOST:PORT" (an IPv4 address); nullopt for anything else.
std::optional<PortRange> parsePortRange(const std::string& text);
// The same text back: "HOST:FIRST-LAST".
std::string portRangeText(const PortRange& range);

// Connects to every device of `ranges` at once on one epoll set and makes `rounds` read-all
// exchanges with each: the first as each connection opens, each next one on every connection
// once all the last round's replies came and `interval` after it began. Each connection closes
// on its last reply. Whether every reply came, whole and no longer, none more than 5 s after
// the one before.
bool epollRounds(const std::vector<PortRange>& ranges, int rounds,
                 std::chrono::milliseconds interval);

}  // namespace bench
