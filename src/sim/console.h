#pragma once
// The simulator's output: one line at a time, flushed at once, so that a script or a test that
// reads it sees each line as it happens.

#include <string_view>

namespace sim {

class Console {
 public:
  explicit Console(bool quiet) : quiet_(quiet) {}
  // Requests, replies, clients coming and going: silenced by --quiet.
  void traffic(std::string_view line) const;
  // What must always be said: where it listens, a client dropped.
  void notice(std::string_view line) const;

 private:
  bool quiet_;
};

}  // namespace sim
