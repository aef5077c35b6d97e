// The simulator as a test instrument, from outside: the real program driven through its control
// interface while the real command-line client talks to it.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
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
constexpr char SIMULATOR[] = CORVANE_SIM_PATH;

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

// `program` with `arguments`, its limit of open files (soft and hard) set to `limit` before it
// starts, so that it cannot raise it.
std::vector<std::string> underDescriptorLimit(int limit, const std::string& program,
                                              std::vector<std::string> arguments) {
  std::vector<std::string> shell{
      "-c", "ulimit -n " + std::to_string(limit) + R"( && exec "$0" "$@")", program};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  return shell;
}

// The hard limit on this process's open files, which its children inherit; -1 if unknown.
long hardDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  return limit.rlim_max == RLIM_INFINITY ? std::numeric_limits<long>::max()
                                         : static_cast<long>(limit.rlim_max);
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

// Past the old bound of 1024: a rack of 2,000 devices in one process, its last device answering.
TEST(Instrument, ARackOfTwoThousandDevicesServesItsLastDevice) {
  constexpr int DEVICES = 2000;
  if (hardDescriptorLimit() < DEVICES + 64)
    GTEST_SKIP() << "the hard limit of open files, " << hardDescriptorLimit() << ", is below "
                 << DEVICES + 64;
  SimRunner sim({"--devices", std::to_string(DEVICES), "--quiet"});
  EXPECT_EQ(sim.lastPort(), sim.port() + DEVICES - 1);
  ASSERT_EQ(runClient({"-H", target(sim, DEVICES - 1), "write", "7", "out", "high"}).exitCode, 0);
  const ClientRun last = runClient({"-H", target(sim, DEVICES - 1), "read", "7"});
  EXPECT_EQ(last.exitCode, 0) << last.output;
  EXPECT_EQ(last.output, "ch7 output high\n");
  // Its neighbour keeps channels of its own.
  EXPECT_EQ(runClient({"-H", target(sim, DEVICES - 2), "read", "7"}).output, "ch7 input low\n");
}

// Descriptors short, not ports: under a limit it cannot raise, a rack that needs more than the
// limit (one a device, one for the control interface, those held at start and 8 more) is
// refused with the limit, the need and the way to raise it, and one well within it starts.
TEST(Instrument, ARackBeyondTheDescriptorLimitSaysDescriptorsAreShort) {
  constexpr int LIMIT = 1024;
  struct Row {
    std::vector<std::string> options;
    std::vector<std::string> said;  // none: it starts
  };
  const std::vector<Row> rows = {
      {{"--devices", "1024"},
       {"corvane-dio-sim: descriptors are short: a rack of 1024 devices needs at least ",
        " open files (one a device, ",
        " held already and 8 for the process and its clients), "
        "and the limit is 1024 even raised to its hard limit; raise it (ulimit -n)"}},
      {{"--devices", "1010", "--control", "127.0.0.1:0"},
       {"descriptors are short: a rack of 1010 devices", "one for the control interface"}},
      {{"--devices", "900", "--control", "127.0.0.1:0"}, {}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> options = row.options;
    options.insert(options.end(), {"--listen", "127.0.0.1:0", "--quiet"});
    ChildProgram sim("/bin/sh", underDescriptorLimit(LIMIT, SIMULATOR, options));
    SCOPED_TRACE(row.options.at(1));
    if (row.said.empty()) {
      EXPECT_TRUE(sim.waitForOutput("(900 devices)")) << sim.output();
      EXPECT_EQ(sim.stop(), 0) << sim.output();
      continue;
    }
    EXPECT_EQ(sim.waitForExit(), 1) << sim.output();
    const std::string output = sim.output();
    for (const std::string& words : row.said)
      EXPECT_NE(output.find(words), std::string::npos) << words << "\n" << output;
    EXPECT_EQ(output.find("ports"), std::string::npos) << output;
  }
}

// Past the old bound of 1024, one wave: 1,500 silent devices all hold their client at once, seen
// from the simulator's own client-in and client-out events.
TEST(Instrument, FifteenHundredTargetsAreServedAtOnce) {
  constexpr int DEVICES = 1500;
  // The simulator holds a listener and a client a device, the client a connection a device.
  if (hardDescriptorLimit() < 2 * DEVICES + 64)
    GTEST_SKIP() << "the hard limit of open files, " << hardDescriptorLimit() << ", is below "
                 << 2 * DEVICES + 64;
  SimRunner sim(
      {"--devices", std::to_string(DEVICES), "--silent", "--control", "127.0.0.1:0", "--quiet"});
  ControlClient control(sim.controlPort());
  ASSERT_EQ(control.request(R"({"request":"subscribe"})")["ok"], true);
  const std::string range =
      "127.0.0.1:" + std::to_string(sim.port()) + "-" + std::to_string(sim.lastPort());
  ChildProgram client(CLIENT, {"-H", range, "--parallel", std::to_string(DEVICES), "--timeout",
                               "60000", "--json", "read-all"});
  int connected = 0;
  int most = 0;
  while (most < DEVICES) {
    const auto event = control.nextEvent(std::chrono::seconds(20));
    if (!event) break;
    if ((*event)["event"] == "client-in") most = std::max(most, ++connected);
    if ((*event)["event"] == "client-out") --connected;
  }
  EXPECT_EQ(most, DEVICES);
  client.stop();
  EXPECT_EQ(client.output().find("open files"), std::string::npos) << client.output();
}

// Asked for more at once than its descriptors allow, the client says so once and still serves
// every target, the others waiting for a descriptor to come free.
TEST(Instrument, ParallelBeyondTheDescriptorLimitIsSaidAndEveryTargetServed) {
  constexpr int DEVICES = 100;
  SimRunner sim({"--devices", std::to_string(DEVICES), "--quiet"});
  const std::string range =
      "127.0.0.1:" + std::to_string(sim.port()) + "-" + std::to_string(sim.lastPort());
  ChildProgram client(
      "/bin/sh",
      underDescriptorLimit(64, CLIENT, {"-H", range, "--parallel", "1000", "--json", "read-all"}));
  EXPECT_EQ(client.waitForExit(std::chrono::seconds(30)), 0) << client.output();
  const std::string output = client.output();
  EXPECT_NE(output.find("corvane-dio: 100 targets at once need 116 open files, beyond the limit "
                        "of 64 (ulimit -n): about 48 run at once, the others as descriptors "
                        "come free\n"),
            std::string::npos)
      << output;
  // The note and a line a target, each of them answered.
  EXPECT_EQ(lineCount(output), static_cast<std::size_t>(DEVICES) + 1);
  int answered = 0;
  for (std::size_t at = output.find("\"outcome\":\"ok\""); at != std::string::npos;
       at = output.find("\"outcome\":\"ok\"", at + 1))
    ++answered;
  EXPECT_EQ(answered, DEVICES);
}

}  // namespace
