// wait, pulse and --ordered, the real program against the real simulator: a toggle that brings
// the level, devices that never do, fail or stay silent, several targets, Ctrl-C; the level as
// the simulator saw it, timed by its own events.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli/program_process.h"
#include "cli/row_device.h"
#include "fixtures/refusing_port.h"
#include "fixtures/sim_runner.h"
#include "sim/sim_client.h"

namespace {

using clitest::Ended;
using clitest::Program;
using clitest::runProgram;
using fixtures::RefusingPort;
using fixtures::SimRunner;
using Json = nlohmann::json;
using Lines = std::vector<std::string>;

const std::string READ_ALL_REQUEST = "request: 04 00 01 00";

using clitest::targetOf;

std::vector<Json> jsonLines(const Ended& run) {
  std::vector<Json> objects;
  for (const std::string& line : run.outLines()) {
    objects.push_back(Json::parse(line, nullptr, false));
    EXPECT_TRUE(objects.back().is_object()) << line;
  }
  return objects;
}

std::string readChannel(const std::string& target, int channel) {
  const Ended run = runProgram({"-H", target, "read", std::to_string(channel)});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out;
}

// The simulator's level events of one channel, as its control interface reports them.
struct LevelEvent {
  std::string level;
  std::int64_t monotonicNs = 0;
};

std::vector<LevelEvent> levelEvents(simtest::ControlClient& control, int channel,
                                    std::size_t want) {
  std::vector<LevelEvent> events;
  while (events.size() < want) {
    const std::optional<Json> event = control.nextEvent();
    if (!event) break;
    if (event->value("event", "") == "level" && event->value("channel", -1) == channel)
      events.push_back({event->value("level", ""), event->value("monotonic_ns", std::int64_t{0})});
  }
  return events;
}

// The simulator with one channel made an output at low, its level events subscribed to.
class SubscribedOutput {
 public:
  explicit SubscribedOutput(int channel)
      : sim_({"--quiet", "--control", "127.0.0.1:0"}),
        target_(targetOf(sim_)),
        control_(sim_.controlPort()) {
    ready_ =
        runProgram({"-H", target_, "write", std::to_string(channel), "out", "low"}).exitCode == 0 &&
        control_.request(R"({"request":"subscribe","device":0})").value("ok", false);
  }

  bool ready() const { return ready_; }
  const std::string& target() const { return target_; }
  simtest::ControlClient& control() { return control_; }

 private:
  SimRunner sim_;
  std::string target_;
  simtest::ControlClient control_;
  bool ready_ = false;
};

// --- wait ---------------------------------------------------------------------------------------

TEST(Wait, EndsWhenAToggleBringsTheLevel) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    SimRunner sim({"--control", "127.0.0.1:0"});
    simtest::ControlClient control(sim.controlPort());
    std::vector<std::string> arguments{"-H",   targetOf(sim), "--interval", "20",
                                       "wait", "3",           "high"};
    if (json) arguments.push_back("--json");
    Program wait(arguments);
    // Its first reading finds ch3 low: only then does the toggle begin.
    ASSERT_TRUE(sim.waitForOutput(READ_ALL_REQUEST)) << sim.output();
    ASSERT_EQ(control
                  .request(R"({"request":"toggle","device":0,"channel":3,"period_ms":100,)"
                           R"("count":1})")
                  .value("ok", false),
              true);
    const Ended ended = wait.finish();

