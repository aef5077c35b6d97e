#include "platform/loop_calls.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A loop made as the simulator makes its own, run on a thread of its own until `stop` is
// posted or a few seconds have passed (a call that never arrives fails the test, not hangs it).
struct Loop {
  asio::io_context io{platform::oneThreadLoopHint()};
  platform::LoopCalls calls{io};
  std::thread thread;

  void run() {
    thread = std::thread([this] { io.run_for(10s); });
  }
  ~Loop() {
    if (thread.joinable()) thread.join();
  }
};

TEST(LoopCalls, CallsFromOtherThreadsRunOnceEachOnTheLoopsThreadInTheOrderEachWasPosted) {
  constexpr int POSTERS = 4;
  constexpr int CALLS = 2000;
  Loop loop;
  ASSERT_FALSE(loop.calls.failure()) << loop.calls.failure().message();
  loop.run();
  const std::thread::id loopThread = loop.thread.get_id();
  // Touched only on the loop's thread, as the calls are.
  std::array<std::vector<int>, POSTERS> seen;
  int offThread = 0;
  std::atomic<int> left = POSTERS * CALLS;
  std::vector<std::thread> posters;
  for (int poster = 0; poster < POSTERS; ++poster) {
    posters.emplace_back([&, poster] {
      for (int call = 0; call < CALLS; ++call) {
        loop.calls.post([&, poster, call] {
          seen[poster].push_back(call);
          if (std::this_thread::get_id() != loopThread) ++offThread;
          if (--left == 0) loop.io.stop();
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  loop.thread.join();
  EXPECT_EQ(left, 0) << "calls posted and never run";
  EXPECT_EQ(offThread, 0);
  for (const auto& calls : seen) {
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(CALLS));
    for (int call = 0; call < CALLS; ++call) ASSERT_EQ(calls[call], call);
  }
}

// A call that posts another (a subscriber's handler asking for more) is run too, after it.
TEST(LoopCalls, ACallPostedFromACallRunsOnALaterTurn) {
  Loop loop;
  ASSERT_FALSE(loop.calls.failure()) << loop.calls.failure().message();
  std::vector<int> order;
  loop.calls.post([&] {
    order.push_back(1);
    loop.calls.post([&] {
      order.push_back(3);
      loop.io.stop();
    });
    order.push_back(2);
  });
  loop.run();
  loop.thread.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
