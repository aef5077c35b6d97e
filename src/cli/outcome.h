#pragma once
// The outcome classes of corvane-dio: each is the exit status it gives, the same for every
// command; with several targets the program exits with the highest class seen.

#include <QString>
#include <algorithm>

namespace cli {

enum class ExitClass : int {
  Ok = 0,
  Usage = 2,      // bad command line or hosts file: nothing was sent
  Connect = 3,    // bad address, refused, unreachable, unknown name, no connection in time
  Refused = 4,    // the device answered with a status byte other than 1
  Malformed = 5,  // data length, mode or level byte out of range
  Timeout = 6,    // no reply or part of one, or the connection closed while waiting
};

inline ExitClass worse(ExitClass a, ExitClass b) {
  return std::max(a, b);
}

// The class's name in --json output: "ok", "usage", "connect", "refused", "malformed", "timeout".
QString outcomeName(ExitClass outcome);

}  // namespace cli
