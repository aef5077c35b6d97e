// A simulated rack run in process, as a test or the Python module runs it: driven through its
// API while clients talk to it over loopback, and stopped leaving nothing behind.

#include "sim/simulator.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_client.h"

namespace {

using namespace simtest;
using nlohmann::json;

// Entries of a /proc/self folder: open descriptors, or threads.
int entriesOf(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return -1;
  int entries = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++entries;
  closedir(dir);
  return entries;
}

std::unique_ptr<sim::Simulator> started(sim::SimulatorConfig config = {}) {
  auto result = sim::Simulator::start(config);
  if (!result.simulator) ADD_FAILURE() << result.error;
  return std::move(result.simulator);
}

// Events as a subscriber gets them, on the simulator's thread, waited for on the test's.
class EventLog {
 public:
  sim::EventHandler handler() {
    return [this](const sim::Event& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    };
  }
  // All events so far, once there are at least `count` (or what came in time).
  std::vector<sim::Event> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, REPLY_TIMEOUT, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<sim::Event> events_;
};

TEST(SimulatorInProcess, StopLeavesNoThreadAndNoDescriptor) {
  const int descriptors = entriesOf("/proc/self/fd");
  const int threads = entriesOf("/proc/self/task");
  {
    sim::SimulatorConfig config;
    config.devices = 8;
    config.controlHost = "127.0.0.1";
    config.toggles = {{{2, 3}, 5, std::nullopt}};
    auto simulator = started(config);
    ASSERT_TRUE(simulator);
    EXPECT_EQ(entriesOf("/proc/self/task"), threads + 1);
    EventLog events;
    ASSERT_NE(simulator->subscribe(events.handler()), 0u);
    Client client(simulator->port(7));
    ControlClient control(*simulator->controlPort());
    EXPECT_EQ(control.request(R"({"request":"subscribe"})")["ok"], true);
    client.send(READ_BYTE);  // a request in flight as it stops
    simulator->stop();
    simulator->stop();  // again: nothing more to do
    EXPECT_EQ(simulator->set(0, 0, 1)["reason"], "the simulator has stopped");
    EXPECT_EQ(simulator->subscribe(events.handler()), 0u);
    EXPECT_EQ(entriesOf("/proc/self/task"), threads);
    // The request in flight was answered before the stop, or not at all; then the end.
    const Bytes reply = client.receive(20);
    EXPECT_TRUE(reply.empty() || reply.size() == 20) << reply.size();
    EXPECT_TRUE(client.closedByPeer());
  }
  EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors);
}

// A whole rack's state is larger than what a control client may leave unread (8,000 devices:
// some 5 MB against 4 MiB): asked for, it is that client's reply, which comes whole and leaves
// the connection open.
TEST(SimulatorInProcess, AWholeRacksStateLargerThanTheUnreadBoundComesWhole) {
  constexpr std::size_t DEVICES = 8000;
  sim::SimulatorConfig config;
  config.devices = DEVICES;
  config.controlHost = "127.0.0.1";
  // Below the system's range for outgoing connections, which a busy machine's connections in
  // TIME_WAIT may leave without 8,000 free ports in a row.
  std::unique_ptr<sim::Simulator> simulator;
  for (const std::uint16_t first : {std::uint16_t{12000}, std::uint16_t{20500}}) {
    config.port = first;
    simulator = sim::Simulator::start(config).simulator;
    if (simulator) break;
  }
  ASSERT_TRUE(simulator) << "no 8,000 free ports from 12000 or 20500";
  ControlClient control(*simulator->controlPort());
  const nlohmann::json all = control.request(R"({"request":"get"})");
  ASSERT_EQ(all["ok"], true) << all;
  EXPECT_EQ(all["devices"].size(), DEVICES);
  EXPECT_EQ(control.request(R"({"request":"get","device":7999})")["ok"], true);
}

TEST(SimulatorInProcess, AFaultSwitchedOnAndOffWhileItRuns) {
  auto simulator = started();
  ASSERT_TRUE(simulator);
  Client client(simulator->port());
  EXPECT_EQ(client.exchange(readSingle(1), 6), (Bytes{1, 1, 3, 1, 0, 0}));

  ASSERT_EQ(simulator->fault(0, sim::FaultChanges().set("silent", true))["ok"], true);
  client.send(readSingle(2));
  EXPECT_TRUE(client.receive(1, 300ms).empty());

  ASSERT_EQ(simulator->fault(0, sim::FaultChanges().set("silent", false))["ok"], true);
  EXPECT_EQ(client.exchange(readSingle(3), 6), (Bytes{1, 1, 3, 3, 0, 0}));
  Client next(simulator->port());
  EXPECT_EQ(next.exchange(readSingle(4), 6), (Bytes{1, 1, 3, 4, 0, 0}));

  // The reply budget counts from each connection's start: this one has had two replies.
  ASSERT_EQ(simulator->fault(0, sim::FaultChanges().set("close_after", 3))["ok"], true);
  EXPECT_EQ(client.exchange(readSingle(5), 6), (Bytes{1, 1, 3, 5, 0, 0}));
  EXPECT_TRUE(client.closedByPeer());
  ASSERT_EQ(
      simulator->fault(0, sim::FaultChanges{.clear = true, .values = {{"fail_command", 1}}})["ok"],
      true);
  EXPECT_EQ(next.exchange(readSingle(6), 6), (Bytes{1, 0, 3, 6, 0, 0}));
}

