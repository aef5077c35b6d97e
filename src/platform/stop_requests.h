#pragma once
// What asks a console program to stop, caught in one place: on POSIX the signals SIGINT
// (Ctrl-C), SIGTERM and SIGHUP; on Windows the console's control events Ctrl-C, Ctrl-Break and
// the console closing. Each ends a run the same way: the engine is asked to stop through its
// interrupted() check, what has ended is printed whole, and the program exits. A second one
// ends the program at once, as if it were not caught.

#include <vector>

namespace platform {

// What Windows' console events count as, as a shell counts a signal in 128 + N: Ctrl-C as
// SIGINT (2), Ctrl-Break as SIGBREAK (21), the console closing (or the user logging off, or the
// system shutting down) as SIGHUP (1).
inline constexpr int STOP_HANG_UP = 1;
inline constexpr int STOP_INTERRUPT = 2;
inline constexpr int STOP_BREAK = 21;

// What they are, as a message names them.
#if defined(_WIN32)
inline constexpr const char* STOP_REQUESTS = "Ctrl-C, Ctrl-Break and the console closing";
#else
inline constexpr const char* STOP_REQUESTS = "SIGINT, SIGTERM and SIGHUP";
#endif

// Catches them for the rest of the program's life; false if it cannot.
bool catchStopRequests();

// The stop request that came (its signal number), or 0.
int stopRequest();

// The C signals a server program (the simulator) stops on, through asio::signal_set: SIGINT
// and SIGTERM; on Windows also SIGBREAK, which the C runtime raises for Ctrl-Break as it raises
// SIGINT for Ctrl-C.
std::vector<int> serverStopSignals();

// A reader of standard output that has gone, or a device that closes while a request is on its
// way, is an error to handle, not the end of the program: SIGPIPE is ignored (Windows has none).
void ignoreBrokenPipes();

}  // namespace platform
