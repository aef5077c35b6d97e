// The floor of corvane-dio on a rack, as a process of its own: connects to every device named at
// once on one epoll set and makes read-all's exchange with each, what
// `corvane-dio -H RANGE... --parallel N read-all` does on the wire; with --interval and --count,
// that many rounds on one timer for all, what `watch --interval MS --count K` does.
//
//   fleet_floor [--interval MS --count K] HOST:FIRST-LAST...
//
// Exit status 0 when every reply came, 1 when one did not, 2 for arguments it does not take.

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench/epoll_fleet.h"
#include "platform/descriptor_limit.h"

namespace {

bool positive(std::string_view text, int& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value > 0;
}

int usage() {
  std::fputs("usage: fleet_floor [--interval MS --count K] HOST:FIRST-LAST...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int intervalMs = 0;
  int rounds = 1;
  std::vector<bench::PortRange> ranges;
  for (int at = 1; at < argc; ++at) {
    const std::string_view argument = argv[at];
    if (argument == "--interval" || argument == "--count") {
      if (at + 1 == argc || !positive(argv[++at], argument == "--count" ? rounds : intervalMs))
        return usage();
    } else if (const auto range = bench::parsePortRange(argv[at])) {
      ranges.push_back(*range);
    } else {
      return usage();
    }
  }
  if (ranges.empty()) return usage();
  // A descriptor a device, as the program it stands beside.
  platform::raiseDescriptorLimit();
  return bench::epollRounds(ranges, rounds, std::chrono::milliseconds(intervalMs)) ? 0 : 1;
}
