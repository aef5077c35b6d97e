#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/loop_calls.h"

namespace platform {

int oneThreadLoopHint() {
  return ASIO_CONCURRENCY_HINT_UNSAFE;
}

struct LoopCalls::Queue {
  explicit Queue(asio::io_context& io) : bell(io) {}

  // Waits for the bell, runs what has come, and waits again, for as long as the loop runs.
  void await() {
    bell.async_wait(asio::posix::descriptor_base::wait_read, [this](const std::error_code& error) {
      if (error) return;
      runCalls();
      await();
    });
  }

  void runCalls() {
    // Quieted before the queue is taken: a call that comes after rings it again.
    // Reading fails only when it has not rung since (EAGAIN), which does no harm.
    std::uint64_t rings = 0;
    if (::read(bell.native_handle(), &rings, sizeof rings) < 0) rings = 0;
    std::vector<std::function<void()>> now;
    {
      const std::lock_guard lock(mutex);
      now.swap(calls);
    }
    for (auto& call : now) call();
  }

  asio::posix::stream_descriptor bell;
  std::mutex mutex;
  std::vector<std::function<void()>> calls;  // under mutex
};

LoopCalls::LoopCalls(asio::io_context& io) : queue_(std::make_unique<Queue>(io)) {
  const int bell = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (bell < 0) {
    failure_ = std::error_code(errno, std::system_category());
    return;
  }
  queue_->bell.assign(bell, failure_);
  if (failure_) {
    ::close(bell);
    return;
  }
  queue_->await();
}

LoopCalls::~LoopCalls() = default;

void LoopCalls::post(std::function<void()> call) {
  bool ring = false;
  {
    const std::lock_guard lock(queue_->mutex);
    ring = queue_->calls.empty();
    queue_->calls.push_back(std::move(call));
  }
  // One ring for the calls that come before the loop takes them.
  if (!ring) return;
  // Ringing fails only when its count is full, and it rings then already.
  const std::uint64_t one = 1;
  if (::write(queue_->bell.native_handle(), &one, sizeof one) < 0) return;
}

}  // namespace platform