    EXPECT_EQ(ended.exitCode, 0) << ended.err;
    EXPECT_EQ(ended.err, "");
    if (!json) {
      EXPECT_TRUE(std::regex_match(ended.out, std::regex("ch3 input high after \\d+ ms\n")))
          << ended.out;
      continue;
    }
    const std::vector<Json> objects = jsonLines(ended);
    ASSERT_EQ(objects.size(), 1u) << ended.out;
    const Json& object = objects.front();
    EXPECT_EQ(object.value("command", ""), "wait");
    EXPECT_EQ(object.value("channel", -1), 3);
    EXPECT_EQ(object.value("class", -1), 0);
    EXPECT_EQ(object["values"], Json::parse(R"([{"channel":3,"mode":"input","level":"high"}])"));
    EXPECT_TRUE(
        std::regex_match(object.value("time", ""),
                         std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")))
        << object.dump();
    EXPECT_TRUE(object["elapsed_us"].is_number()) << object.dump();
  }
}

TEST(Wait, ReportsEachTargetThatDidNotGetThereWithWhatItLastReadOrItsLastFailure) {
  SimRunner good({"--quiet", "--devices", "2"});
  ASSERT_EQ(runProgram({"-H", targetOf(good, 0), "write", "3", "out", "high"}).exitCode, 0);
  SimRunner silent({"--quiet", "--silent"});
  const RefusingPort refusing;
  const std::string refused = refusing.target();
  // Listed in an order the results do not come in: the reached one is last, and said first.
  const std::vector<std::string> targets{targetOf(silent), refused, targetOf(good, 1),
                                         targetOf(good, 0)};
  std::vector<std::string> arguments{"--timeout", "200", "--within", "1000", "--interval", "20"};
  for (const std::string& target : targets) arguments.insert(arguments.end(), {"-H", target});

  std::vector<std::string> text = arguments;
  text.insert(text.end(), {"wait", "3", "1"});
  const Ended plain = runProgram(text);
  EXPECT_EQ(plain.exitCode, 6);
  ASSERT_EQ(plain.outLines().size(), 1u) << plain.out;
  EXPECT_TRUE(std::regex_match(plain.outLines().front(),
                               std::regex(targetOf(good, 0) + " ch3 output high after \\d+ ms")))
      << plain.out;
  EXPECT_EQ(
      plain.errLines(),
      (Lines{targetOf(silent) +
                 " wait ch3: not high within 1000 ms (last reading: no reply to the read "
                 "within 200 ms)",
             refused + " wait ch3: not high within 1000 ms (last reading: could not connect: "
                       "Connection refused)",
             targetOf(good, 1) + " wait ch3: not high within 1000 ms (last read: ch3 input low)"}));

  std::vector<std::string> ordered = arguments;
  ordered.insert(ordered.end(), {"--json", "--ordered", "wait", "3", "high"});
  const Ended json = runProgram(ordered);
  EXPECT_EQ(json.exitCode, 6);
  const std::vector<Json> objects = jsonLines(json);
  ASSERT_EQ(objects.size(), targets.size()) << json.out;
  const std::vector<int> classes{6, 6, 6, 0};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(objects[i].value("target", ""), targets[i]);
    EXPECT_EQ(objects[i].value("class", -1), classes[i]) << objects[i].dump();
    EXPECT_EQ(objects[i].contains("time"), classes[i] == 0) << objects[i].dump();
  }
}

TEST(Wait, AReadingThatNeverEndsIsNoReading) {
  SimRunner silent({"--quiet", "--silent"});
  const Ended run = runProgram({"-H", targetOf(silent), "--within", "300", "wait", "0", "low"});
  EXPECT_EQ(run.exitCode, 6);
  EXPECT_EQ(run.errLines(),
            Lines{targetOf(silent) + " wait ch0: not low within 300 ms (no reading ended)"});
}

TEST(Wait, CtrlCEndsItWithTheSignalsStatusAndPrintsWhatCame) {
  SimRunner fleet({"--quiet", "--devices", "2"});
  const std::string stuck = targetOf(fleet, 0);
  const std::string there = targetOf(fleet, 1);
  ASSERT_EQ(runProgram({"-H", there, "write", "5", "out", "high"}).exitCode, 0);
  for (const bool ordered : {false, true}) {
    SCOPED_TRACE(ordered ? "--ordered" : "as they come");
    // With --ordered the second target's result waits behind the first's, which never comes:
    // the stop prints it all the same.
    std::vector<std::string> arguments{"-v", "-H", stuck, "-H", there, "--interval", "200"};
    if (ordered) arguments.push_back("--ordered");
    arguments.insert(arguments.end(), {"wait", "5", "high"});
    Program wait(arguments);
    if (ordered) {
      // The stuck target's second reading: the other's first has long been in.
      const std::regex secondReading(stuck + R"( > 04 00 01 00\n(.|\n)*)" + stuck +
                                     R"( > 04 00 01 00\n)");
      ASSERT_TRUE(wait.waitForErr([&](const std::string& err) {
        return std::regex_search(err, secondReading);
      })) << wait.err();
    } else {
      ASSERT_TRUE(wait.waitForOut([](const std::string& out) { return out.ends_with("\n"); }));
    }
    wait.signal(SIGINT);
    const Ended ended = wait.finish(std::chrono::seconds(10));
    EXPECT_TRUE(ended.inTime);
    EXPECT_EQ(ended.exitCode, 128 + SIGINT);
    EXPECT_TRUE(std::regex_match(ended.out, std::regex(there + " ch5 output high after \\d+ ms\n")))
        << ended.out;
  }
}

