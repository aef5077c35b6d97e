#pragma once
// The types a Fleet's coroutines use on their loop, and the queue they wait in for something to
// come free.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>

namespace client {

// Bound to the io_context's own executor, not the type-erased one Asio gives by default: smaller
// per device, and no indirection on each operation or each coroutine's resumption.
using Executor = asio::io_context::executor_type;
template <typename T>
using awaitable = asio::awaitable<T, Executor>;
// A socket the run opens itself, non-blocking and closed on exec, handed to Asio. Asio takes a
// socket it is handed for one that may be shared with another descriptor: it would set it
// non-blocking once more before the first wait, and take it out of epoll before closing it, two
// system calls a device that a socket of the run's own never needs. Asio is told so through the
// state it keeps for the sockets it opens itself.
class Socket : public asio::basic_stream_socket<asio::ip::tcp, Executor> {
 public:
  using basic_stream_socket::basic_stream_socket;

  void adopt(const asio::ip::tcp& protocol, const native_handle_type& socket,
             asio::error_code& error) {
    assign(protocol, socket, error);
#if !defined(ASIO_HAS_IOCP) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
    namespace ops = asio::detail::socket_ops;
    if (!error)
      impl_.get_implementation().state_ = ops::stream_oriented | ops::internal_non_blocking;
#endif
  }
};
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
using Resolver = asio::ip::basic_resolver<asio::ip::tcp, Executor>;

inline constexpr auto AWAIT = asio::use_awaitable_t<Executor>();

// Coroutines waiting for something to come free (a slot under the parallel bound, a
// descriptor), woken in the order they came.
class WaitQueue {
 public:
  explicit WaitQueue(asio::io_context& context) : context_(context) {}

  awaitable<void> wait() {
    Timer wake(context_, Timer::time_point::max());
    waiting_.push_back(&wake);
    asio::error_code ignored;
    co_await wake.async_wait(asio::redirect_error(AWAIT, ignored));
  }
  void wakeOne() {
    if (waiting_.empty()) return;
    waiting_.front()->cancel();
    waiting_.pop_front();
  }
  void wakeAll() {
    while (!waiting_.empty()) wakeOne();
  }

 private:
  asio::io_context& context_;
  std::deque<Timer*> waiting_;
};

}  // namespace client