TEST(SimulatorInProcess, ASetLevelIsWhatTheNextReadSees) {
  auto simulator = started();
  ASSERT_TRUE(simulator);
  Client client(simulator->port());
  for (const std::uint8_t level : {std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{1}}) {
    ASSERT_EQ(simulator->set(0, 6, level)["ok"], true);
    EXPECT_EQ(client.exchange(readSingle(6), 6), (Bytes{1, 1, 3, 6, 0, level}));
  }
  // The client's own write is acknowledged and does not move a held input.
  EXPECT_EQ(client.exchange(writeStatus(6, 0), 3), (Bytes{3, 1, 0}));
  EXPECT_EQ(client.exchange(readSingle(6), 6), (Bytes{1, 1, 3, 6, 0, 1}));
}

TEST(SimulatorInProcess, EventsSayWhatTheDeviceSawAndWhen) {
  sim::SimulatorConfig config;
  config.devices = 2;
  auto simulator = started(config);
  ASSERT_TRUE(simulator);
  EventLog log;
  ASSERT_NE(simulator->subscribe(log.handler(), 1), 0u);
  const auto before = std::chrono::steady_clock::now().time_since_epoch();
  {
    Client other(simulator->port(0));  // device 0: not subscribed to
    EXPECT_EQ(other.exchange(READ_BYTE, 20).size(), 20u);
    Client client(simulator->port(1));
    EXPECT_EQ(client.exchange(writeStatus(2, 1), 3), (Bytes{3, 1, 0}));
  }
  const auto events = log.waitFor(5);
  const auto after = std::chrono::steady_clock::now().time_since_epoch();
  ASSERT_EQ(events.size(), 5u);
  const std::vector<sim::EventKind> kinds{sim::EventKind::ClientIn, sim::EventKind::Request,
                                          sim::EventKind::Level, sim::EventKind::Reply,
                                          sim::EventKind::ClientOut};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, kinds[i]) << i;
    EXPECT_EQ(events[i].device, 1) << i;
    EXPECT_GE(events[i].monotonicNs, std::chrono::nanoseconds(before).count()) << i;
    EXPECT_LE(events[i].monotonicNs, std::chrono::nanoseconds(after).count()) << i;
    if (i > 0) {
      EXPECT_GE(events[i].monotonicNs, events[i - 1].monotonicNs) << i;
    }
  }
  EXPECT_EQ(events[0].client, 1u);
  EXPECT_TRUE(events[0].text.starts_with("127.0.0.1:")) << events[0].text;
  EXPECT_EQ(events[1].bytes, writeStatus(2, 1));
  EXPECT_EQ(events[2].channel, 2);
  EXPECT_EQ(events[2].level, 1);
  EXPECT_EQ(events[2].cause, sim::Cause::Client);
  EXPECT_EQ(events[3].bytes, (Bytes{3, 1, 0}));
  EXPECT_EQ(events[4].text, "disconnected");
}

// A client whose reply budget is spent is sent the end of the replies; what it sends after that
// is read and dropped unanswered, and its own close then ends the connection at once, not the
// linger that waits two seconds for a client that never closes.
TEST(SimulatorInProcess, BytesAfterTheLastReplyAreDroppedAndTheClientsCloseEndsIt) {
  sim::SimulatorConfig config;
  config.faults.closeAfterReplies = 1;
  auto simulator = started(config);
  ASSERT_TRUE(simulator);
  EventLog log;
  ASSERT_NE(simulator->subscribe(log.handler(), 0), 0u);
  std::chrono::steady_clock::duration closed{};
  {
    Client client(simulator->port());
    EXPECT_EQ(client.exchange(readSingle(1), 6), (Bytes{1, 1, 3, 1, 0, 0}));
    ASSERT_TRUE(client.closedByPeer());
    client.send(READ_BYTE);
    client.send(READ_BYTE);
    closed = std::chrono::steady_clock::now().time_since_epoch();
  }
  const auto events = log.waitFor(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].kind, sim::EventKind::Request);
  EXPECT_EQ(events[2].kind, sim::EventKind::Reply);
  EXPECT_EQ(events[3].kind, sim::EventKind::ClientOut);
  EXPECT_EQ(events[3].text, "closed");
  EXPECT_LT(std::chrono::nanoseconds(events[3].monotonicNs) - closed, std::chrono::seconds(1));
}

