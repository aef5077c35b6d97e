// corvane-dio-sim's panel against a simulator in process, through a browser's WebSocket: the
// rack as the page first sees it, an action as one control request and its reply, and what the
// devices do as it happens.
#include "web/sim_panel.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "live_browser.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using tcp = net::ip::tcp;

class SimPanelTest : public ::testing::Test, protected webtest::LiveBrowser {
 protected:
  void SetUp() override {
    sim::SimulatorConfig config;
    config.devices = 3;
    auto started = sim::Simulator::start(config);
    ASSERT_TRUE(started.simulator) << started.error;
    simulator_ = std::move(started.simulator);
    auto served = web::SimPanel::start(*simulator_, web::WebConfig{});
    ASSERT_TRUE(served.panel) << served.error;
    panel_ = std::move(served.panel);
    open(panel_->server());
  }

  void TearDown() override {
    if (simulator_) simulator_->stop();
    panel_.reset();
  }

  // The next level event of a channel, from the event messages.
  json nextLevel(int device, int channel) {
    for (;;) {
      const json message = nextOf("events");
      for (const json& event : message["events"])
        if (event["event"] == "level" && event["device"] == device && event["channel"] == channel)
          return event;
    }
  }

  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<web::SimPanel> panel_;
};

TEST_F(SimPanelTest, ABrowserFirstGetsTheWholeRackAndTheFaultTable) {
  const json state = next();
  ASSERT_EQ(state["kind"], "state");
  ASSERT_EQ(state["rack"]["devices"].size(), 3u);
  EXPECT_EQ(state["rack"]["devices"][2]["port"], simulator_->port(2));
  EXPECT_EQ(state["rack"]["devices"][0]["channels"].size(), 8u);
  bool silent = false;
  for (const json& row : state["fault_table"]) silent = silent || row["key"] == "silent";
  EXPECT_TRUE(silent);
}

TEST_F(SimPanelTest, AnActionIsOneControlRequestWithItsReplyAndTheDeviceAnew) {
  nextOf("state");
  ws_.write(net::buffer(
      std::string(R"({"request":"set","device":1,"channel":2,"level":"high","id":7})")));
  const json reply = nextOf("reply")["reply"];
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["id"], 7);
  const json device = nextOf("device")["device"];
  EXPECT_EQ(device["device"], 1);
  EXPECT_EQ(device["channels"][2]["level"], "high");
  EXPECT_EQ(device["channels"][2]["drive"], "set");
  // The simulator itself reads it so.
  EXPECT_EQ(simulator_->get(1)["devices"][0]["channels"][2]["level"], "high");

  // Refusals come back as the control interface gives them.
  ws_.write(net::buffer(std::string(R"({"request":"set","device":9,"channel":0,"level":1})")));
  EXPECT_EQ(nextOf("reply")["reply"]["ok"], false);
  ws_.write(net::buffer(std::string("not json")));
  EXPECT_EQ(nextOf("reply")["reply"]["ok"], false);
  // The panel's subscription is its own.
  ws_.write(net::buffer(std::string(R"({"request":"subscribe"})")));
  const json refused = nextOf("reply")["reply"];
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["request"], "subscribe");
}

TEST_F(SimPanelTest, WhatTheDevicesDoReachesThePageAsItHappens) {
  nextOf("state");
  simulator_->set(2, 5, 1);  // as --control would
  const json level = nextLevel(2, 5);
  EXPECT_EQ(level["level"], "high");
  EXPECT_EQ(level["cause"], "set");
  simulator_->wire({0, 0}, {0, 1});
  simulator_->toggle(0, 3, 5, 2);
  EXPECT_EQ(nextLevel(0, 3)["cause"], "toggle");
}

