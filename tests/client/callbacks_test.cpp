// The caller's callbacks and the library's misuse, against the simulator run in process. A callback
// that throws ends the call cleanly (no callback after it, no target contacted after it, every
// connection closed, as the devices see it) and its exception reaches the caller as it was thrown;
// the same Device or Fleet then works. A moved-from Device or Fleet, and a Fleet that goes away in
// its own callback, fail clearly or work: never undefined behaviour (the sanitizer build runs
// these).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "corvane/dio.h"
#include "sim/simulator.h"

namespace {

namespace dio = corvane::dio;
using dio::Outcome;
using namespace std::chrono_literals;

constexpr int DEVICES = 3;

struct CallbackError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimulatorConfig config;
    config.quiet = true;
    config.devices = DEVICES;
    auto started = sim::Simulator::start(config);
    ASSERT_TRUE(started.simulator) << started.error;
    rack_ = std::move(started.simulator);
    rack_->subscribe([this](const sim::Event& event) {
      const auto device = static_cast<std::size_t>(event.device);
      if (event.kind == sim::EventKind::ClientIn) ++came_[device];
      if (event.kind == sim::EventKind::ClientOut) ++went_[device];
    });
  }
  void TearDown() override { rack_.reset(); }

  dio::Target target(int device) const { return {rack_->host(), rack_->port(device)}; }
  std::vector<dio::Target> targets() const {
    std::vector<dio::Target> all;
    for (int device = 0; device < DEVICES; ++device) all.push_back(target(device));
    return all;
  }
  void silence(int device, bool silent) {
    ASSERT_TRUE(rack_->fault(device, sim::FaultChanges().set("silent", silent)).value("ok", false));
  }
  int came(int device) const { return came_[static_cast<std::size_t>(device)].load(); }
  // Whether every client the devices took has gone, as they see it; the devices are told of a
  // close a moment after it, so this waits a while for it.
  bool allClientsGone() const {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      bool gone = true;
      for (std::size_t device = 0; device < DEVICES; ++device)
        gone = gone && came_[device].load() == went_[device].load();
      if (gone || std::chrono::steady_clock::now() > until) return gone;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::unique_ptr<sim::Simulator> rack_;
  std::array<std::atomic<int>, DEVICES> came_{};
  std::array<std::atomic<int>, DEVICES> went_{};
};

// --- A callback that throws -----------------------------------------------------------------

enum class Engine { Device, Run, Watch };
enum class Callback { Trace, Interrupted, Each, Reading };

struct ThrowRow {
  const char* name;
  Engine engine;
  Callback throwing;
};

void PrintTo(const ThrowRow& row, std::ostream* os) {
  *os << row.name;
}

// Every callback of one call: the one under test throws the first time it is called (the trace
// as the request goes out, with a reply to come); any callback called after that is counted.
class Callbacks {
 public:
  explicit Callbacks(Callback throwing) : throwing_(throwing) {}

  dio::Options options() {
    dio::Options options;
    options.replyTimeout = 30s;
    options.interruptEvery = 5ms;
    options.trace = [this](const dio::TraceEvent& event) {
      if (event.kind == dio::TraceEvent::Kind::Sent)
        called(Callback::Trace);
      else if (thrown_)
        ++calledAfter_;
    };
    options.interrupted = [this] {
      called(Callback::Interrupted);
      return false;
    };
    return options;
  }
  void called(Callback callback) {
    if (thrown_) {
      ++calledAfter_;
      return;
    }
    if (!armed_ || callback != throwing_) return;
    thrown_ = true;
    throw CallbackError("thrown by the caller's callback");
  }
  // For the next call: nothing throws.
  void disarm() {
    armed_ = false;
    thrown_ = false;
  }
  int calledAfter() const { return calledAfter_; }

 private:
  Callback throwing_;
  bool armed_ = true;
  bool thrown_ = false;
  int calledAfter_ = 0;
};

class ThrowingCallback : public Devices, public ::testing::WithParamInterface<ThrowRow> {};