// --- pulse --------------------------------------------------------------------------------------

TEST(Pulse, HoldsTheLevelAtLeastMsAsTheDeviceSeesItThenPutsBackTheOldOne) {
  SubscribedOutput device(3);
  ASSERT_TRUE(device.ready());
  const std::string& target = device.target();

  const Ended text = runProgram({"-H", target, "pulse", "3", "high", "100"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.err, "");
  std::smatch held;
  ASSERT_TRUE(std::regex_match(
      text.out, held,
      std::regex(R"(ch3 output high for 100 ms \(held (\d+\.\d) ms\), back to low\n)")))
      << text.out;
  EXPECT_GE(std::stod(held[1]), 100.0);
  const std::vector<LevelEvent> events = levelEvents(device.control(), 3, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, "high");
  EXPECT_EQ(events[1].level, "low");
  EXPECT_GE(events[1].monotonicNs - events[0].monotonicNs, 100'000'000);
  EXPECT_EQ(readChannel(target, 3), "ch3 output low\n");

  // Low on an output that is high: back to high.
  ASSERT_EQ(runProgram({"-H", target, "write", "3", "out", "high"}).exitCode, 0);
  const Ended json = runProgram({"-H", target, "--json", "pulse", "3", "0", "50"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  const std::vector<Json> objects = jsonLines(json);
  ASSERT_EQ(objects.size(), 1u);
  const Json& object = objects.front();
  EXPECT_EQ(object.value("command", ""), "pulse");
  EXPECT_EQ(object.value("class", -1), 0);
  EXPECT_EQ(object.value("restored", ""), "high");
  EXPECT_GE(object.value("held_us", 0), 50'000);
  EXPECT_EQ(object["values"], Json::parse(R"([{"channel":3,"mode":"output","level":"low"}])"));
  EXPECT_EQ(readChannel(target, 3), "ch3 output high\n");
}

struct PulseFailureRow {
  std::string name;
  std::vector<std::string> sim;  // as RowDevice takes it
  int exitCode;
  std::string err;          // {t} for the target
  std::string after;        // what ch3 reads after it ("" when there is no device to read)
  bool outputFirst = true;  // ch3 made an output at low before the pulse
};

void PrintTo(const PulseFailureRow& row, std::ostream* os) {
  *os << row.name;
}

std::vector<PulseFailureRow> pulseFailureRows() {
  const std::string closed =
      "connection closed while waiting for the reply to the level (the device closed the "
      "connection)";
  return {
      {"AnInputIsLeftAlone",
       {"--quiet"},
       2,
       "{t} pulse ch3: ch3 is an input; pulse drives an output only, nothing was written",
       "ch3 input low\n",
       false},
      {"ARefusedLevelChangedNothing",
       {"--quiet", "--fail-command", "3"},
       4,
       "{t} pulse ch3: device refused the level (status 0; reply 03 00 00)",
       "ch3 output low\n"},
      {"ASilentDeviceIsNotWrittenTo",
       {"--quiet", "--silent"},
       6,
       "{t} pulse ch3: no reply to the read within 200 ms",
       "",
       false},
      // The device ends the connection when the level comes, before it answers: the level may
      // have been set, so it is put back on a new connection.
      {"ALevelWithoutAReplyIsPutBack",
       {"closing", "3"},
       6,
       "{t} pulse ch3: " + closed + "; back to low",
       "ch3 output low\n"},
      {"NoDevice", {"none"}, 3, "{t} pulse ch3: could not connect: Connection refused", "", false},
  };
}

class PulseFailures : public ::testing::TestWithParam<PulseFailureRow> {};

TEST_P(PulseFailures, SayWhatWasLeftAndExitByTheirClass) {
  const PulseFailureRow& row = GetParam();
  const clitest::RowDevice device(row.sim);
  const std::string& target = device.target();
  // On a device that refuses levels only the mode takes: its level stays low.
  if (row.outputFirst) runProgram({"-H", target, "write", "3", "out", "low"});

  const Ended run = runProgram({"-H", target, "--timeout", "200", "pulse", "3", "high", "50"});
  EXPECT_EQ(run.exitCode, row.exitCode);
  EXPECT_EQ(run.out, "");
  std::string err = row.err;
  err.replace(err.find("{t}"), 3, target);
  EXPECT_EQ(run.errLines(), Lines{err});
  if (!row.after.empty()) {
    EXPECT_EQ(readChannel(target, 3), row.after);
  }
}

INSTANTIATE_TEST_SUITE_P(Program, PulseFailures, ::testing::ValuesIn(pulseFailureRows()),
                         [](const auto& rowInfo) { return rowInfo.param.name; });

TEST(Pulse, EveryTargetIsPulsedAndPutBackReportedInTheirOrder) {
  constexpr int DEVICES = 6;
  SimRunner fleet({"--quiet", "--devices", std::to_string(DEVICES)});
  std::vector<std::string> arguments{"--ordered", "--json", "--parallel", "3"};
  // Listed last device first: the order asked for is not the order they come in.
  for (int device = DEVICES - 1; device >= 0; --device) {
    ASSERT_EQ(runProgram({"-H", targetOf(fleet, device), "write", "2", "out", "high"}).exitCode, 0);
    arguments.insert(arguments.end(), {"-H", targetOf(fleet, device)});
  }
  arguments.insert(arguments.end(), {"pulse", "2", "low", "100"});
  const Ended run = runProgram(arguments);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::vector<Json> objects = jsonLines(run);
  ASSERT_EQ(objects.size(), static_cast<std::size_t>(DEVICES)) << run.out;
  for (int device = DEVICES - 1, line = 0; device >= 0; --device, ++line) {
    EXPECT_EQ(objects[line].value("target", ""), targetOf(fleet, device));
    EXPECT_EQ(objects[line].value("restored", ""), "high") << objects[line].dump();
    EXPECT_EQ(readChannel(targetOf(fleet, device), 2), "ch2 output high\n");
  }
}

TEST(Pulse, CtrlCDuringTheHoldPutsTheLevelBackAndSaysSo) {
  SubscribedOutput device(6);
  ASSERT_TRUE(device.ready());
  const std::string& target = device.target();

  Program pulse({"-v", "-H", target, "pulse", "6", "high", "60000"});
  const std::vector<LevelEvent> raised = levelEvents(device.control(), 6, 1);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised.front().level, "high");
  // The level's acknowledgement is in: the hold has begun.
  ASSERT_TRUE(pulse.waitForErr([](const std::string& err) {
    return err.find(" < 03 01 00\n") != std::string::npos;
  })) << pulse.err();
  pulse.signal(SIGINT);
  const Ended ended = pulse.finish(std::chrono::seconds(10));
  EXPECT_TRUE(ended.inTime);
  EXPECT_EQ(ended.exitCode, 128 + SIGINT);
  EXPECT_EQ(ended.out, "");
  // Behind the trace's lines, the one result.
  const Lines err = ended.errLines();
  const std::regex cutShort(target +
                            " pulse ch6: ch6 output high cut short after \\d+\\.\\d ms by a stop "
                            "request; back to low");
  EXPECT_EQ(
      std::count_if(err.begin(), err.end(),
                    [&](const std::string& line) { return std::regex_match(line, cutShort); }),
      1)
      << ended.err;
  EXPECT_EQ(readChannel(target, 6), "ch6 output low\n");
}

// --- --ordered -----------------------------------------------------------------------------------

TEST(Ordered, ResultsComeInTheTargetsOrderNotAsTheyEnd) {
  SimRunner slow({"--quiet", "--delay-ms", "300"});
  SimRunner prompt({"--quiet", "--devices", "2"});
  const std::vector<std::string> targets{targetOf(slow), targetOf(prompt, 0), targetOf(prompt, 1)};
  std::vector<std::string> arguments;
  for (const std::string& target : targets) arguments.insert(arguments.end(), {"-H", target});
  arguments.insert(arguments.end(), {"read", "0,5"});
  const auto first = [](const Ended& run, std::size_t line) {
    return run.outLines().at(line).substr(0, run.outLines().at(line).find(' '));
  };

  // As they come, the slow one's last; in order, every channel's results in the targets' order.
  const Ended asTheyCome = runProgram(arguments);
  ASSERT_EQ(asTheyCome.outLines().size(), 6u) << asTheyCome.out;
  EXPECT_EQ(first(asTheyCome, 2), targets[0]);

  arguments.push_back("--ordered");
  const Ended ordered = runProgram(arguments);
  EXPECT_EQ(ordered.exitCode, 0);
  Lines expected;
  for (const char* channel : {"0", "5"}) {
    for (const std::string& target : targets)
      expected.push_back(target + " ch" + channel + " input low");
  }
  EXPECT_EQ(ordered.outLines(), expected);
}

}  // namespace
