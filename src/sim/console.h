#pragma once
// The simulator's output: one line at a time, flushed at once, so that a script or a test that
// reads it sees each line as it happens.

#include <QTimer>
#include <cstddef>
#include <string>
#include <string_view>

namespace sim {

class Console {
 public:
  explicit Console(bool quiet) : quiet_(quiet) {}
  // Requests, replies, clients coming and going: silenced by --quiet. The line is a callable
  // that builds it, called only when the line is printed, so that --quiet costs no text.
  template <typename BuildLine>
  void traffic(BuildLine&& buildLine) const {
    if (!quiet_) notice(buildLine());
  }
  // What must always be said: where it listens, a client dropped.
  void notice(std::string_view line) const;

 private:
  bool quiet_;
};

// A notice that a storm could repeat without end (clients refused, accepting paused): the first
// of a run is printed at once, the others are counted and summed up in one line a second, so
// that the output stays readable whatever the clients do.
class ThrottledNotice {
 public:
  // `summary` names what was held back: "... and 12 <summary> in the last second".
  ThrottledNotice(const Console& console, std::string summary);
  template <typename BuildLine>
  void notice(BuildLine&& buildLine) {
    if (window_.isActive()) {
      ++held_;
      return;
    }
    console_.notice(buildLine());
    window_.start();
  }

 private:
  void windowEnded();

  const Console& console_;
  const std::string summary_;
  QTimer window_;
  std::size_t held_ = 0;
};

}  // namespace sim
