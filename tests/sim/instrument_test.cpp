// The simulator as a test instrument, from outside: the real program driven through its control
// interface while the real command-line client talks to it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/sim_runner.h"
#include "sim/sim_client.h"

namespace {

using namespace simtest;
using fixtures::ChildProgram;
using fixtures::SimRunner;
using nlohmann::json;

constexpr char CLIENT[] = CORVANE_DIO_PATH;

std::string target(const SimRunner& sim, int device = 0) {
  return "127.0.0.1:" + std::to_string(sim.port() + device);
}

struct ClientRun {
  int exitCode = -1;
  std::string output;
};

ClientRun runClient(const std::vector<std::string>& arguments,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  ChildProgram client(CLIENT, arguments);
  ClientRun run;
  run.exitCode = client.waitForExit(timeout);
  run.output = client.output();
  return run;
}

std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Every event that has come by now: those already sent are waiting in the socket.
std::vector<json> eventsSoFar(ControlClient& control) {
  std::vector<json> events;
  while (auto event = control.nextEvent(std::chrono::milliseconds(100))) events.push_back(*event);
  return events;
}

bool isReadByte(const json& event, const char* kind) {
  return event["event"] == kind && event["bytes"].get<std::string>().starts_with("04 ");
}

// watch reads every 300 ms; a level set between two readings is in the very next one. How many
// readings come before the events are gathered is the machine's pace, not the simulator's: the
// first reply after the set is what shows it.
TEST(Instrument, WatchShowsALevelSetThroughTheControlInterfaceAtItsNextReading) {
  SimRunner sim({"--control", "127.0.0.1:0", "--quiet"});
  ControlClient control(sim.controlPort());
  ASSERT_EQ(control.request(R"({"request":"subscribe"})")["ok"], true);
  ChildProgram watch(CLIENT, {"-H", target(sim), "--interval", "300", "watch"});
  ASSERT_TRUE(watch.waitForOutput("ch7 input low\n")) << watch.output();

  ASSERT_EQ(control.request(R"({"request":"set","channel":3,"level":"high"})")["ok"], true);
  ASSERT_TRUE(watch.waitForOutput("ch3 input high\n")) << watch.output();
  const std::vector<json> events = eventsSoFar(control);

  const auto set = std::find_if(events.begin(), events.end(),
                                [](const json& event) { return event["event"] == "level"; });
  ASSERT_NE(set, events.end());
  EXPECT_EQ((*set)["cause"], "set");
  const auto reply =
      std::find_if(set, events.end(), [](const json& event) { return isReadByte(event, "reply"); });
  ASSERT_NE(reply, events.end());
  // Channel 3's mode and level: input, high.
  EXPECT_EQ((*reply)["bytes"].get<std::string>().substr(30, 5), "00 01") << *reply;
  EXPECT_EQ(watch.stop(SIGINT), 0);
}

TEST(Instrument, ADeviceMadeSilentTimesTheClientOutAndAnswersAgainOnceCleared) {
  SimRunner sim({"--control", "127.0.0.1:0", "--quiet", "--devices", "4"});
  ControlClient control(sim.controlPort());
  const std::vector<std::string> read{"-H", target(sim, 3), "--timeout", "300", "read", "0"};
  EXPECT_EQ(runClient(read).exitCode, 0);

  ASSERT_EQ(control.request(R"({"request":"fault","device":3,"silent":true})")["ok"], true);
  const ClientRun silent = runClient(read);
  EXPECT_EQ(silent.exitCode, 6) << silent.output;
  EXPECT_EQ(runClient({"-H", target(sim, 2), "--timeout", "300", "read", "0"}).exitCode, 0);

  ASSERT_EQ(control.request(R"({"request":"fault","device":3,"silent":false})")["ok"], true);
  const ClientRun again = runClient(read);
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(again.output, "ch0 input low\n");
}

TEST(Instrument, ALoopbackPlugReadsBackTheOutputOnItsInput) {
  SimRunner sim({"--wire", "0:0=0:1", "--quiet"});
  EXPECT_EQ(runClient({"-H", target(sim), "write", "0", "out", "high"}).exitCode, 0);
  const ClientRun high = runClient({"-H", target(sim), "read", "1"});
  EXPECT_EQ(high.exitCode, 0);
  EXPECT_EQ(high.output, "ch1 input high\n");
  // The input follows its wire only: a client's write of its level does not move it.
  EXPECT_EQ(runClient({"-H", target(sim), "write", "1", "in", "low"}).exitCode, 0);
  EXPECT_EQ(runClient({"-H", target(sim), "read", "1"}).output, "ch1 input high\n");
  EXPECT_EQ(runClient({"-H", target(sim), "write", "0", "out", "low"}).exitCode, 0);
  EXPECT_EQ(runClient({"-H", target(sim), "read", "1"}).output, "ch1 input low\n");
}

// A thousand listening ports leave a handful of descriptors under a limit of 1024 for clients,
// and the client connects to 64 devices at once: the simulator runs out, and takes the waiting
// clients one by one as others leave, in time for each to be answered.
TEST(Instrument, AThousandDevicesUnderALowDescriptorLimitAllAnswerAWellBehavedClient) {
  constexpr int DEVICES = 1000;
  SimRunner sim({"--devices", std::to_string(DEVICES), "--quiet"}, {.openFiles = 1024});
  char path[] = "/tmp/corvane-sim-targets-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream targets(path);
    for (int device = 0; device < DEVICES; ++device) targets << target(sim, device) << "\n";
  }
  const ClientRun run =
      runClient({"--hosts-file", path, "--json", "read-all"}, std::chrono::seconds(120));
  std::remove(path);
  EXPECT_EQ(run.exitCode, 0) << run.output.substr(0, 2000);
  EXPECT_EQ(lineCount(run.output), static_cast<std::size_t>(DEVICES));
  EXPECT_EQ(run.output.find("\"outcome\":\"timeout\""), std::string::npos);
  EXPECT_TRUE(sim.waitForOutput("cannot accept a client: Too many open files")) << sim.output();
}

}  // namespace
