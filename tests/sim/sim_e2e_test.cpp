// The simulator program as a client sees it: real loopback sockets, the real binary.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/sim_runner.h"
#include "platform/local_time.h"
#include "sim/sim_client.h"

namespace {

using namespace simtest;
using fixtures::SimRunner;

std::vector<std::string> linesOf(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines after the first (where it listens), each split into its time stamp and the rest.
std::vector<std::pair<std::string, std::string>> stampedLines(const std::string& output) {
  std::vector<std::pair<std::string, std::string>> stamped;
  const auto lines = linesOf(output);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t space = lines[i].find(' ');
    stamped.emplace_back(lines[i].substr(0, space),
                         space == std::string::npos ? "" : lines[i].substr(space + 1));
  }
  return stamped;
}

const std::regex ISO_TIME(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))");

// What follows the milliseconds: "Z", or the offset from UTC.
std::string zoneOf(const std::string& stamp) {
  return stamp.size() < 23 ? stamp : stamp.substr(23);
}
const std::regex RELATIVE_TIME(R"(\+\d+\.\d{3})");

TEST(SimProgram, AnswersEveryCommandAndLogsEachRequestAndReply) {
  SimRunner sim;
  Client client(sim.port());
  EXPECT_EQ(client.exchange(writeMode(3, 1), 3), (Bytes{2, 1, 0}));
  EXPECT_EQ(client.exchange(writeStatus(3, 1), 3), (Bytes{3, 1, 0}));
  EXPECT_EQ(client.exchange(readSingle(3), 6), (Bytes{1, 1, 3, 3, 1, 1}));
  EXPECT_EQ(client.exchange(READ_BYTE, 20),
            (Bytes{4, 1, 17, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(client.exchange(writeMode(8, 1), 3), (Bytes{2, 0, 0}));
  EXPECT_EQ(client.exchange(writeStatus(2, 0xFF), 3), (Bytes{3, 0, 0}));
  EXPECT_EQ(client.exchange({0x63, 0, 1, 0}, 3), (Bytes{0x63, 0, 0}));
  EXPECT_EQ(client.exchange(READ_BYTE, 20),
            (Bytes{4, 1, 17, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));

  EXPECT_TRUE(sim.waitForOutput("client 1 request: 02 00 02 03 01 00\n"));
  EXPECT_TRUE(sim.waitForOutput("client 1 reply: 01 01 03 03 01 01\n"));
  ASSERT_TRUE(sim.waitForOutput("client 1 reply: 63 00 00\n"));
  const auto lines = stampedLines(sim.output());
  std::vector<std::string> texts;
  for (const auto& [stamp, text] : lines) {
    EXPECT_TRUE(std::regex_match(stamp, ISO_TIME)) << stamp << " " << text;
    // The form corvane-dio stamps its lines with, "Z" in UTC included.
    EXPECT_EQ(zoneOf(stamp), zoneOf(platform::isoTime(std::chrono::system_clock::now()))) << stamp;
    texts.push_back(text);
  }
  // Each reply's line right after its request's.
  const auto request = std::find(texts.begin(), texts.end(), "client 1 request: 63 00 01 00");
  ASSERT_NE(request, texts.end()) << sim.output();
  ASSERT_NE(request + 1, texts.end());
  EXPECT_EQ(*(request + 1), "client 1 reply: 63 00 00");
}

TEST(SimProgram, RelativeTimeStartsEachLineWithTheSecondsSinceStart) {
  SimRunner sim({"--relative-time"});
  {
    Client client(sim.port());
    EXPECT_EQ(client.exchange(readSingle(0), 6), (Bytes{1, 1, 3, 0, 0, 0}));
  }
  ASSERT_TRUE(sim.waitForOutput("client 1 disconnected\n"));
  const auto lines = stampedLines(sim.output());
  ASSERT_EQ(lines.size(), 4u) << sim.output();
  for (const auto& [stamp, text] : lines) {
    EXPECT_TRUE(std::regex_match(stamp, RELATIVE_TIME)) << stamp << " " << text;
    EXPECT_LT(std::stod(stamp.substr(1)), 60.0) << stamp;
  }
  EXPECT_EQ(lines[1].second, "client 1 request: 01 00 01 00");
}

// --listen takes a name and a bare :PORT as the client takes targets; both mean loopback here.
class SimListenForms : public ::testing::TestWithParam<std::string> {};

TEST_P(SimListenForms, ComesUpOnLoopback) {
  SimRunner sim({"--listen", GetParam(), "--quiet"});
  EXPECT_EQ(sim.output().substr(0, sim.output().find('\n')),
            "corvane-dio-sim listening on 127.0.0.1:" + std::to_string(sim.port()));
  Client client(sim.port());
  EXPECT_EQ(client.exchange(readSingle(7), 6), (Bytes{1, 1, 3, 7, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Forms, SimListenForms, ::testing::Values("localhost:0", ":0"),
                         [](const auto& row) {
                           return std::string(row.param == ":0" ? "PortOnly" : "Localhost");
                         });

TEST(SimProgram, StateOutlivesTheConnectionThatSetIt) {
  SimRunner sim;
  {
    Client writer(sim.port());
    EXPECT_EQ(writer.exchange(writeMode(7, 1), 3), (Bytes{2, 1, 0}));
    EXPECT_EQ(writer.exchange(writeStatus(0, 1), 3), (Bytes{3, 1, 0}));
  }
  Client reader(sim.port());
  EXPECT_EQ(reader.exchange(readSingle(7), 6), (Bytes{1, 1, 3, 7, 1, 0}));
  EXPECT_EQ(reader.exchange(readSingle(0), 6), (Bytes{1, 1, 3, 0, 0, 1}));
}

TEST(SimProgram, RequestsSplitOrBunchedOnTheWireAreEachAnswered) {
  SimRunner sim;
  Client client(sim.port());
  client.send({2, 0, 2, 4});
  EXPECT_TRUE(client.receive(1, 100ms).empty());  // half a write is no request yet
  client.send({1, 0});
  EXPECT_EQ(client.receive(3), (Bytes{2, 1, 0}));

  Bytes two = writeStatus(4, 1);
  two.insert(two.end(), {1, 0, 1, 4});
  client.send(two);
  EXPECT_EQ(client.receive(9), (Bytes{3, 1, 0, 1, 1, 3, 4, 1, 1}));
}

TEST(SimProgram, ServesTwoClientsAtOnceEachWithItsOwnBuffer) {
  SimRunner sim;
  Client first(sim.port());
  Client second(sim.port());
  first.send({2, 0, 2});  // half a request, then the other client goes
  EXPECT_EQ(second.exchange(writeStatus(5, 1), 3), (Bytes{3, 1, 0}));
  first.send({5, 1, 0});
  EXPECT_EQ(first.receive(3), (Bytes{2, 1, 0}));
  EXPECT_EQ(second.exchange(readSingle(5), 6), (Bytes{1, 1, 3, 5, 1, 1}));
  EXPECT_EQ(first.exchange(readSingle(5), 6), (Bytes{1, 1, 3, 5, 1, 1}));
}

TEST(SimProgram, DropsAJunkClientAndServesTheOthers) {
  SimRunner sim({"--quiet"});
  Client good(sim.port());
  Client junk(sim.port());
  junk.send({'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'});
  EXPECT_TRUE(junk.closedByPeer());
  EXPECT_TRUE(sim.waitForOutput("client 2 dropped: its bytes can never be a request"));
  EXPECT_EQ(good.exchange(readSingle(0), 6), (Bytes{1, 1, 3, 0, 0, 0}));
}

TEST(SimProgram, QuietPrintsOnlyWhereItListens) {
  SimRunner sim({"--quiet"});
  {
    Client client(sim.port());
    EXPECT_EQ(client.exchange(READ_BYTE, 20).size(), 20u);
  }
  ASSERT_EQ(sim.stop(), 0);
  EXPECT_EQ(sim.output(),
            "corvane-dio-sim listening on 127.0.0.1:" + std::to_string(sim.port()) + "\n");
}

// Faults that change the bytes of a reply: each row runs a fresh simulator with its option.
struct FaultRow {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::pair<Bytes, Bytes>> exchanges;  // request, reply expected
};

void PrintTo(const FaultRow& row, std::ostream* out) {
  *out << row.name;
}

class SimReplyFaults : public ::testing::TestWithParam<FaultRow> {};

TEST_P(SimReplyFaults, ClientSeesTheFault) {
  SimRunner sim(GetParam().options);
  Client client(sim.port());
  for (const auto& [request, reply] : GetParam().exchanges)
    EXPECT_EQ(client.exchange(request, reply.size()), reply);
}

INSTANTIATE_TEST_SUITE_P(
    Options, SimReplyFaults,
    ::testing::Values(
        FaultRow{"FailCommand",
                 {"--fail-command", "3"},
                 {{writeStatus(1, 1), {3, 0, 0}},
                  {writeMode(1, 1), {2, 1, 0}},
                  {readSingle(1), {1, 1, 3, 1, 1, 0}}}},
        FaultRow{"FailRead",
                 {"--fail-command", "1"},
                 {{writeMode(1, 1), {2, 1, 0}}, {readSingle(1), {1, 0, 3, 1, 1, 0}}}},
        FaultRow{"BadLength",
                 {"--bad-length"},
                 {{writeMode(1, 1), {2, 1, 1}},
                  {readSingle(1), {1, 1, 4, 1, 1, 0}},
                  {READ_BYTE, {4, 1, 18, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}},
        FaultRow{"BadMode",
                 {"--bad-mode"},
                 {{writeStatus(6, 1), {3, 1, 0}},
                  {readSingle(6), {1, 1, 3, 6, 2, 1}},
                  {READ_BYTE, {4, 1, 17, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 1, 2, 0}}}},
        FaultRow{"BadLevel",
                 {"--bad-level"},
                 {{writeMode(6, 1), {2, 1, 0}},
                  {readSingle(6), {1, 1, 3, 6, 1, 2}},
                  {READ_BYTE, {4, 1, 17, 0, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 1, 2, 0, 2}}}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SimTimingFaults, DelayHoldsEveryReplyBack) {
  SimRunner sim({"--delay-ms", "150"});
  Client client(sim.port());
  const auto sent = Clock::now();
  client.send(readSingle(2));
  EXPECT_EQ(client.receive(6), (Bytes{1, 1, 3, 2, 0, 0}));
  EXPECT_GE(Clock::now() - sent, 150ms);
}

// More requests at once than the simulator holds replies for: the rest wait in the socket and
// are still answered, in order.
TEST(SimTimingFaults, DelayedRepliesToABurstAllComeInOrder) {
  SimRunner sim({"--delay-ms", "5", "--quiet"});
  Client client(sim.port());
  constexpr std::uint8_t REQUESTS = 40;
  Bytes burst;
  Bytes expected;
  for (std::uint8_t i = 0; i < REQUESTS; ++i) {
    const std::uint8_t channel = i % 8;
    burst.insert(burst.end(), {1, 0, 1, channel});
    expected.insert(expected.end(), {1, 1, 3, channel, 0, 0});
  }
  client.send(burst);
  EXPECT_EQ(client.receive(expected.size()), expected);
}

TEST(SimTimingFaults, SilentReadsButNeverAnswers) {
  SimRunner sim({"--silent"});
  Client client(sim.port());
  client.send(writeMode(0, 1));
  EXPECT_TRUE(sim.waitForOutput("client 1 request: 02 00 02 00 01 00\n"));
  EXPECT_TRUE(client.receive(1, 200ms).empty());
  EXPECT_EQ(sim.output().find("reply"), std::string::npos);
}

TEST(SimTimingFaults, SplitSendsEachReplyInTwoPiecesApart) {
  SimRunner sim({"--split-ms", "200"});
  Client client(sim.port());
  const auto sent = Clock::now();
  client.send(readSingle(4));
  EXPECT_EQ(client.receiveSome(Clock::now() + REPLY_TIMEOUT), (Bytes{1, 1, 3}));
  EXPECT_EQ(client.receive(3), (Bytes{4, 0, 0}));
  EXPECT_GE(Clock::now() - sent, 200ms);
}

TEST(SimTimingFaults, CloseAfterEndsTheConnectionAfterThatManyReplies) {
  SimRunner sim({"--close-after", "2"});
  Client client(sim.port());
  EXPECT_EQ(client.exchange(writeMode(1, 1), 3), (Bytes{2, 1, 0}));
  EXPECT_EQ(client.exchange(readSingle(1), 6), (Bytes{1, 1, 3, 1, 1, 0}));
  EXPECT_TRUE(client.closedByPeer());

  Client next(sim.port());  // each connection gets its own count
  EXPECT_EQ(next.exchange(readSingle(1), 6), (Bytes{1, 1, 3, 1, 1, 0}));
}

// A fleet: each port is a device of its own, its channels shared by the clients of that port
// alone.
TEST(SimFleet, EachPortIsADeviceWithItsOwnChannels) {
  SimRunner fleet({"--devices", "3"});
  ASSERT_EQ(fleet.lastPort(), fleet.port() + 2);
  EXPECT_EQ(fleet.output().substr(0, fleet.output().find('\n')),
            "corvane-dio-sim listening on 127.0.0.1:" + std::to_string(fleet.port()) + "-" +
                std::to_string(fleet.lastPort()) + " (3 devices)");
  Client writer(fleet.port() + 1);
  EXPECT_EQ(writer.exchange(writeMode(2, 1), 3), (Bytes{2, 1, 0}));
  EXPECT_EQ(writer.exchange(writeStatus(2, 1), 3), (Bytes{3, 1, 0}));

  Client sameDevice(fleet.port() + 1);
  EXPECT_EQ(sameDevice.exchange(readSingle(2), 6), (Bytes{1, 1, 3, 2, 1, 1}));
  for (const std::uint16_t other : {fleet.port(), fleet.lastPort()}) {
    Client client(other);
    EXPECT_EQ(client.exchange(readSingle(2), 6), (Bytes{1, 1, 3, 2, 0, 0})) << "port " << other;
  }
  EXPECT_TRUE(fleet.waitForOutput("device 1 client 1 request: 02 00 02 02 01 00\n"));
  EXPECT_TRUE(fleet.waitForOutput("device 1 client 2 reply: 01 01 03 02 01 01\n"));
  EXPECT_TRUE(fleet.waitForOutput("device 0 client 1 reply: 01 01 03 02 00 00\n"));
}

// The size a rack test asks for: 256 devices in one process, each answering on its own port
// with its own state.
TEST(SimFleet, TwoHundredFiftySixDevicesEachAnswerForThemselves) {
  constexpr int DEVICES = 256;
  SimRunner fleet({"--devices", std::to_string(DEVICES), "--quiet"});
  ASSERT_EQ(fleet.lastPort(), fleet.port() + DEVICES - 1);
  std::vector<std::unique_ptr<Client>> clients;
  for (int device = 0; device < DEVICES; ++device) {
    clients.push_back(std::make_unique<Client>(static_cast<std::uint16_t>(fleet.port() + device)));
    const auto channel = static_cast<std::uint8_t>(device % 8);
    EXPECT_EQ(clients.back()->exchange(writeMode(channel, 1), 3), (Bytes{2, 1, 0}));
  }
  for (int device = 0; device < DEVICES; ++device) {
    Bytes expected{4, 1, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    expected[4 + 2 * static_cast<std::size_t>(device % 8)] = 1;  // only its own channel
    EXPECT_EQ(clients[static_cast<std::size_t>(device)]->exchange(READ_BYTE, 20), expected)
        << "device " << device;
  }
  clients.clear();
  ASSERT_EQ(fleet.stop(), 0);
  EXPECT_EQ(fleet.output(),
            "corvane-dio-sim listening on 127.0.0.1:" + std::to_string(fleet.port()) + "-" +
                std::to_string(fleet.lastPort()) + " (256 devices)\n");
}

TEST(SimFleet, TwoHundredFiftySixSilentDevicesTakeRequestsAndAnswerNone) {
  SimRunner fleet({"--devices", "256", "--silent", "--quiet"});
  ASSERT_EQ(fleet.lastPort(), fleet.port() + 255);
  Client first(fleet.port());
  Client last(fleet.lastPort());
  first.send(READ_BYTE);
  last.send(READ_BYTE);
  EXPECT_TRUE(first.receive(1, 200ms).empty());
  EXPECT_TRUE(last.receive(1, 200ms).empty());
}

// --fault-device: the faults on one device; the others answer as they should.
struct FaultDeviceRow {
  const char* name;
  std::vector<std::string> options;
  std::uint16_t faultyDevice;
  Bytes faultyFirstPiece;  // what the faulty device's first send holds; empty: nothing comes
};

void PrintTo(const FaultDeviceRow& row, std::ostream* out) {
  *out << row.name;
}

class SimFaultDevice : public ::testing::TestWithParam<FaultDeviceRow> {};

TEST_P(SimFaultDevice, OnlyThatDeviceMisbehaves) {
  const FaultDeviceRow& row = GetParam();
  std::vector<std::string> options{"--devices", "3", "--fault-device",
                                   std::to_string(row.faultyDevice)};
  options.insert(options.end(), row.options.begin(), row.options.end());
  SimRunner fleet(options);
  const Bytes healthy{4, 1, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (std::uint16_t device = 0; device < 3; ++device) {
    Client client(static_cast<std::uint16_t>(fleet.port() + device));
    client.send(READ_BYTE);
    const bool faulty = device == row.faultyDevice;
    // A silent device is given a short while; a reply that does come comes at once.
    const auto wait = faulty && row.faultyFirstPiece.empty() ? 300ms : REPLY_TIMEOUT;
    EXPECT_EQ(client.receiveSome(Clock::now() + wait), faulty ? row.faultyFirstPiece : healthy)
        << "device " << device;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, SimFaultDevice,
    ::testing::Values(
        FaultDeviceRow{"SilentMiddle", {"--silent"}, 1, {}},
        FaultDeviceRow{"BadModeFirst", {"--bad-mode"}, 0, {4, 1, 17, 0, 2, 0, 2, 0, 2, 0,
                                                           2, 0, 2,  0, 2, 0, 2, 0, 2, 0}},
        FaultDeviceRow{"SplitLast", {"--split-ms", "300"}, 2, {4, 1, 17, 0, 0, 0, 0, 0, 0, 0}}),
    [](const auto& row) { return std::string(row.param.name); });

class SimStopSignal : public ::testing::TestWithParam<int> {};

TEST_P(SimStopSignal, EndsCleanlyWithExitCode0EvenWithAReplyPending) {
  SimRunner sim({"--delay-ms", "5000"});
  Client client(sim.port());
  client.send(readSingle(0));
  ASSERT_TRUE(sim.waitForOutput("client 1 request:"));
  EXPECT_EQ(sim.stop(GetParam()), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, SimStopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& row) {
                           return std::string(row.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// Whether a line of `output` is the one the simulator prints once it listens.
bool saysItListens(const std::string& output) {
  for (const std::string& line : linesOf(output))
    if (line.starts_with("corvane-dio-sim listening on ")) return true;
  return false;
}

// What a bad command line looks like from outside; which texts are refused, and why, is read in
// process (options_test.cpp).
struct BadOptionRow {
  const char* name;
  std::vector<std::string> arguments;
  std::string message;
};

void PrintTo(const BadOptionRow& row, std::ostream* out) {
  *out << row.name;
}

class SimBadOptions : public ::testing::TestWithParam<BadOptionRow> {};

TEST_P(SimBadOptions, ExitCode2WithOneLineAndWhereToLook) {
  const fixtures::SimRun run = fixtures::runSimToEnd(GetParam().arguments);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(linesOf(run.output),
            (std::vector<std::string>{"corvane-dio-sim: " + GetParam().message,
                                      "Try 'corvane-dio-sim --help' for more information."}))
      << run.output;
  EXPECT_FALSE(saysItListens(run.output)) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Options, SimBadOptions,
    ::testing::Values(
        BadOptionRow{"UnknownOption", {"--no-such-option"}, "unknown option --no-such-option"},
        BadOptionRow{"VIsNotVersion", {"-v"}, "unknown option -v"},
        BadOptionRow{"MissingValue", {"--delay-ms"}, "--delay-ms wants a value"},
        BadOptionRow{"NegativeDelay",
                     {"--delay-ms", "-5"},
                     "--delay-ms wants milliseconds from 0 to 3600000, not \"-5\"."},
        BadOptionRow{"WireBeyondTheRack",
                     {"--devices", "2", "--wire", "0:0=2:1"},
                     "wire 0:0=2:1: no device 2: the devices are 0 to 1."},
        BadOptionRow{"RemoteControlNotAllowed",
                     {"--control", "0.0.0.0:0"},
                     "--control 0.0.0.0:0 is not a loopback address: add --control-allow-remote "
                     "to let other machines drive the devices."}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SimProgram, VersionWithCapitalVOrInFull) {
  for (const char* option : {"-V", "--version"}) {
    const fixtures::SimRun run = fixtures::runSimToEnd({option});
    EXPECT_EQ(run.exitCode, 0) << option;
    EXPECT_EQ(run.output, "corvane-dio-sim " PROJECT_VERSION "\n") << option;
  }
}

// A name that is never found (.invalid) is no bad option: the listen fails, with exit code 1.
TEST(SimProgram, NameNotFoundExitsWith1) {
  const fixtures::SimRun run = fixtures::runSimToEnd({"--listen", "no-such-host.invalid:5001"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("corvane-dio-sim: cannot listen on no-such-host.invalid: "),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(saysItListens(run.output)) << run.output;
}

TEST(SimProgram, HelpDocumentsEveryOption) {
  const fixtures::SimRun run = fixtures::runSimToEnd({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  for (const char* option : {"--help",         "--version",
                             "--listen",       "--devices",
                             "--quiet",        "--relative-time",
                             "--max-clients",  "--idle-timeout",
                             "--control",      "--control-allow-remote",
                             "--wire",         "--toggle",
                             "--delay-ms",     "--silent",
                             "--fail-command", "--split-ms",
                             "--close-after",  "--bad-length",
                             "--bad-mode",     "--bad-level",
                             "--fault-device"})
    EXPECT_NE(run.output.find(std::string(option) + " "), std::string::npos) << option;
}

TEST(SimProgram, PortTakenExitsWith1) {
  SimRunner first;
  const fixtures::SimRun second =
      fixtures::runSimToEnd({"--listen", "127.0.0.1:" + std::to_string(first.port())});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.output.find("cannot listen on 127.0.0.1:"), std::string::npos);
}

}  // namespace
