// The simulator's command line as the program receives it: what good input becomes, and every
// rejection with its reason. How the program shows them (one line, where to look, exit code 2)
// is tested on the real program (sim_e2e_test.cpp).

#include "sim/options.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using sim::ParsedOptions;

ParsedOptions parse(const std::vector<std::string>& arguments) {
  return sim::parseOptions(arguments);
}

TEST(SimOptions, NothingGivenIsOneDeviceOnTheTestersAddress) {
  const ParsedOptions parsed = parse({});
  ASSERT_EQ(parsed.outcome, ParsedOptions::Outcome::Run) << parsed.error;
  const sim::SimulatorConfig& config = parsed.config;
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.port, 5001);
  EXPECT_EQ(config.devices, 1);
  EXPECT_EQ(config.maxClients, 256);
  EXPECT_EQ(config.idleTimeoutS, 0);
  EXPECT_EQ(config.faults, sim::Faults{});
  EXPECT_FALSE(config.controlHost);
  EXPECT_FALSE(config.quiet);
  EXPECT_EQ(config.timeStyle, sim::TimeStyle::Iso);
}

TEST(SimOptions, EveryOptionTakesItsValue) {
  const ParsedOptions parsed = parse({"--listen",       "[::1]:6000",
                                      "--devices",      "8",
                                      "--quiet",        "--relative-time",
                                      "--max-clients",  "3",
                                      "--idle-timeout", "9",
                                      "--control",      "localhost:7000",
                                      "--wire",         "0:0=7:7",
                                      "--wire",         "2:1=2:2",
                                      "--toggle",       "3:4:250",
                                      "--toggle",       "5:6:10:4",
                                      "--delay-ms",     "20",
                                      "--fail-command", "3",
                                      "--split-ms",     "5",
                                      "--close-after",  "2",
                                      "--bad-length",   "--bad-mode",
                                      "--bad-level",    "--silent",
                                      "--fault-device", "7"});
  ASSERT_EQ(parsed.outcome, ParsedOptions::Outcome::Run) << parsed.error;
  const sim::SimulatorConfig& config = parsed.config;
  EXPECT_EQ(config.host, "::1");
  EXPECT_EQ(config.port, 6000);
  EXPECT_EQ(config.devices, 8);
  EXPECT_TRUE(config.quiet);
  EXPECT_EQ(config.timeStyle, sim::TimeStyle::Relative);
  EXPECT_EQ(config.maxClients, 3);
  EXPECT_EQ(config.idleTimeoutS, 9);
  EXPECT_EQ(config.controlHost, "localhost");
  EXPECT_EQ(config.controlPort, 7000);
  EXPECT_FALSE(config.controlAllowRemote);
  EXPECT_EQ(config.wires, (std::vector<sim::Wire>{{{0, 0}, {7, 7}}, {{2, 1}, {2, 2}}}));
  EXPECT_EQ(config.toggles,
            (std::vector<sim::ToggleSetting>{{{3, 4}, 250, std::nullopt}, {{5, 6}, 10, 4}}));
  sim::Faults faults;
  faults.delayMs = 20;
  faults.splitGapMs = 5;
  faults.closeAfterReplies = 2;
  faults.reply = {
      .silent = true, .failCommand = 3, .badDataLength = true, .badMode = true, .badLevel = true};
  EXPECT_EQ(config.faults, faults);
  EXPECT_EQ(config.faultDevice, 7);
}

struct ListenRow {
  const char* text;
  const char* host;
  std::uint16_t port;
};

void PrintTo(const ListenRow& row, std::ostream* out) {
  *out << row.text;
}

class SimListenText : public ::testing::TestWithParam<ListenRow> {};