TEST_P(ThrowingCallback, EndsTheCallCleanlyAndReachesTheCaller) {
  const ThrowRow& row = GetParam();
  // The interrupt check is called only while a reply is awaited.
  if (row.throwing == Callback::Interrupted) silence(0, true);
  Callbacks callbacks(row.throwing);
  dio::Device device(target(0), callbacks.options());
  // One target at a time, so that the targets after the first are still to come when it throws.
  dio::Fleet fleet(targets(), {callbacks.options(), 1});
  dio::WatchOptions watching;
  watching.interval = 10ms;
  watching.count = 3;
  const auto each = [&](const dio::Result&) { callbacks.called(Callback::Each); };
  const auto reading = [&](const dio::WatchReading&) { callbacks.called(Callback::Reading); };
  const auto call = [&] {
    switch (row.engine) {
      case Engine::Device:
        return std::vector<Outcome>{device.readAll().outcome};
      case Engine::Run: {
        std::vector<Outcome> outcomes;
        for (const dio::Result& result : fleet.run({}, each)) outcomes.push_back(result.outcome);
        return outcomes;
      }
      case Engine::Watch:
        break;
    }
    std::vector<Outcome> outcomes;
    for (const dio::WatchSummary& summary : fleet.watch(watching, reading)) {
      EXPECT_EQ(summary.exchanges, watching.count);
      outcomes.push_back(summary.worst);
    }
    return outcomes;
  };

  EXPECT_THROW(
      {
        try {
          call();
        } catch (const CallbackError& error) {
          EXPECT_STREQ(error.what(), "thrown by the caller's callback");
          throw;
        }
      },
      CallbackError);
  EXPECT_EQ(callbacks.calledAfter(), 0);
  EXPECT_EQ(came(1), 0) << "a target contacted after the callback threw";
  EXPECT_EQ(came(2), 0) << "a target contacted after the callback threw";
  EXPECT_TRUE(allClientsGone());

  callbacks.disarm();
  silence(0, false);
  const std::vector<Outcome> again = call();
  EXPECT_EQ(again, std::vector<Outcome>(again.size(), Outcome::Ok));
  EXPECT_EQ(again.size(), row.engine == Engine::Device ? 1U : std::size_t{DEVICES});
}

INSTANTIATE_TEST_SUITE_P(
    Client, ThrowingCallback,
    ::testing::Values(ThrowRow{"DeviceTrace", Engine::Device, Callback::Trace},
                      ThrowRow{"DeviceInterrupted", Engine::Device, Callback::Interrupted},
                      ThrowRow{"RunTrace", Engine::Run, Callback::Trace},
                      ThrowRow{"RunInterrupted", Engine::Run, Callback::Interrupted},
                      ThrowRow{"RunEach", Engine::Run, Callback::Each},
                      ThrowRow{"WatchTrace", Engine::Watch, Callback::Trace},
                      ThrowRow{"WatchInterrupted", Engine::Watch, Callback::Interrupted},
                      ThrowRow{"WatchReading", Engine::Watch, Callback::Reading}),
    [](const ::testing::TestParamInfo<ThrowRow>& row) { return std::string(row.param.name); });

// settled() comes after what a turn of the loop handed over, once, and after the last of it: a
// caller that gathers its output there loses none and writes nothing twice.
TEST_F(Devices, SettledFollowsEachTurnThatHandedSomethingOver) {
  std::string calls;  // 'e' for a result or a reading, 's' for settled
  dio::Fleet fleet(targets(), {{}, DEVICES, [&] { calls += 's'; }});
  const std::vector<dio::Result> results = fleet.run({}, [&](const dio::Result&) { calls += 'e'; });
  ASSERT_EQ(results.size(), std::size_t{DEVICES});
  EXPECT_EQ(std::count(calls.begin(), calls.end(), 'e'), DEVICES);
  EXPECT_EQ(calls.front(), 'e') << calls;
  EXPECT_EQ(calls.back(), 's') << calls;
  EXPECT_EQ(calls.find("ss"), std::string::npos) << calls;

  calls.clear();
  fleet.watch({10ms, 2}, [&](const dio::WatchReading&) { calls += 'e'; });
  EXPECT_EQ(std::count(calls.begin(), calls.end(), 'e'), DEVICES) << "the first readings alone";
  EXPECT_EQ(calls.front(), 'e') << calls;
  EXPECT_EQ(calls.back(), 's') << calls;
  EXPECT_EQ(calls.find("ss"), std::string::npos) << calls;
}

// A settled() that throws ends the run or the watch as any callback does: the exception reaches
// the caller, nothing is called after it, and every connection is closed.
TEST_F(Devices, ASettledThatThrowsEndsTheCallAndReachesTheCaller) {
  for (const Engine engine : {Engine::Run, Engine::Watch}) {
    SCOPED_TRACE(engine == Engine::Run ? "run" : "watch");
    int calledAfter = 0;
    bool thrown = false;
    dio::Fleet fleet(targets(), {{}, DEVICES, [&] {
                                   if (std::exchange(thrown, true)) ++calledAfter;
                                   throw CallbackError("thrown by settled");
                                 }});
    const auto counted = [&] { calledAfter += thrown ? 1 : 0; };
    EXPECT_THROW(
        {
          if (engine == Engine::Run)
            fleet.run({}, [&](const dio::Result&) { counted(); });
          else
            fleet.watch({10ms, 3}, [&](const dio::WatchReading&) { counted(); });
        },
        CallbackError);
    EXPECT_EQ(calledAfter, 0);
    EXPECT_TRUE(allClientsGone());
  }
}

