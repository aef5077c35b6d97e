#pragma once
// Calls made from other threads into an event loop that one thread runs. On POSIX the loop's
// scheduler then takes no lock around each of its turns: the calls wait in a queue of their own,
// and a descriptor the loop waits on says that some have come. On Windows the scheduler keeps
// its lock and the calls are posted to it.

#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <system_error>

namespace platform {

// The concurrency hint to make such a loop's io_context with.
int oneThreadLoopHint();

class LoopCalls {
 public:
  // Before the loop runs. Only when the loop has stopped may it be destroyed; calls not run by
  // then are dropped.
  explicit LoopCalls(asio::io_context& io);
  // Why calls cannot reach the loop (the descriptor could not be made), or nothing.
  std::error_code failure() const { return failure_; }
  ~LoopCalls();
  LoopCalls(const LoopCalls&) = delete;
  LoopCalls& operator=(const LoopCalls&) = delete;

  // From any thread: `call` runs on the loop's thread, after every call posted before it.
  void post(std::function<void()> call);

 private:
  struct Queue;
  std::unique_ptr<Queue> queue_;
  std::error_code failure_;
};

}  // namespace platform
