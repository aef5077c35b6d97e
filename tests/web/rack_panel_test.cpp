// corvane-dio panel's server side against a simulator in process, through a browser's WebSocket:
// the rack and its rows as the watch reads them, a silent device beside devices that read well,
// the page's actions carried out through the library with a result per device, and refusals.
#include "web/rack_panel.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "live_browser.h"
#include "sim/simulator.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace dio = corvane::dio;
using nlohmann::json;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr int DEVICES = 3;

class RackPanelTest : public ::testing::Test, protected webtest::LiveBrowser {
 protected:
  void SetUp() override {
    sim::SimulatorConfig simulated;
    simulated.devices = DEVICES;
    auto started = sim::Simulator::start(simulated);
    ASSERT_TRUE(started.simulator) << started.error;
    simulator_ = std::move(started.simulator);

    web::RackPanelConfig config;
    for (int device = 0; device < DEVICES; ++device)
      config.targets.push_back({"127.0.0.1", simulator_->port(device)});
    config.fleet.device.replyTimeout = 300ms;
    config.interval = 20ms;
    // The program gives read-all's text and write-all's reader; here the compact form stands in.
    config.stateText = [](const dio::Result& result) { return "saved " + result.message; };
    config.settingsFrom = [](std::string_view text, std::string& error) {
      return dio::parseSettings(text, &error);
    };
    config.acted = [this](const dio::Result& result) {
      const std::lock_guard lock(actedMutex_);
      acted_.push_back(result.message);
    };
    auto served = web::RackPanel::start(std::move(config));
    ASSERT_TRUE(served.panel) << served.error;
    panel_ = std::move(served.panel);
    watcher_ = std::thread([this] { summaries_ = panel_->watch({}); });
    open(panel_->server());
  }

  void TearDown() override {
    if (panel_) panel_->stop();
    if (watcher_.joinable()) watcher_.join();
    if (simulator_) simulator_->stop();
  }

  // Reads rows until `until` holds for one: that row.
  json rowWhere(const std::function<bool(const json&)>& until) {
    for (;;) {
      const json message = nextOf("rows");
      for (const json& row : message["rows"])
        if (until(row)) return row;
    }
  }

  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<web::RackPanel> panel_;
  std::thread watcher_;
  std::vector<dio::WatchSummary> summaries_;
  std::mutex actedMutex_;
  std::vector<std::string> acted_;
};

TEST_F(RackPanelTest, ABrowserGetsTheRackThenEachDeviceAsTheWatchReadsIt) {
  const json rack = nextOf("rack");
  ASSERT_EQ(rack["targets"].size(), static_cast<std::size_t>(DEVICES));
  EXPECT_EQ(rack["targets"][2], "127.0.0.1:" + std::to_string(simulator_->port(2)));
  EXPECT_EQ(rack["interval_ms"], 20);
  ASSERT_EQ(rack["rows"].size(), static_cast<std::size_t>(DEVICES));

  std::set<int> seen;
  while (seen.size() < DEVICES) {
    const json good = rowWhere([](const json& row) { return row[2] == "ok"; });
    EXPECT_EQ(good[1], "00000000/00000000");
    EXPECT_EQ(good[3], "");
    EXPECT_GT(good[4].get<long long>(), 1'600'000'000'000LL);  // a time, in ms since the epoch
    EXPECT_GT(good[5].get<long long>(), 0);                    // its round trip, in us
    seen.insert(good[0].get<int>());
  }
  // A level set on the device reaches its row.
  simulator_->set(1, 6, 1);
  const json changed =
      rowWhere([](const json& row) { return row[0] == 1 && row[1] == "00000000/00000010"; });
  EXPECT_EQ(changed[2], "ok");
}

TEST_F(RackPanelTest, ASilentDeviceShowsItsTimeoutWhileTheOthersKeepReading) {
  nextOf("rack");
  rowWhere([](const json& row) { return row[0] == 1 && row[2] == "ok"; });
  simulator_->request(std::string_view(R"({"request":"fault","device":1,"silent":true})"));
  const json silent = rowWhere([](const json& row) { return row[0] == 1 && row[2] == "timeout"; });
  EXPECT_NE(silent[3].get<std::string>().find("no reply"), std::string::npos) << silent[3];
  const long long lastGoodOfSilent = silent[4].get<long long>();
  // Device 0 reads well, again and again, while device 1 stays silent: its time goes on.
  const long long first = rowWhere([](const json& row) { return row[0] == 0; })[4];
  const json later = rowWhere([first](const json& row) { return row[0] == 0 && row[4] > first; });
  EXPECT_EQ(later[2], "ok");
  // The silent device keeps its last good time, and its channels as last read.
  const json still = rowWhere([](const json& row) { return row[0] == 1; });
  EXPECT_EQ(still[2], "timeout");
  EXPECT_EQ(still[4], lastGoodOfSilent);
  EXPECT_EQ(still[1], "00000000/00000000");
  // Answering again, it reads well, with no reason left over and a new last good time.
  simulator_->request(std::string_view(R"({"request":"fault","device":1,"silent":false})"));
  const json back = rowWhere([](const json& row) { return row[0] == 1 && row[2] == "ok"; });
  EXPECT_EQ(back[3], "");
  EXPECT_GT(back[4].get<long long>(), lastGoodOfSilent);
}

