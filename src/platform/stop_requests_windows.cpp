// Windows calls a console control handler on a thread of its own, and ends the process once a
// handler of the console closing (or of a log-off or shutdown) returns: that one waits here
// while the main thread prints what has ended and exits, within the few seconds Windows allows.

#include <windows.h>

#include <atomic>
#include <csignal>

#include "platform/stop_requests.h"

namespace platform {

namespace {

// Less than the 5 s Windows gives a handler of the console closing.
constexpr DWORD CLOSE_GRACE_MS = 4000;

std::atomic<int> received{0};

int stopOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return STOP_INTERRUPT;
    case CTRL_BREAK_EVENT:
      return STOP_BREAK;
    default:
      return STOP_HANG_UP;
  }
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  int none = 0;
  // The second: not handled here, so the default handler ends the program.
  if (!received.compare_exchange_strong(none, stopOf(event))) return FALSE;
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) ::Sleep(CLOSE_GRACE_MS);
  return TRUE;
}

}  // namespace

bool catchStopRequests() {
  return ::SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

int stopRequest() {
  return received.load(std::memory_order_relaxed);
}

std::vector<int> serverStopSignals() {
  return {SIGINT, SIGTERM, SIGBREAK};
}

void ignoreBrokenPipes() {}

}  // namespace platform
