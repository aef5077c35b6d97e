// The control interface's requests: lines read into requests (every malformed form refused with
// its reason), and requests carried out by a simulator in process, each with its reply.

#include "sim/control.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "sim/simulator.h"

namespace {

using nlohmann::json;

struct LineRow {
  const char* name;
  std::string line;
  std::string request;     // the request read; empty when refused
  std::string error = {};  // the reason it was refused
};

// `inner` inside `depth` arrays: "[[1]]" for nested(2, "1").
std::string nested(int depth, const std::string& inner = "") {
  const auto count = static_cast<std::size_t>(depth);
  return std::string(count, '[') + inner + std::string(count, ']');
}

const std::string TOO_DEEP = "a request nests arrays and objects at most 32 deep";

void PrintTo(const LineRow& row, std::ostream* out) {
  *out << row.name;
}

class ControlLines : public ::testing::TestWithParam<LineRow> {};

TEST_P(ControlLines, ReadOrRefusedWithAReason) {
  const sim::ParsedControlLine parsed = sim::parseControlLine(GetParam().line);
  EXPECT_EQ(parsed.error, GetParam().error);
  ASSERT_EQ(parsed.request.has_value(), !GetParam().request.empty());
  if (parsed.request) {
    EXPECT_EQ(sim::requestName(*parsed.request), GetParam().request);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Good, ControlLines,
    ::testing::Values(
        LineRow{"SetByName", R"({"request":"set","device":1,"channel":3,"level":"HIGH"})", "set"},
        LineRow{"SetByNumberWithoutDevice", R"({"request":"set","channel":0,"level":0})", "set"},
        LineRow{"GetAll", R"({"request":"get"})", "get"},
        LineRow{"FaultClearsOne", R"({"request":"fault","device":0,"fail_command":null})", "fault"},
        LineRow{"FaultEveryField",
                R"({"request":"fault","device":0,"clear":true,"silent":true,"delay_ms":5,)"
                R"("fail_command":3,"split_ms":null,"close_after":2,"bad_length":false,)"
                R"("bad_mode":true,"bad_level":true})",
                "fault"},
        LineRow{"Wire", R"({"request":"wire","from":"0:0","to":"3:7"})", "wire"},
        LineRow{"Unwire", R"({"request":"unwire","to":"3:7"})", "unwire"},
        LineRow{"ToggleCounted",
                R"({"request":"toggle","device":2,"channel":1,"period_ms":5,"count":3})", "toggle"},
        LineRow{"ToggleStop", R"({"request":"toggle","device":2,"channel":1,"stop":true})",
                "toggle"},
        LineRow{"Drop", R"({"request":"drop","device":2})", "drop"},
        LineRow{"SubscribeWithAnId", R"({"request":"subscribe","id":"a1"})", "subscribe"},
        LineRow{"Unsubscribe", R"(  {"request":"unsubscribe"}  )", "unsubscribe"},
        // The request object and 31 arrays in its id: as deep as a line may go.
        LineRow{"IdNestedToTheLimit", R"({"request":"get","id":)" + nested(31) + "}", "get"},
        LineRow{"SameKeyInTwoObjects", R"({"request":"get","id":{"device":1},"device":0})", "get"}),
    [](const auto& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Malformed, ControlLines,
    ::testing::Values(
        LineRow{"NotJson", "set 0 3 high", "",
                "not JSON: parse error at line 1, column 1: syntax error while parsing value - "
                "invalid literal; last read: 's'"},
        LineRow{"CutShort", R"({"request":"set")", "",
                "not JSON: parse error at line 1, column 17: syntax error while parsing object - "
                "unexpected end of input; expected '}'"},
        LineRow{"Empty", "", "", "a request is a JSON object, not a blank line"},
        LineRow{"Blank", " \t\r", "", "a request is a JSON object, not a blank line"},
        LineRow{"DuplicateField",
                R"({"request":"set","device":0,"channel":1,"level":1,"device":5})", "",
                R"(field "device" given twice)"},
        LineRow{"DuplicateRequest", R"({"request":"get","request":"drop"})", "",
                R"(field "request" given twice)"},
        LineRow{"DuplicateKeyInTheId", R"({"request":"get","id":{"a":1,"a":2}})", "",
                R"(field "a" given twice)"},
        LineRow{"IdOneBeyondTheLimit", R"({"request":"get","id":)" + nested(32) + "}", "",
                TOO_DEEP},
        LineRow{"DeepLine", nested(2000), "", TOO_DEEP},
        LineRow{"DeepLineCutShort", std::string(4000, '['), "", TOO_DEEP},
        LineRow{"DeepId", R"({"request":"get","id":)" + nested(2000) + "}", "", TOO_DEEP},
        LineRow{"DeepField",
                R"({"request":"set","channel":)" + nested(2000, "1") + R"(,"level":1})", "",
                TOO_DEEP},
        LineRow{"DeepObjects",
                [] {
                  std::string line = R"({"request":"get")";
                  for (int level = 0; level < 1000; ++level) line += R"(,"x":{"y":0)";
                  return line + std::string(1001, '}');
                }(),
                "", TOO_DEEP},
        LineRow{"NotAnObject", R"(["set",0,3])", "",
                R"(a request is a JSON object, not ["set",0,3])"},
        LineRow{"NoRequest", R"({"device":0})", "",
                R"(a request names what it asks for: {"request":"set"} (set, release, get, fault, )"
                "wire, unwire, toggle, drop, subscribe, unsubscribe)"},
        LineRow{"RequestNotAString", R"({"request":7})", "",
                R"(a request names what it asks for: {"request":"set"} (set, release, get, fault, )"
                "wire, unwire, toggle, drop, subscribe, unsubscribe)"},
        LineRow{"UnknownRequest", R"({"request":"reboot"})", "",
                R"(unknown request "reboot" (set, release, get, fault, wire, unwire, toggle, )"
                "drop, subscribe, unsubscribe)"},
        LineRow{"MisspeltField", R"({"request":"set","device":0,"chanel":3,"level":1})", "",
                "set wants channel"},
        LineRow{"UnknownField", R"({"request":"get","devices":0})", "",
                R"(unknown field "devices" for get)"},
        LineRow{"ChannelAsText", R"({"request":"set","channel":"3","level":1})", "",
                R"(channel wants a whole number, not "3")"},
        LineRow{"DeviceNotWhole", R"({"request":"get","device":1.5})", "",
                "device wants a whole number, not 1.5"},
        LineRow{"NumberBeyondAnyRange", R"({"request":"get","device":18446744073709551615})", "",
                "device wants a whole number, not 18446744073709551615"},
        LineRow{"LevelWord", R"({"request":"set","channel":3,"level":"medium"})", "",
                R"(level wants 0, 1, "low" or "high", not "medium")"},
        LineRow{"LevelMissing", R"({"request":"set","channel":3})", "", "set wants level"},
        LineRow{"SilentAsNumber", R"({"request":"fault","silent":1})", "",
                "silent wants true or false, not 1"},
        LineRow{"FaultOfNothing", R"({"request":"fault","device":0})", "",
                "fault wants a fault to set or clear: clear, silent, delay_ms, fail_command, "
                "split_ms, close_after, bad_length, bad_mode or bad_level"},
        LineRow{"WireWithoutChannel", R"({"request":"wire","from":"0","to":"0:1"})", "",
                R"(from wants "K:CH", a device and a channel, not "0")"},
        LineRow{"WireWithObject", R"({"request":"wire","from":{"device":0},"to":"0:1"})", "",
                R"(from wants "K:CH", a device and a channel, not {"device":0})"},
        LineRow{"WireNegative", R"({"request":"wire","from":"-1:0","to":"0:1"})", "",
                R"(from wants "K:CH", a device and a channel, not "-1:0")"},
        LineRow{"ToggleWithoutPeriod", R"({"request":"toggle","channel":1})", "",
                "toggle wants period_ms"},
        LineRow{
            "LongValueQuotedShort",
            R"({"request":"set","channel":"0123456789012345678901234567890123456789xyz","level":1})",
            "",
            R"(channel wants a whole number, not "012345678901234567890123456789012345678...)"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ControlLines, TheIdComesWithTheRequestAndWithARefusal) {
  EXPECT_EQ(sim::parseControlLine(R"({"request":"get","id":[1,"x"]})").id,
            json::parse(R"([1,"x"])"));
  const auto refused = sim::parseControlLine(R"({"request":"set","id":42})");
  EXPECT_FALSE(refused.request);
  EXPECT_EQ(refused.id, 42);
  EXPECT_EQ(refused.name, "set");
}

// Requests carried out by a simulator of two devices, each row on a fresh one.
struct RequestRow {
  const char* name;
  std::string line;
  std::string reply;
};

void PrintTo(const RequestRow& row, std::ostream* out) {
  *out << row.name;
}

class ControlRequests : public ::testing::TestWithParam<RequestRow> {};

TEST_P(ControlRequests, ReplyAsDocumented) {
  sim::SimulatorConfig config;
  config.devices = 2;
  auto started = sim::Simulator::start(config);
  ASSERT_TRUE(started.simulator) << started.error;
  EXPECT_EQ(json::parse(started.simulator->request(GetParam().line)),
            json::parse(GetParam().reply));
}

INSTANTIATE_TEST_SUITE_P(
    Good, ControlRequests,
    ::testing::Values(
        RequestRow{"Set", R"({"request":"set","device":1,"channel":3,"level":"high","id":9})",
                   R"({"ok":true,"request":"set","device":1,"channel":3,"level":"high","id":9})"},
        RequestRow{"Fault", R"({"request":"fault","device":1,"delay_ms":20,"fail_command":3})",
                   R"({"ok":true,"request":"fault","device":1,"faults":{"silent":false,)"
                   R"("delay_ms":20,"fail_command":3,"split_ms":null,"close_after":0,)"
                   R"("bad_length":false,"bad_mode":false,"bad_level":false}})"},
        RequestRow{"Wire", R"({"request":"wire","from":"0:0","to":"1:7"})",
                   R"({"ok":true,"request":"wire","from":"0:0","to":"1:7","level":"low"})"},
        RequestRow{"Toggle", R"({"request":"toggle","device":0,"channel":2,"period_ms":60000})",
                   R"({"ok":true,"request":"toggle","device":0,"channel":2,"period_ms":60000,)"
                   R"("count":null,"level":"low"})"},
        RequestRow{"Release", R"({"request":"release","device":1,"channel":4,"id":2})",
                   R"({"ok":true,"request":"release","device":1,"channel":4,"id":2})"},
        RequestRow{"DropNoClients", R"({"request":"drop","device":1})",
                   R"({"ok":true,"request":"drop","device":1,"clients":0})"}),
    [](const auto& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Refused, ControlRequests,
    ::testing::Values(
        RequestRow{"NotJson", "{",
                   R"({"ok":false,"reason":"not JSON: parse error at line 1, )"
                   R"(column 2: syntax error while parsing object key - )"
                   R"(unexpected end of input; expected string literal"})"},
        RequestRow{"Blank", "   ",
                   R"({"ok":false,"reason":"a request is a JSON object, not a blank line"})"},
        RequestRow{"DuplicateDevice",
                   R"({"request":"set","device":0,"channel":3,"level":1,"device":1,"id":7})",
                   R"({"ok":false,"reason":"field \"device\" given twice"})"},
        RequestRow{"DeepId", R"({"request":"get","device":0,"id":)" + nested(2000) + "}",
                   R"({"ok":false,"reason":")" + TOO_DEEP + R"("})"},
        RequestRow{
            "DeviceOutOfRange", R"({"request":"set","device":2,"channel":3,"level":1})",
            R"({"ok":false,"request":"set","reason":"no device 2: the devices are 0 to 1"})"},
        RequestRow{"DeviceLeftOutOfARack", R"({"request":"drop"})",
                   R"({"ok":false,"request":"drop",)"
                   R"("reason":"device wants a number: the devices are 0 to 1"})"},
        RequestRow{
            "ChannelOutOfRange", R"({"request":"set","device":0,"channel":8,"level":1})",
            R"({"ok":false,"request":"set","reason":"no channel 8: the channels are 0 to 7"})"},
        RequestRow{"LevelTwo", R"({"request":"set","device":0,"channel":1,"level":2,"id":"x"})",
                   R"({"ok":false,"request":"set","id":"x",)"
                   R"("reason":"level wants 0, 1, \"low\" or \"high\", not 2"})"},
        RequestRow{
            "GetNoDevice", R"({"request":"get","device":-1})",
            R"({"ok":false,"request":"get","reason":"no device -1: the devices are 0 to 1"})"},
        RequestRow{"DelayTooLong", R"({"request":"fault","device":0,"delay_ms":3600001})",
                   R"({"ok":false,"request":"fault",)"
                   R"("reason":"delay_ms wants 0 to 3600000, not 3600001"})"},
        RequestRow{
            "CommandCodeTooBig", R"({"request":"fault","device":0,"fail_command":256})",
            R"({"ok":false,"request":"fault","reason":"fail_command wants 0 to 255, not 256"})"},
        RequestRow{"UnwireNothing", R"({"request":"unwire","to":"1:1"})",
                   R"({"ok":false,"request":"unwire","reason":"1:1 is not wired"})"},
        RequestRow{"TogglePeriodZero",
                   R"({"request":"toggle","device":0,"channel":2,"period_ms":0})",
                   R"({"ok":false,"request":"toggle",)"
                   R"("reason":"period_ms wants 1 to 3600000, not 0"})"},
        RequestRow{"ReleaseWithoutChannel", R"({"request":"release","device":0})",
                   R"({"ok":false,"request":"release","reason":"release wants channel"})"},
        RequestRow{"StopWhatIsNotToggling",
                   R"({"request":"toggle","device":0,"channel":2,"stop":true})",
                   R"({"ok":false,"request":"toggle","reason":"0:2 is not toggling"})"},
        RequestRow{"SubscribeInProcess", R"({"request":"subscribe"})",
                   R"({"ok":false,"request":"subscribe",)"
                   R"("reason":"subscribe is a control connection's own request"})"}),
    [](const auto& row) { return std::string(row.param.name); });

// A faulty request changes nothing: every value is checked before any is set.
TEST(ControlRequests, ARefusedFaultLeavesTheFaultsAsTheyWere) {
  sim::SimulatorConfig config;
  auto started = sim::Simulator::start(config);
  ASSERT_TRUE(started.simulator) << started.error;
  sim::Simulator& simulator = *started.simulator;
  ASSERT_TRUE(simulator.fault(0, sim::FaultChanges().set("silent", true))["ok"]);
  const json refused =
      json::parse(simulator.request(R"({"request":"fault","silent":false,"split_ms":-1})"));
  EXPECT_EQ(refused["reason"], "split_ms wants 0 to 3600000, not -1");
  EXPECT_EQ(simulator.get(0)["devices"][0]["faults"]["silent"], true);
}

TEST(ControlRequests, GetShowsWhatDrivesEachChannel) {
  sim::SimulatorConfig config;
  config.devices = 2;
  auto started = sim::Simulator::start(config);
  ASSERT_TRUE(started.simulator) << started.error;
  sim::Simulator& simulator = *started.simulator;
  ASSERT_TRUE(simulator.set(1, 0, 1)["ok"]);
  ASSERT_TRUE(simulator.wire({0, 4}, {1, 1})["ok"]);
  ASSERT_TRUE(simulator.toggle(1, 2, 60'000, 5)["ok"]);
  const json device = simulator.get(1)["devices"][0];
  EXPECT_EQ(device["device"], 1);
  EXPECT_EQ(device["port"], simulator.port(1));
  EXPECT_EQ(device["clients"], 0);
  EXPECT_EQ(device["channels"][0],
            json::parse(R"({"channel":0,"mode":"input","level":"high","drive":"set"})"));
  EXPECT_EQ(
      device["channels"][1],
      json::parse(R"({"channel":1,"mode":"input","level":"low","drive":"wire","from":"0:4"})"));
  EXPECT_EQ(device["channels"][2], json::parse(R"({"channel":2,"mode":"input","level":"low",)"
                                               R"("drive":"toggle","period_ms":60000,"left":5})"));
  EXPECT_EQ(device["channels"][3],
            json::parse(R"({"channel":3,"mode":"input","level":"low","drive":"none"})"));
  EXPECT_EQ(simulator.get()["devices"].size(), 2u);

  // A set on a toggling input ends the toggle; a wired input is only the wire's.
  ASSERT_TRUE(simulator.set(1, 2, 1)["ok"]);
  EXPECT_EQ(simulator.get(1)["devices"][0]["channels"][2]["drive"], "set");
  EXPECT_EQ(simulator.set(1, 1, 1)["reason"], "1:1 is wired from 0:4: unwire it first");
  EXPECT_EQ(simulator.toggle(1, 1, 10)["reason"], "1:1 is wired from 0:4: unwire it first");

  // Released, a set or a toggled input is held by nothing and reads what is written to it again;
  // a wired one is still the wire's.
  ASSERT_TRUE(simulator.toggle(1, 3, 60'000)["ok"]);
  for (const int channel : {0, 3}) {
    SCOPED_TRACE(channel);
    const json reply = json::parse(simulator.request(
        R"({"request":"release","device":1,"channel":)" + std::to_string(channel) + "}"));
    EXPECT_EQ(reply["ok"], true) << reply;
    const json released = simulator.get(1)["devices"][0]["channels"][channel];
    EXPECT_EQ(released["drive"], "none");
    EXPECT_EQ(released.contains("period_ms"), false);
  }
  EXPECT_EQ(
      json::parse(simulator.request(R"({"request":"release","device":1,"channel":1})"))["reason"],
      "1:1 is wired from 0:4: unwire it first");
}

}  // namespace