TEST(SimulatorInProcess, ACountedToggleChangesThatOftenThenHoldsItsLastLevel) {
  auto simulator = started();
  ASSERT_TRUE(simulator);
  EventLog log;
  ASSERT_NE(simulator->subscribe(log.handler()), 0u);
  ASSERT_EQ(simulator->toggle(0, 5, 10, 3)["ok"], true);
  const auto events = log.waitFor(3);
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].cause, sim::Cause::Toggle);
    EXPECT_EQ(events[i].level, i % 2 == 0 ? 1 : 0) << i;
  }
  const json channel = simulator->get(0)["devices"][0]["channels"][5];
  EXPECT_EQ(channel["drive"], "set");
  EXPECT_EQ(channel["level"], "high");
  EXPECT_EQ(simulator->stopToggle(0, 5)["reason"], "0:5 is not toggling");
}

TEST(SimulatorInProcess, DropClosesTheDevicesClientsNowAndOnlyThose) {
  sim::SimulatorConfig config;
  config.devices = 2;
  auto simulator = started(config);
  ASSERT_TRUE(simulator);
  Client first(simulator->port(1));
  Client second(simulator->port(1));
  Client elsewhere(simulator->port(0));
  EXPECT_EQ(first.exchange(READ_BYTE, 20).size(), 20u);
  EXPECT_EQ(second.exchange(READ_BYTE, 20).size(), 20u);
  EXPECT_EQ(elsewhere.exchange(READ_BYTE, 20).size(), 20u);
  EXPECT_EQ(simulator->drop(1)["clients"], 2);
  EXPECT_TRUE(first.closedByPeer());
  EXPECT_TRUE(second.closedByPeer());
  EXPECT_EQ(elsewhere.exchange(READ_BYTE, 20).size(), 20u);
  EXPECT_EQ(simulator->get(1)["devices"][0]["clients"], 0);
}

TEST(SimulatorInProcess, ALoopbackPlugFromTheConfiguration) {
  sim::SimulatorConfig config;
  config.wires = {{{0, 0}, {0, 7}}};
  auto simulator = started(config);
  ASSERT_TRUE(simulator);
  Client client(simulator->port());
  EXPECT_EQ(client.exchange(writeMode(0, 1), 3), (Bytes{2, 1, 0}));
  EXPECT_EQ(client.exchange(writeStatus(0, 1), 3), (Bytes{3, 1, 0}));
  EXPECT_EQ(client.exchange(readSingle(7), 6), (Bytes{1, 1, 3, 7, 0, 1}));
  ASSERT_EQ(simulator->unwire({0, 7})["ok"], true);
  EXPECT_EQ(client.exchange(readSingle(7), 6), (Bytes{1, 1, 3, 7, 0, 0}));
}

// Requests from many threads at once, and from a subscriber's handler on the simulator's own.
TEST(SimulatorInProcess, RequestsFromAnyThreadAndFromAHandler) {
  sim::SimulatorConfig config;
  config.devices = 4;
  auto simulator = started(config);
  ASSERT_TRUE(simulator);
  std::atomic<int> inHandler{0};
  simulator->subscribe(
      [&](const sim::Event& event) {
        if (event.kind == sim::EventKind::ClientIn)
          inHandler += simulator->set(event.device, 0, 1)["ok"] == true ? 1 : 0;
      },
      3);
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int device = 0; device < 3; ++device) {
    threads.emplace_back([&, device] {
      for (int i = 0; i < 200; ++i)
        if (simulator->set(device, i % 8, i % 2)["ok"] != true) ++refused;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(refused, 0);
  Client client(simulator->port(3));
  EXPECT_EQ(client.exchange(readSingle(0), 6), (Bytes{1, 1, 3, 0, 0, 1}));
  EXPECT_EQ(inHandler, 1);
  const json devices = simulator->get()["devices"];
  for (int device = 0; device < 3; ++device)
    EXPECT_EQ(devices[device]["channels"][7]["level"], "high") << device;  // i = 199
}

TEST(SimulatorInProcess, StartRefusesWhatCannotRun) {
  sim::SimulatorConfig badWire;
  badWire.wires = {{{0, 0}, {1, 0}}};
  auto refused = sim::Simulator::start(badWire);
  EXPECT_FALSE(refused.simulator);
  EXPECT_EQ(refused.failure, sim::StartResult::Failure::BadConfig);
  EXPECT_EQ(refused.error, "wire 0:0=1:0: no device 1: the only device is 0");

  sim::SimulatorConfig remote;
  remote.controlHost = "0.0.0.0";
  refused = sim::Simulator::start(remote);
  EXPECT_EQ(refused.failure, sim::StartResult::Failure::BadConfig);

  auto first = started();
  ASSERT_TRUE(first);
  sim::SimulatorConfig taken;
  taken.port = first->port();
  refused = sim::Simulator::start(taken);
  EXPECT_EQ(refused.failure, sim::StartResult::Failure::Listen);
  EXPECT_EQ(refused.error,
            "127.0.0.1:" + std::to_string(first->port()) + ": Address already in use");
}

}  // namespace
