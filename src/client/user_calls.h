#pragma once
// The user's callbacks as the engines call them. The first that throws ends the engine's work:
// no callback is called after it, the command or run under way ends as if interrupted, and the
// exception is handed back to the caller once the engine has ended and closed its sockets. The
// engine itself never lets an exception out of a callback, so that no state it keeps is left
// half changed by one.

#include <exception>
#include <functional>
#include <utility>

namespace client {

class UserCalls {
 public:
  // `onThrow` makes every wait of the engine end at once, as its cancel or stop does.
  explicit UserCalls(std::function<void()> onThrow) : onThrow_(std::move(onThrow)) {}

  // Calls `call` unless a callback has thrown since the last reset().
  template <typename Call>
  void call(Call&& call) {
    if (thrown_) return;
    if (!std::exchange(called_, true) && firstCalled_) firstCalled_();
    try {
      call();
    } catch (...) {
      fail(std::current_exception());
    }
  }
  void fail(std::exception_ptr thrown) {
    if (thrown_) return;
    thrown_ = std::move(thrown);
    onThrow_();
  }
  bool thrown() const { return static_cast<bool>(thrown_); }
  // Whether a callback was called since the last time this was asked.
  bool takeCalled() { return std::exchange(called_, false); }
  // Called as the first callback since then is called.
  void whenFirstCalled(std::function<void()> first) { firstCalled_ = std::move(first); }
  // For a new command or run: callbacks are called again.
  void reset() { thrown_ = nullptr; }
  // Hands the exception to the caller, if a callback threw.
  void rethrow() {
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  }

 private:
  std::function<void()> onThrow_;
  std::function<void()> firstCalled_;
  std::exception_ptr thrown_;
  bool called_ = false;
};

}  // namespace client
