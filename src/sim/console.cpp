#include "sim/console.h"

#include <cstdio>

namespace sim {

void Console::traffic(std::string_view line) const {
  if (!quiet_) notice(line);
}

void Console::notice(std::string_view line) const {
  // A reader that has gone away must not stop the device: failures here are ignored.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace sim