TEST_F(RackPanelTest, ActionsAreCarriedOutThroughTheLibraryWithAResultPerDevice) {
  nextOf("rack");
  send(R"({"do":"write","device":2,"channel":4,"mode":"output","level":"high","id":11})");
  json done = nextOf("done");
  EXPECT_EQ(done["id"], 11);
  EXPECT_EQ(done["do"], "write");
  ASSERT_EQ(done["results"].size(), 1u);
  EXPECT_EQ(done["results"][0]["device"], 2);
  EXPECT_EQ(done["results"][0]["class"], "ok");
  EXPECT_EQ(done["results"][0]["message"], "ch4 output high written");
  EXPECT_EQ(simulator_->get(2)["devices"][0]["channels"][4]["level"], "high");
  // The watch shows it too.
  rowWhere([](const json& row) { return row[0] == 2 && row[1] == "00001000/00001000"; });

  send(R"({"do":"restore","device":0,"text":"10000001/10000000","id":"r"})");
  done = nextOf("done");
  EXPECT_EQ(done["id"], "r");
  EXPECT_EQ(done["results"][0]["message"], "8 of 8 channels written");

  send(R"({"do":"save","devices":[0,2]})");
  done = nextOf("done");
  EXPECT_EQ(done["id"], nullptr);
  ASSERT_EQ(done["results"].size(), 2u);
  EXPECT_EQ(done["results"][0]["text"], "saved 10000001/10000000");
  EXPECT_EQ(done["results"][1]["text"], "saved 00001000/00001000");

  // A state that does not read is that device's refusal, and nothing is written.
  send(R"({"do":"restore","device":1,"text":"10000001"})");
  done = nextOf("done");
  EXPECT_EQ(done["results"][0]["class"], "usage");
  EXPECT_FALSE(done["results"][0]["message"].get<std::string>().empty());
  // Each result that was carried out reached the program.
  const std::lock_guard lock(actedMutex_);
  EXPECT_EQ(acted_, (std::vector<std::string>{"ch4 output high written", "8 of 8 channels written",
                                              "10000001/10000000", "00001000/00001000"}));
}

TEST_F(RackPanelTest, AnActionOnASilentDeviceHoldsUpNeitherTheWatchNorItsReply) {
  nextOf("rack");
  simulator_->request(std::string_view(R"({"request":"fault","device":0,"silent":true})"));
  send(R"({"do":"write","device":0,"channel":1,"mode":"output","level":"high"})");
  // While the write waits for its timeout, device 2 goes on being read.
  const long long first = rowWhere([](const json& row) { return row[0] == 2; })[4];
  rowWhere([first](const json& row) { return row[0] == 2 && row[4] > first; });
  const json done = nextOf("done");
  EXPECT_EQ(done["results"][0]["class"], "timeout");
}

struct Refusal {
  const char* action;
  const char* reason;
};

TEST_F(RackPanelTest, AMalformedActionIsRefusedWithItsReason) {
  nextOf("rack");
  const Refusal refusals[] = {
      {"not json", "an action is a JSON object"},
      {R"({"do":"jump","id":3})", "do must be write, save or restore"},
      {R"({"do":"write","device":3,"channel":0,"mode":"output","level":"high"})",
       "device must be 0 to 2, not 3"},
      {R"({"do":"write","device":-1,"channel":0,"mode":"output","level":"high"})",
       "device must be 0 to 2, not -1"},
      {R"({"do":"write","channel":0,"mode":"output","level":"high"})", "no device given"},
      {R"({"do":"write","device":0,"channel":8,"mode":"output","level":"high"})",
       "write wants a channel 0-7, a mode (input, output) and a level (low, high)"},
      {R"({"do":"write","device":0,"channel":1,"mode":"sideways","level":"high"})",
       "write wants a channel 0-7, a mode (input, output) and a level (low, high)"},
      {R"({"do":"save","devices":"all"})", "save wants devices as a list"},
      {R"({"do":"save","devices":[0,"1"]})", "device must be 0 to 2, not \"1\""},
      {R"({"do":"restore","device":0})", "restore wants the state as text"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.action);
    send(refusal.action);
    const json refused = nextOf("refused");
    EXPECT_EQ(refused["reason"], refusal.reason);
  }
  // The id of a refused action comes back with it; and nothing was written.
  send(R"({"do":"jump","id":"x"})");
  EXPECT_EQ(nextOf("refused")["id"], "x");
  EXPECT_EQ(simulator_->get(0)["devices"][0]["channels"][0]["mode"], "input");
  const std::lock_guard lock(actedMutex_);
  EXPECT_TRUE(acted_.empty());
}

TEST_F(RackPanelTest, StopEndsTheWatchWithEachTargetsSummary) {
  rowWhere([](const json& row) { return row[2] == "ok"; });
  panel_->stop();
  watcher_.join();
  ASSERT_EQ(summaries_.size(), static_cast<std::size_t>(DEVICES));
  for (const dio::WatchSummary& summary : summaries_) {
    EXPECT_GE(summary.exchanges, 1);
    EXPECT_EQ(summary.failures, 0);
  }
}

}  // namespace
