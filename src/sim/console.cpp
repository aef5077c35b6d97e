#include "sim/console.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace sim {

namespace {

constexpr std::chrono::seconds NOTICE_WINDOW{1};

}  // namespace

void Console::notice(std::string_view line) const {
  // A reader that has gone away must not stop the device: failures here are ignored.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

ThrottledNotice::ThrottledNotice(const Console& console, std::string summary)
    : console_(console), summary_(std::move(summary)) {
  window_.setSingleShot(true);
  window_.setInterval(NOTICE_WINDOW);
  QObject::connect(&window_, &QTimer::timeout, [this] { windowEnded(); });
}

void ThrottledNotice::windowEnded() {
  if (held_ == 0) return;
  console_.notice("... and " + std::to_string(held_) + " " + summary_ + " in the last second");
  held_ = 0;
  // The storm may go on: the next window sums it up as well.
  window_.start();
}

}  // namespace sim