TEST_F(SimPanelTest, ACountedToggleOnceDoneIsSentAsTheSetItLeaves) {
  nextOf("state");
  ws_.write(net::buffer(
      std::string(R"({"request":"toggle","device":1,"channel":4,"period_ms":5,"count":3})")));
  // Its third change ends it and leaves the input set high, which no event says: the device must
  // come anew before the reply to a request sent once that change was seen.
  json lastSent;
  int changes = 0;
  for (;;) {
    const json message = next();
    if (message["kind"] == "device" && message["device"]["device"] == 1) lastSent = message;
    if (message["kind"] == "reply" && message["reply"].value("id", 0) == 99) break;
    if (message["kind"] != "events") continue;
    for (const json& event : message["events"])
      if (event["event"] == "level" && event["device"] == 1 && event["channel"] == 4 &&
          ++changes == 3)
        ws_.write(net::buffer(std::string(R"({"request":"get","device":2,"id":99})")));
  }
  ASSERT_FALSE(lastSent.is_null());
  EXPECT_EQ(lastSent["device"]["channels"][4]["drive"], "set");
  EXPECT_EQ(lastSent["device"]["channels"][4]["level"], "high");
}

TEST_F(SimPanelTest, ABusyDeviceIsCountedNotSentWholeAndItsLevelsAllArrive) {
  nextOf("state");
  // Far more exchanges, at once, than the page's list keeps.
  constexpr int EXCHANGES = 2000;
  tcp::socket device(io_);  // open to the end: no client out among what is counted
  device.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), simulator_->port(0)));
  const std::array<std::uint8_t, 4> readByte{4, 0, 1, 0};
  std::array<std::uint8_t, 20> reply{};
  const auto start = std::chrono::steady_clock::now();
  for (int exchange = 0; exchange < EXCHANGES; ++exchange) {
    net::write(device, net::buffer(readByte));
    net::read(device, net::buffer(reply));
  }
  simulator_->set(2, 5, 1);  // a level change after them, which must come through
  // Every event is either sent or counted as left out; the client in is in one or the other.
  std::size_t listed = 0;
  std::size_t leftOut = 0;
  int clients = 0;
  for (bool levelSeen = false; !levelSeen;) {
    const json message = nextOf("events");
    leftOut += message.value("left_out", std::size_t{0});
    for (const json& change : message.value("client_changes", json::array()))
      if (change[0] == 0) clients += change[1].get<int>();
    for (const json& event : message["events"]) {
      if (event["event"] == "level") {
        levelSeen = event["device"] == 2 && event["channel"] == 5;
        continue;
      }
      if (event["device"] != 0) continue;
      ++listed;
      clients += event["event"] == "client-in" ? 1 : event["event"] == "client-out" ? -1 : 0;
    }
  }
  // The list's tail at most once a second, however long the exchanges took (Wine's are slow).
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_GT(leftOut, 0u);
  EXPECT_LE(listed, 500u * static_cast<std::size_t>(seconds + 2));
  EXPECT_EQ(listed + leftOut, 2u * EXCHANGES + 1);  // requests, replies, the client in
  EXPECT_EQ(clients, 1);
}

// A browser's first state is the whole rack, which grows with it past any fixed bound on what may
// wait for a browser (8 MiB: 13,000 devices): the bound grows with the rack.
TEST(SimPanelBound, ABrowserOfARackLargerThanItsBoundGetsItsFirstState) {
  constexpr int DEVICES = 128;
  sim::SimulatorConfig config;
  config.devices = DEVICES;
  auto started = sim::Simulator::start(config);
  ASSERT_TRUE(started.simulator) << started.error;
  web::WebConfig web;
  web.maxUnsentBytes = 16 * 1024;  // far below the rack's state, as 8 MiB is at 16,384 devices
  auto served = web::SimPanel::start(*started.simulator, web);
  ASSERT_TRUE(served.panel) << served.error;
  struct Browser : webtest::LiveBrowser {
    json state() {
      open(panel->server());
      return nextOf("state");
    }
    web::SimPanel* panel = nullptr;
  } browser;
  browser.panel = served.panel.get();
  const json state = browser.state();
  ASSERT_EQ(state["rack"]["devices"].size(), static_cast<std::size_t>(DEVICES));
  EXPECT_EQ(state["rack"]["devices"][DEVICES - 1]["device"], DEVICES - 1);
  started.simulator->stop();
}

}  // namespace