// The trace of a connection's end: close() hands its exception back; the destructor, which may
// not throw, drops it.
TEST_F(Devices, ATraceThatThrowsOnClosingReachesCloseButNotTheDestructor) {
  int closings = 0;
  dio::Options options;
  options.trace = [&](const dio::TraceEvent& event) {
    if (event.text != "closing") return;
    ++closings;
    throw CallbackError("closing");
  };
  {
    dio::Device device(target(0), options);
    ASSERT_EQ(device.readAll().outcome, Outcome::Ok);
    EXPECT_THROW(device.close(), CallbackError);
    EXPECT_TRUE(allClientsGone());
    EXPECT_EQ(device.readAll().outcome, Outcome::Ok);
  }
  EXPECT_EQ(closings, 2);
  EXPECT_TRUE(allClientsGone());
}

// --- Misuse ---------------------------------------------------------------------------------

TEST_F(Devices, AMovedFromDeviceSaysSoAndSendsNothing) {
  dio::Device moved(target(0));
  dio::Device device = std::move(moved);
  moved.cancel();
  moved.close();
  EXPECT_EQ(moved.target(), dio::Target{});
  const dio::Result results[] = {moved.read(3), moved.write(3, dio::Mode::Output, dio::Level::High),
                                 moved.readAll(), moved.writeAll({})};
  for (const dio::Result& result : results) {
    EXPECT_EQ(result.outcome, Outcome::Usage);
    EXPECT_EQ(result.message, "moved-from Device");
  }
  EXPECT_EQ(results[0].channel, 3);
  EXPECT_EQ(results[3].command, dio::Command::WriteAll);
  EXPECT_EQ(came(0), 0);

  EXPECT_EQ(device.readAll().outcome, Outcome::Ok);
  EXPECT_EQ(device.target(), target(0));
}

TEST_F(Devices, AMovedFromFleetHasNoTargets) {
  dio::Fleet moved(targets());
  dio::Fleet fleet = std::move(moved);
  moved.stop();
  EXPECT_TRUE(moved.targets().empty());
  EXPECT_TRUE(moved.run({}).empty());
  EXPECT_TRUE(moved.watch({10ms, 1}, [](const dio::WatchReading&) {}).empty());
  EXPECT_EQ(came(0) + came(1) + came(2), 0);
  EXPECT_EQ(fleet.run({}).size(), std::size_t{DEVICES});
}

enum class Gone { Destroyed, AssignedTo };

struct GoneRow {
  const char* name;
  Engine engine;
  Callback in;
  Gone how;
};

void PrintTo(const GoneRow& row, std::ostream* os) {
  *os << row.name;
}

class FleetGoneInItsCallback : public Devices, public ::testing::WithParamInterface<GoneRow> {};

// The run under way ends as on stop() and returns all the same; nothing of the Fleet that went
// is touched after (the sanitizer build would say so).
TEST_P(FleetGoneInItsCallback, EndsItsRunWhichReturns) {
  const GoneRow& row = GetParam();
  dio::FleetOptions options{{}, 1};
  std::unique_ptr<dio::Fleet> fleet;
  int goneIn = 0;
  const auto go = [&](Callback callback) {
    if (callback != row.in || goneIn++ > 0) return;
    if (row.how == Gone::Destroyed)
      fleet.reset();
    else
      *fleet = dio::Fleet({target(2)}, options);
  };
  options.device.trace = [&](const dio::TraceEvent& event) {
    if (event.kind == dio::TraceEvent::Kind::Sent) go(Callback::Trace);
  };
  fleet = std::make_unique<dio::Fleet>(targets(), options);

  if (row.engine == Engine::Run) {
    const std::vector<dio::Result> results =
        fleet->run({}, [&](const dio::Result&) { go(Callback::Each); });
    ASSERT_EQ(results.size(), std::size_t{DEVICES});
    EXPECT_EQ(results.back().message, "interrupted") << "the run went on";
  } else {
    const std::vector<dio::WatchSummary> summaries =
        fleet->watch({10ms, 3}, [&](const dio::WatchReading&) { go(Callback::Reading); });
    ASSERT_EQ(summaries.size(), std::size_t{DEVICES});
    EXPECT_LT(summaries.back().exchanges, 3) << "the watch went on";
  }
  EXPECT_EQ(goneIn, 1);
  EXPECT_TRUE(allClientsGone());
  if (row.how == Gone::AssignedTo) {
    ASSERT_TRUE(fleet);
    const std::vector<dio::Result> results = fleet->run({});
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].outcome, Outcome::Ok) << results[0].message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Client, FleetGoneInItsCallback,
    ::testing::Values(
        GoneRow{"DestroyedInEach", Engine::Run, Callback::Each, Gone::Destroyed},
        GoneRow{"AssignedToInEach", Engine::Run, Callback::Each, Gone::AssignedTo},
        GoneRow{"DestroyedInTrace", Engine::Run, Callback::Trace, Gone::Destroyed},
        GoneRow{"DestroyedInReading", Engine::Watch, Callback::Reading, Gone::Destroyed},
        GoneRow{"AssignedToInReading", Engine::Watch, Callback::Reading, Gone::AssignedTo}),
    [](const ::testing::TestParamInfo<GoneRow>& row) { return std::string(row.param.name); });

}  // namespace
