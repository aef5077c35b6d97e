// The control core alone, with no socket: what it asks of the sockets' side (ports, clients,
// closing them), a caller's subscription, and its end.

#include "sim/control_core.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Device K listens on 6000 + K and has K + 1 clients; drops are written down.
class FakeSockets final : public sim::DeviceSockets {
 public:
  std::uint16_t port(int device) const override {
    return static_cast<std::uint16_t>(6000 + device);
  }
  std::size_t clients(int device) const override { return static_cast<std::size_t>(device) + 1; }
  std::size_t dropClients(int device) override {
    dropped.push_back(device);
    return clients(device);
  }
  std::vector<int> dropped;
};

class ControlCoreAlone : public ::testing::Test {
 protected:
  ControlCoreAlone() : core_(io_, twoDevices()) { core_.attach(&sockets_); }

  static sim::SimulatorConfig twoDevices() {
    sim::SimulatorConfig config;
    config.devices = 2;
    return config;
  }

  asio::io_context io_;
  FakeSockets sockets_;
  sim::ControlCore core_;
};

TEST_F(ControlCoreAlone, AsksTheSocketsSideForPortsClientsAndDrops) {
  const json device = core_.execute(R"({"request":"get","device":1})")["devices"][0];
  EXPECT_EQ(device["port"], 6001);
  EXPECT_EQ(device["clients"], 2);
  EXPECT_EQ(core_.execute(R"({"request":"drop","device":1,"id":4})"),
            json::parse(R"({"ok":true,"request":"drop","device":1,"clients":2,"id":4})"));
  EXPECT_EQ(sockets_.dropped, std::vector<int>{1});
  // A refused drop closes nothing.
  EXPECT_FALSE(core_.execute(R"({"request":"drop","device":2})")["ok"]);
  EXPECT_EQ(sockets_.dropped, std::vector<int>{1});
}

TEST_F(ControlCoreAlone, ACallerTakesTheEventsOfItsSubscriptionUntilItLeaves) {
  std::vector<json> events;
  sim::ControlCaller caller;
  caller.deliver = [&](const sim::Event& event) { events.push_back(sim::eventJson(event)); };
  EXPECT_EQ(core_.execute(R"({"request":"subscribe","device":1})", &caller),
            json::parse(R"({"ok":true,"request":"subscribe","device":1})"));
  ASSERT_TRUE(core_.execute(R"({"request":"set","device":0,"channel":2,"level":1})")["ok"]);
  ASSERT_TRUE(core_.execute(R"({"request":"set","device":1,"channel":3,"level":1})")["ok"]);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["device"], 1);
  EXPECT_EQ(events[0]["channel"], 3);
  EXPECT_EQ(events[0]["cause"], "set");

  // A new subscription takes the old one's place.
  ASSERT_TRUE(core_.execute(R"({"request":"subscribe"})", &caller)["ok"]);
  ASSERT_TRUE(core_.execute(R"({"request":"set","device":0,"channel":2,"level":0})")["ok"]);
  EXPECT_EQ(events.size(), 2u);
  core_.leave(caller);
  ASSERT_TRUE(core_.execute(R"({"request":"set","device":0,"channel":2,"level":1})")["ok"]);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_FALSE(core_.rack().watched());
}

TEST_F(ControlCoreAlone, ACallerWithoutEventsCannotSubscribeAndAStoppedCoreRefusesAll) {
  sim::ControlCaller inProcess;
  EXPECT_EQ(core_.execute(R"({"request":"unsubscribe"})", &inProcess)["reason"],
            "unsubscribe is a control connection's own request");
  ASSERT_TRUE(core_.execute(R"({"request":"toggle","device":0,"channel":1,"period_ms":5})")["ok"]);
  core_.shutdown();
  EXPECT_EQ(core_.execute(R"({"request":"get","id":1})"),
            json::parse(R"({"ok":false,"request":"get","id":1,)"
                        R"("reason":"the simulator is stopping"})"));
  // The toggle's timer is stopped with it: the loop runs out without a change of level.
  io_.run();
  EXPECT_EQ(core_.rack().device(0).level(1), 0);
}

}  // namespace
