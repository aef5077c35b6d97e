#include <asio/post.hpp>

#include "platform/loop_calls.h"

namespace platform {

// Calls from other threads are posted to the scheduler, which keeps its lock for them.
int oneThreadLoopHint() {
  return ASIO_CONCURRENCY_HINT_UNSAFE_IO;
}

struct LoopCalls::Queue {
  asio::io_context& io;
};

LoopCalls::LoopCalls(asio::io_context& io) : queue_(std::make_unique<Queue>(Queue{io})) {}

LoopCalls::~LoopCalls() = default;

void LoopCalls::post(std::function<void()> call) {
  asio::post(queue_->io, std::move(call));
}

}  // namespace platform