TEST_P(SimListenText, GivesHostAndPort) {
  const auto parsed = sim::parseHostPort(GetParam().text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->host, GetParam().host);
  EXPECT_EQ(parsed->port, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SimListenText,
    ::testing::Values(ListenRow{"127.0.0.1:5002", "127.0.0.1", 5002},
                      ListenRow{":5002", "127.0.0.1", 5002},
                      ListenRow{"localhost:0", "localhost", 0},
                      ListenRow{"rack-3.example:65535", "rack-3.example", 65535},
                      ListenRow{"[::1]:5001", "::1", 5001}, ListenRow{"::1:5001", "::1", 5001},
                      ListenRow{"0.0.0.0:1", "0.0.0.0", 1}));

// A rack is bounded by the ports alone: one on every port from 1, or as many as the descriptor
// limit allows from port 0; how many descriptors there are is known only at start.
TEST(SimOptions, RacksAsLargeAsThePortsAllow) {
  const std::vector<std::vector<std::string>> rows = {{"--devices", "1025"},
                                                      {"--devices", "16384"},
                                                      {"--listen", ":1", "--devices", "65535"},
                                                      {"--listen", ":0", "--devices", "65535"}};
  for (const auto& row : rows) {
    const ParsedOptions parsed = parse(row);
    ASSERT_EQ(parsed.outcome, ParsedOptions::Outcome::Run) << row.back() << ": " << parsed.error;
    EXPECT_EQ(parsed.config.devices, std::stoi(row.back()));
  }
}

TEST(SimOptions, HelpAndVersionWinOverTheRest) {
  EXPECT_EQ(parse({"--devices", "3", "--help"}).outcome, ParsedOptions::Outcome::Help);
  EXPECT_EQ(parse({"-h"}).outcome, ParsedOptions::Outcome::Help);
  EXPECT_EQ(parse({"-V"}).outcome, ParsedOptions::Outcome::Version);
  EXPECT_EQ(parse({"--quiet", "--version"}).outcome, ParsedOptions::Outcome::Version);
}

TEST(SimOptions, RemoteControlWhenAllowed) {
  const ParsedOptions parsed = parse({"--control", "0.0.0.0:7000", "--control-allow-remote"});
  ASSERT_EQ(parsed.outcome, ParsedOptions::Outcome::Run) << parsed.error;
  EXPECT_EQ(parsed.config.controlHost, "0.0.0.0");
  EXPECT_TRUE(parsed.config.controlAllowRemote);
}

TEST(SimOptions, ThePanelsAddressAsGivenOrOnLoopback) {
  const struct {
    std::vector<std::string> arguments;
    std::string host;
    std::uint16_t port;
    bool allowRemote;
  } rows[] = {
      {{"--web", "8080"}, "127.0.0.1", 8080, false},
      {{"--web", ":0"}, "127.0.0.1", 0, false},
      {{"--web", "[::1]:8081"}, "::1", 8081, false},
      {{"--web", "localhost:8082"}, "localhost", 8082, false},
      {{"--web", "0.0.0.0:8083", "--web-allow-remote"}, "0.0.0.0", 8083, true},
  };
  for (const auto& row : rows) {
    const ParsedOptions parsed = parse(row.arguments);
    ASSERT_EQ(parsed.outcome, ParsedOptions::Outcome::Run) << parsed.error;
    ASSERT_TRUE(parsed.web);
    EXPECT_EQ(parsed.web->host, row.host);
    EXPECT_EQ(parsed.web->port, row.port);
    EXPECT_EQ(parsed.web->allowRemote, row.allowRemote);
  }
  EXPECT_FALSE(parse({}).web);
}

TEST(SimOptions, AValueGivenTwiceTakesTheLast) {
  const ParsedOptions parsed = parse({"--delay-ms", "5", "--delay-ms", "7"});
  ASSERT_EQ(parsed.outcome, ParsedOptions::Outcome::Run) << parsed.error;
  EXPECT_EQ(parsed.config.faults.delayMs, 7);
}

struct RejectionRow {
  const char* name;
  std::vector<std::string> arguments;
  std::string error;
};

void PrintTo(const RejectionRow& row, std::ostream* out) {
  *out << row.name;
}

class SimOptionRejections : public ::testing::TestWithParam<RejectionRow> {};

TEST_P(SimOptionRejections, SayWhy) {
  const ParsedOptions parsed = parse(GetParam().arguments);
  EXPECT_EQ(parsed.outcome, ParsedOptions::Outcome::Error);
  EXPECT_EQ(parsed.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Options, SimOptionRejections,
    ::testing::Values(
        RejectionRow{"UnknownOption", {"--no-such-option"}, "unknown option --no-such-option"},
        RejectionRow{"VIsNoLongerVersion", {"-v"}, "unknown option -v"},
        RejectionRow{"StrayArgument",
                     {"stray"},
                     "unexpected argument \"stray\": the simulator takes options only"},
        RejectionRow{"MissingValue", {"--delay-ms"}, "--delay-ms wants a value"},
        RejectionRow{"FlagWithAValue", {"--quiet=yes"}, "--quiet takes no value"},
        RejectionRow{"ListenWithoutPort",
                     {"--listen", "localhost"},
                     "--listen wants ADDR:PORT or :PORT, an address or name and a port 0-65535, "
                     "not \"localhost\"."},
        RejectionRow{"ListenPortTooBig",
                     {"--listen", "127.0.0.1:65536"},
                     "--listen wants ADDR:PORT or :PORT, an address or name and a port 0-65535, "
                     "not \"127.0.0.1:65536\"."},
        RejectionRow{"ListenNotAName",
                     {"--listen", "no such host:5001"},
                     "--listen wants ADDR:PORT or :PORT, an address or name and a port 0-65535, "
                     "not \"no such host:5001\"."},
        RejectionRow{"ListenIPv4InBrackets",
                     {"--listen", "[127.0.0.1]:5001"},
                     "--listen wants ADDR:PORT or :PORT, an address or name and a port 0-65535, "
                     "not \"[127.0.0.1]:5001\"."},
        RejectionRow{"NegativeDelay",
                     {"--delay-ms", "-5"},
                     "--delay-ms wants milliseconds from 0 to 3600000, not \"-5\"."},
        RejectionRow{"WordForSplit",
                     {"--split-ms", "soon"},
                     "--split-ms wants milliseconds from 0 to 3600000, not \"soon\"."},
        RejectionRow{"CommandCodeTooBig",
                     {"--fail-command", "256"},
                     "--fail-command wants a command code from 0 to 255, not \"256\"."},
        RejectionRow{"CloseAfterZero",
                     {"--close-after", "0"},
                     "--close-after wants a number of replies from 1 to 1000000000, not \"0\"."},
        RejectionRow{"NoDevices",
                     {"--devices", "0"},
                     "--devices wants a number of devices from 1 to 65535, not \"0\"."},
        RejectionRow{"MoreDevicesThanPorts",
                     {"--devices", "65536"},
                     "--devices wants a number of devices from 1 to 65535, not \"65536\"."},
        RejectionRow{"WordForDevices",
                     {"--devices", "all"},
                     "--devices wants a number of devices from 1 to 65535, not \"all\"."},
        RejectionRow{"TheLargestRackPastTheLastPort",
                     {"--listen", "127.0.0.1:2", "--devices", "65535"},
                     "65535 devices from port 2 would need ports up to 65536, beyond 65535."},
        RejectionRow{"FleetPastTheLastPort",
                     {"--listen", "127.0.0.1:65534", "--devices", "3"},
                     "3 devices from port 65534 would need ports up to 65536, beyond 65535."},
        RejectionRow{"FaultDeviceBeyondTheFleet",
                     {"--devices", "2", "--fault-device", "2", "--silent"},
                     "--fault-device wants a device from 0 to 1 (--devices 2), not \"2\"."},
        RejectionRow{"NegativeFaultDevice",
                     {"--devices", "2", "--fault-device", "-1", "--silent"},
                     "--fault-device wants a device from 0 to 1 (--devices 2), not \"-1\"."},
        RejectionRow{"FaultDeviceWithoutAFault",
                     {"--devices", "2", "--fault-device", "1"},
                     "--fault-device names the device for a fault, but no fault is given "
                     "(--silent, --delay-ms, --fail-command, --split-ms, --close-after, "
                     "--bad-length, --bad-mode, --bad-level)."},
        RejectionRow{"NoClients",
                     {"--max-clients", "0"},
                     "--max-clients wants a number of clients from 1 to 65535, not \"0\"."},
        RejectionRow{"WordForMaxClients",
                     {"--max-clients", "many"},
                     "--max-clients wants a number of clients from 1 to 65535, not \"many\"."},
        RejectionRow{"IdleTimeoutZero",
                     {"--idle-timeout", "0"},
                     "--idle-timeout wants seconds from 1 to 86400, not \"0\"."},
        RejectionRow{"IdleTimeoutTooLong",
                     {"--idle-timeout", "86401"},
                     "--idle-timeout wants seconds from 1 to 86400, not \"86401\"."},
        RejectionRow{"ControlNotLoopback",
                     {"--control", "0.0.0.0:7000"},
                     "--control 0.0.0.0:7000 is not a loopback address: add "
                     "--control-allow-remote to let other machines drive the devices."},
        RejectionRow{"ControlWithoutPort",
                     {"--control", "127.0.0.1"},
                     "--control wants ADDR:PORT or :PORT, a loopback address and a port "
                     "0-65535, not \"127.0.0.1\"."},
        RejectionRow{"AllowRemoteWithoutControl",
                     {"--control-allow-remote"},
                     "--control-allow-remote is for --control, which is not given."},
        RejectionRow{"WebNotLoopback",
                     {"--web", "0.0.0.0:8080"},
                     "--web 0.0.0.0:8080 is not a loopback address: add --web-allow-remote to "
                     "let other machines reach the panel."},
        RejectionRow{"WebByName",
                     {"--web", "panel.invalid:8080"},
                     "--web wants [ADDR:]PORT, an IP address (or localhost) and a port 0-65535, "
                     "not \"panel.invalid:8080\"."},
        RejectionRow{"WebPortBeyondRange",
                     {"--web", "70000"},
                     "--web wants [ADDR:]PORT, an IP address (or localhost) and a port 0-65535, "
                     "not \"70000\"."},
        RejectionRow{"AllowRemoteWithoutWeb",
                     {"--web-allow-remote"},
                     "--web-allow-remote is for --web, which is not given."},
        RejectionRow{"WireWithoutInput",
                     {"--wire", "0:0"},
                     "--wire wants A:CH=B:CH, output channel CH of device A to input channel CH "
                     "of device B, not \"0:0\"."},
        RejectionRow{"WireWithWords",
                     {"--wire", "a:0=0:1"},
                     "--wire wants A:CH=B:CH, output channel CH of device A to input channel CH "
                     "of device B, not \"a:0=0:1\"."},
        RejectionRow{"WireBeyondTheRack",
                     {"--devices", "2", "--wire", "0:0=2:1"},
                     "wire 0:0=2:1: no device 2: the devices are 0 to 1."},
        RejectionRow{"WireToChannel8",
                     {"--wire", "0:0=0:8"},
                     "wire 0:0=0:8: no channel 8: the channels are 0 to 7."},
        RejectionRow{"WireToItself",
                     {"--wire", "0:3=0:3"},
                     "wire 0:3=0:3: a channel cannot drive itself (0:3=0:3)."},
        RejectionRow{"TwoWiresIntoOneInput",
                     {"--wire", "0:0=0:1", "--wire", "0:2=0:1"},
                     "wire 0:2=0:1: 0:1 is already wired from 0:0: unwire it first."},
        RejectionRow{"ToggleWithoutPeriod",
                     {"--toggle", "0:3"},
                     "--toggle wants K:CH:MS or K:CH:MS:N, device, channel, milliseconds from 1 "
                     "to 3600000 and a count from 1, not \"0:3\"."},
        RejectionRow{"TogglePeriodZero",
                     {"--toggle", "0:3:0"},
                     "--toggle wants K:CH:MS or K:CH:MS:N, device, channel, milliseconds from 1 "
                     "to 3600000 and a count from 1, not \"0:3:0\"."},
        RejectionRow{"ToggleCountZero",
                     {"--toggle", "0:3:100:0"},
                     "--toggle wants K:CH:MS or K:CH:MS:N, device, channel, milliseconds from 1 "
                     "to 3600000 and a count from 1, not \"0:3:100:0\"."},
        RejectionRow{"ToggleBeyondTheRack",
                     {"--toggle", "1:3:100"},
                     "toggle 1:3: no device 1: the only device is 0."},
        RejectionRow{"ToggleAWiredInput",
                     {"--wire", "0:0=0:1", "--toggle", "0:1:100"},
                     "toggle 0:1: 0:1 is wired from 0:0: unwire it first."}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SimOptions, HelpNamesEveryOptionOnceWithItsValue) {
  const std::string help = sim::helpText();
  for (const char* option :
       {"  --listen <ADDR:PORT>", "  --wire <A:CH=B:CH>", "  --toggle <K:CH:MS[:N]>",
        "  -V, --version", "  --control <ADDR:PORT>"}) {
    EXPECT_EQ(help.find(option), help.rfind(option)) << option;
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

}  // namespace
