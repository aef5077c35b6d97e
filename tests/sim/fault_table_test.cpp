// The faults' one table seen from both ways in: each row is given once on the command line and
// once as a control request, and both must take or refuse the same value and give a device the
// same faults.

#include "sim/fault_table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "sim/options.h"
#include "sim/simulator.h"

namespace {

using nlohmann::json;

struct FaultValueRow {
  const char* name;
  std::string key;          // the control key; the option is "--" and the key with dashes
  std::string value;        // as typed on the command line and written in JSON; empty for a switch
  bool taken;               // by both
  std::string option = {};  // the command line's refusal
  std::string reason = {};  // the control interface's refusal
};

void PrintTo(const FaultValueRow& row, std::ostream* out) {
  *out << row.name;
}

std::string optionOf(std::string key) {
  for (char& c : key)
    if (c == '_') c = '-';
  return "--" + key;
}

class FaultValues : public ::testing::TestWithParam<FaultValueRow> {};

TEST_P(FaultValues, TheCommandLineAndTheControlInterfaceAgree) {
  const FaultValueRow& row = GetParam();
  std::vector<std::string> arguments = {optionOf(row.key)};
  if (!row.value.empty()) arguments.push_back(row.value);
  const sim::ParsedOptions parsed = sim::parseOptions(arguments);

  auto started = sim::Simulator::start({});
  ASSERT_TRUE(started.simulator) << started.error;
  const std::string given = row.value.empty() ? "true" : row.value;
  const json reply = json::parse(started.simulator->request(R"({"request":"fault","device":0,")" +
                                                            row.key + R"(":)" + given + "}"));

  if (!row.taken) {
    EXPECT_EQ(parsed.outcome, sim::ParsedOptions::Outcome::Error);
    EXPECT_EQ(parsed.error, row.option);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["reason"], row.reason);
    return;
  }
  ASSERT_EQ(parsed.outcome, sim::ParsedOptions::Outcome::Run) << parsed.error;
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["faults"][row.key], json::parse(given));
  // The device started with the option has the faults the request gave.
  EXPECT_EQ(sim::faultsJson(parsed.config.faults), reply["faults"]);
}

