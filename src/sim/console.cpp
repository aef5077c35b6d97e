/*
 * Prints the simulator's lines behind a time stamp and keeps a repeating notice from flooding
 * them. A throttled notice is printed at once and opens a one-second window; those that come while
 * it is open are only counted, and its end prints their number and opens another, until a window
 * passes with none held.
 */
#include "sim/console.h"

#include <fmt/format.h>

#include <ctime>
#include <utility>

#include "platform/local_time.h"

namespace sim {

namespace {

constexpr std::chrono::seconds NOTICE_WINDOW{1};

}  // namespace

Console::Console(LineSink sink, bool quiet, TimeStyle style)
    : sink_(std::move(sink)),
      quiet_(quiet),
      style_(style),
      start_(std::chrono::steady_clock::now()) {}

void Console::notice(std::string_view line) const {
  if (!sink_) return;
  sink_(timeStamp() + " " + std::string(line));
}

std::string Console::timeStamp() const {
  using namespace std::chrono;
  if (style_ == TimeStyle::Relative) {
    const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - start_).count();
    // The milliseconds are padded to three digits: 5007 gives "+5.007".
    return fmt::format("+{}.{:03}", elapsed / 1000, elapsed % 1000);
  }
  return platform::isoTime(system_clock::now());
}

ThrottledNotice::ThrottledNotice(asio::io_context& io, const Console& console, std::string summary)
    : console_(console), summary_(std::move(summary)), window_(io) {}

void ThrottledNotice::openWindow() {
  windowOpen_ = true;
  window_.expires_after(NOTICE_WINDOW);
  window_.async_wait([this](const std::error_code& error) {
    // A cancelled wait arrives with an error and must not print a summary.
    if (!error) windowEnded();
  });
}

void ThrottledNotice::windowEnded() {
  windowOpen_ = false;
  if (held_ == 0) return;
  console_.notice("... and " + std::to_string(held_) + " " + summary_ + " in the last second");
  held_ = 0;
  // The storm may go on: the next window sums it up as well.
  openWindow();
}

void ThrottledNotice::cancel() {
  windowOpen_ = false;
  window_.cancel();
}

}  // namespace sim
