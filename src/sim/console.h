#pragma once
// The simulator's lines: what it does, one line at a time, each behind the time it happened, for
// a person or a script to read as it happens. Where the lines go is the caller's: standard
// output for the program, nowhere (or a test's own sink) in process.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "sim/asio_io.h"

namespace sim {

// The time each line starts with: the local time in ISO 8601 to the millisecond
// ("2024-05-01T12:34:56.789+02:00"), or the seconds since the simulator started ("+12.345").
enum class TimeStyle { Iso, Relative };

using LineSink = std::function<void(std::string_view line)>;

class Console {
 public:
  // An empty sink prints nothing.
  Console(LineSink sink, bool quiet, TimeStyle style);

  // Requests, replies, clients coming and going: silenced by quiet. The line is a callable that
  // builds it, called only when the line is printed, so that quiet costs no text.
  template <typename BuildLine>
  void traffic(BuildLine&& buildLine) const {
    if (showsTraffic()) notice(buildLine());
  }
  // Whether traffic() prints: a caller on a busy path asks first, and builds nothing when not.
  bool showsTraffic() const { return !quiet_ && sink_; }
  // What must always be said: a client dropped, accepting paused.
  void notice(std::string_view line) const;

 private:
  std::string timeStamp() const;

  LineSink sink_;
  bool quiet_;
  TimeStyle style_;
  std::chrono::steady_clock::time_point start_;
};

// A notice that a storm could repeat without end (clients refused, accepting paused): the first
// of a run is printed at once, the others are counted and summed up in one line a second, so
// that the output stays readable whatever the clients do.
class ThrottledNotice {
 public:
  // `summary` names what was held back: "... and 12 <summary> in the last second".
  ThrottledNotice(asio::io_context& io, const Console& console, std::string summary);

  template <typename BuildLine>
  void notice(BuildLine&& buildLine) {
    if (windowOpen_) {
      ++held_;
      return;
    }
    console_.notice(buildLine());
    openWindow();
  }
  void cancel();

 private:
  void openWindow();
  void windowEnded();

  const Console& console_;
  const std::string summary_;
  Timer window_;
  bool windowOpen_ = false;
  std::size_t held_ = 0;
};

}  // namespace sim