INSTANTIATE_TEST_SUITE_P(
    Taken, FaultValues,
    ::testing::Values(FaultValueRow{"Silent", "silent", "", true},
                      FaultValueRow{"BadLength", "bad_length", "", true},
                      FaultValueRow{"BadMode", "bad_mode", "", true},
                      FaultValueRow{"BadLevel", "bad_level", "", true},
                      FaultValueRow{"DelayLongest", "delay_ms", "3600000", true},
                      FaultValueRow{"DelayZero", "delay_ms", "0", true},
                      FaultValueRow{"CommandCodeZero", "fail_command", "0", true},
                      FaultValueRow{"CommandCodeHighest", "fail_command", "255", true},
                      FaultValueRow{"SplitWithoutAGap", "split_ms", "0", true},
                      FaultValueRow{"SplitLongest", "split_ms", "3600000", true},
                      FaultValueRow{"CloseAfterOne", "close_after", "1", true},
                      FaultValueRow{"CloseAfterMost", "close_after", "1000000000", true}),
    [](const auto& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Refused, FaultValues,
    ::testing::Values(
        FaultValueRow{"DelayTooLong", "delay_ms", "3600001", false,
                      "--delay-ms wants milliseconds from 0 to 3600000, not \"3600001\".",
                      "delay_ms wants 0 to 3600000, not 3600001"},
        FaultValueRow{"DelayNegative", "delay_ms", "-1", false,
                      "--delay-ms wants milliseconds from 0 to 3600000, not \"-1\".",
                      "delay_ms wants 0 to 3600000, not -1"},
        FaultValueRow{"CommandCodeTooBig", "fail_command", "256", false,
                      "--fail-command wants a command code from 0 to 255, not \"256\".",
                      "fail_command wants 0 to 255, not 256"},
        FaultValueRow{"CommandCodeNegative", "fail_command", "-1", false,
                      "--fail-command wants a command code from 0 to 255, not \"-1\".",
                      "fail_command wants 0 to 255, not -1"},
        FaultValueRow{"SplitTooLong", "split_ms", "3600001", false,
                      "--split-ms wants milliseconds from 0 to 3600000, not \"3600001\".",
                      "split_ms wants 0 to 3600000, not 3600001"},
        // The command line once took up to 2147483647 here, the control interface 10^9.
        FaultValueRow{"CloseAfterTooMany", "close_after", "1000000001", false,
                      "--close-after wants a number of replies from 1 to 1000000000, not "
                      "\"1000000001\".",
                      "close_after wants 0 to 1000000000, not 1000000001"},
        FaultValueRow{"CloseAfterNegative", "close_after", "-1", false,
                      "--close-after wants a number of replies from 1 to 1000000000, not \"-1\".",
                      "close_after wants 0 to 1000000000, not -1"}),
    [](const auto& row) { return std::string(row.param.name); });

// Off is no option on the command line; over the control interface a count of 0 or null is off,
// and an optional fault's null.
TEST(FaultValues, OffOverTheControlInterface) {
  auto started = sim::Simulator::start({});
  ASSERT_TRUE(started.simulator) << started.error;
  sim::Simulator& simulator = *started.simulator;
  ASSERT_EQ(simulator.fault(0, sim::FaultChanges()
                                   .set("fail_command", 3)
                                   .set("split_ms", 5)
                                   .set("close_after", 2))["ok"],
            true);
  for (const char* off :
       {R"("close_after":0)", R"("close_after":null,"fail_command":null)", R"("split_ms":null)"}) {
    const json reply = json::parse(
        simulator.request(std::string(R"({"request":"fault","device":0,)") + off + "}"));
    ASSERT_EQ(reply["ok"], true) << off;
  }
  EXPECT_EQ(simulator.get(0)["devices"][0]["faults"], sim::faultsJson(sim::Faults{}));
  EXPECT_EQ(sim::parseOptions({"--close-after", "0"}).outcome, sim::ParsedOptions::Outcome::Error);
}

// In process a change names its faults by their control keys: a key that names none is refused,
// and the request changes nothing.
TEST(FaultValues, AChangeInProcessNamesEachFaultByItsKey) {
  auto started = sim::Simulator::start({});
  ASSERT_TRUE(started.simulator) << started.error;
  sim::Simulator& simulator = *started.simulator;
  const json refused =
      simulator.fault(0, sim::FaultChanges().set("delay_ms", 5).set("slient", true));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["reason"],
            "no fault is called \"slient\": silent, delay_ms, fail_command, split_ms, "
            "close_after, bad_length, bad_mode or bad_level");
  EXPECT_EQ(simulator.get(0)["devices"][0]["faults"]["delay_ms"], 0);
  EXPECT_EQ(simulator.fault(0, sim::FaultChanges().set("delay_ms", 5))["faults"]["delay_ms"], 5);
}

// A configuration made in process is held to the same ranges.
TEST(FaultValues, AConfigurationInProcessIsCheckedByTheTable) {
  sim::SimulatorConfig config;
  config.faults.closeAfterReplies = 1'000'000'001;
  auto refused = sim::Simulator::start(config);
  EXPECT_EQ(refused.failure, sim::StartResult::Failure::BadConfig);
  EXPECT_EQ(refused.error, "close_after wants 0 to 1000000000, not 1000000001");
  config.faults = {};
  config.faults.splitGapMs = -1;
  refused = sim::Simulator::start(config);
  EXPECT_EQ(refused.error, "split_ms wants 0 to 3600000, not -1");
}

// Every fault of the table is an option in --help, with its value's range.
TEST(FaultValues, HelpAndRefusalsNameEveryFault) {
  const std::string help = sim::helpText();
  for (const sim::FaultRow& row : sim::faultTable()) {
    std::string head = "  " + std::string(row.option);
    if (!row.valueName.empty()) head += " <" + std::string(row.valueName) + ">";
    EXPECT_NE(help.find(head + " "), std::string::npos) << head;
  }
  EXPECT_NE(help.find("N: 1-1000000000."), std::string::npos);
}

}  // namespace
