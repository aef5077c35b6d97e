#include <signal.h>

#include <array>
#include <atomic>

#include "platform/stop_requests.h"

namespace platform {

namespace {

constexpr std::array<int, 3> STOP_SIGNALS = {SIGINT, SIGTERM, SIGHUP};
static_assert(SIGINT == STOP_INTERRUPT && SIGHUP == STOP_HANG_UP);

std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void onStopSignal(int signal) {
  int none = 0;
  if (received.compare_exchange_strong(none, signal)) return;
  // The second: the default action, which ends the program.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

bool catchStopRequests() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait that the signal cuts short returns, and the engine looks at the stop.
  action.sa_flags = 0;
  for (const int signal : STOP_SIGNALS)
    if (::sigaction(signal, &action, nullptr) != 0) return false;
  return true;
}

int stopRequest() {
  return received.load(std::memory_order_relaxed);
}

std::vector<int> serverStopSignals() {
  return {SIGINT, SIGTERM};
}

void ignoreBrokenPipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace platform
