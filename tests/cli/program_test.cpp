// The real corvane-dio against the real simulator: what it prints, on which stream, in JSON and
// in its log, and the exit status; watch and its Ctrl-C; input from files, pipes and standard
// input; output that cannot be written; stop signals; bad input that sends nothing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/program_process.h"
#include "cli/row_device.h"
#include "cli/temp_dir.h"
#include "cli/usage_rows.h"
#include "fixtures/refusing_port.h"
#include "fixtures/sim_runner.h"

namespace {

using clitest::Ended;
using clitest::Program;
using clitest::ProgramIo;
using clitest::runProgram;
using clitest::TempDir;
using fixtures::RefusingPort;
using fixtures::SimRunner;
using Json = nlohmann::json;
using Lines = std::vector<std::string>;

// The Windows corvane-dio under Wine (tests/windows/) runs these tests too: Wine turns SIGINT
// into the console's Ctrl-C, while SIGTERM and SIGHUP end it at once, uncaught, as no Windows
// program ever receives them.
#if defined(CORVANE_DIO_UNDER_WINE)
constexpr bool DIO_UNDER_WINE = true;
#else
// A constant instead of an #if in each test: both branches are compiled in either build, and a
// test picks its signals, its file names or an early return with an ordinary condition.
constexpr bool DIO_UNDER_WINE = false;
#endif

// Matches the start of a line: date, T, time with exactly three decimals, then Z or an offset such
// as +02:00, then one space. Tests that strip the time cut after the first space, so a space
// inside the time would break them as well as this pattern.
const std::regex ISO_TIME(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )");

using clitest::targetOf;

// Whether the simulator ever had a client before this probe: the probe's own line names it
// client 1 only if nobody came first.
bool simHadNoClient(const SimRunner& sim) {
  // The probe is itself a client, so this can be asked only once, after the program under test has
  // ended. A second call on the same simulator would find an earlier client, the first probe.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(sim.port());
  ::inet_pton(AF_INET, sim.host().c_str(), &address.sin_addr);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // The kernel picks the local port during connect, so getsockname can tell it only afterwards;
  // the && keeps that order. The port is what sets the probe's line apart from the line of another
  // client.
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  const std::string line =
      "connected from 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "\n";
  // The simulator reports a connection in its own time, so the probe waits for its line before it
  // searches the output. If the connection failed, the wait is skipped and the answer is false: a
  // simulator that cannot be reached does not count as one without clients.
  const bool seen = connected && sim.waitForOutput(line);
  ::close(fd);
  // Had the program connected first, the probe would have a higher number and "client 1 " would
  // not stand right in front of the line with its port.
  return seen && sim.output().find("client 1 " + line) != std::string::npos;
}

// The false turns off exceptions: text that is not JSON gives a discarded value, which callers
// test with is_discarded() so that they can show the bad line in the failure message.
Json jsonOf(const std::string& line) {
  return Json::parse(line, nullptr, false);
}

// Uses EXPECT throughout because gtest's ASSERT macros return without a value and so do not
// compile in a function that returns one. The explicit check for no lines keeps front() from being
// called on an empty vector; the caller then gets a null value.
Json onlyJsonObject(const Ended& run) {
  const Lines lines = run.outLines();
  EXPECT_EQ(lines.size(), 1u) << run.out;
  if (lines.empty()) return {};
  const Json object = jsonOf(lines.front());
  EXPECT_FALSE(object.is_discarded()) << lines.front();
  return object;
}

// The search goes on behind the inserted text, not at its start. Escaping the dots of a target for
// a regex needs this: each "." becomes "\.", which holds a dot again, and a search from the same
// place would find it without end. For the same reason from must not be empty, as an empty string
// is found everywhere.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// An expected line: exact, or a prefix when it ends with '*'. {t} stands for the target.
bool lineMatches(const std::string& actual, std::string expected, const std::string& target) {
  // The target goes in first, so a prefix pattern may contain {t} too. "{t} read*" then matches
  // each line that starts with the target and " read".
  expected = replaced(expected, "{t}", target);
  if (expected.ends_with('*')) return actual.starts_with(expected.substr(0, expected.size() - 1));
  return actual == expected;
}

// Puts the line ends back, so that a failure message shows the lines as they were printed.
std::string joined(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The count is checked with ASSERT because the loop uses one index for both vectors. That ASSERT
// leaves only this function: the calling test goes on, so a wrong stdout does not hide what is
// wrong on stderr.
void expectLines(const Lines& actual, const Lines& expected, const std::string& target,
                 const char* stream) {
  ASSERT_EQ(actual.size(), expected.size()) << stream << ":\n" << joined(actual);
  for (std::size_t i = 0; i < actual.size(); ++i)
    EXPECT_TRUE(lineMatches(actual[i], expected[i], target))
        << stream << " line " << i << ": " << actual[i] << "\n  expected " << expected[i];
}

// Puts the channel numbers 0 to 7 in place of %1: "ch%1 input low" gives "ch0 input low" to "ch7
// input low", in that order. A {t} in the format stays as it is, for lineMatches to fill in later.
Lines allChannels(const std::string& format) {
  Lines lines;
  for (int channel = 0; channel < 8; ++channel)
    lines.push_back(replaced(format, "%1", std::to_string(channel)));
  return lines;
}

const std::string READ_ALL_ZERO_REPLY =
    "04 01 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// --- Every command against the simulator and its faults -----------------------------------------

struct CommandRow {
  // Becomes the last part of the gtest name, so it must be unique among the rows and hold only
  // letters, digits and underscores.
  std::string name;
  // The simulator's faults; "none" for no device at all; "closing", N for a ClosingDevice.
  std::vector<std::string> sim;
  // The command comes first: the JSON run compares args.front() with the object's "command". An
  // option placed here in front of it would break that check, so options have a field of their
  // own.
  std::vector<std::string> args;
  // Expected twice: as the exit status of both runs and as "class" in the JSON object.
  int exitCode;
  // The text run's standard output, line by line, in the form lineMatches takes. Empty means that
  // nothing may be printed there. The JSON run does not use it.
  Lines out;
  // The text run's standard error, in the same form. With --json the same failure is expected in
  // the object's message, and standard error must stay empty.
  Lines err;
  // The --json object's message and reply (empty: none came).
  std::string message;
  // Compared exactly, as hex bytes with one space between them. For a command with several
  // exchanges it is the last reply: a good write shows 03 01 00, the answer to the level, not the
  // one to the mode.
  std::string reply;
  // The default lets a row leave it out; ReadSilent sets it, to make its wait for a reply short.
  std::vector<std::string> options = {};  // before the command
};

// gtest finds this by its name and argument type and prints a failed row by its name instead of as
// a dump of bytes.
void PrintTo(const CommandRow& row, std::ostream* os) {
  *os << row.name;
}

// The exit statuses in these rows: 0 for success, 3 for no connection, 4 for a refusal by the
// device, 5 for a malformed reply, 6 for a reply that never came. A write-all state has one digit
// per channel, channel 0 first, modes before the slash and levels after it: 10000001/10000000
// makes channel 0 output high, channel 7 output low and the rest input low.
std::vector<CommandRow> commandRows() {
  // read-all's message is the state as write-all takes it back.
  const std::string readAllText = "00000000/00000000";
  // This reply and the next keep the header and length of READ_ALL_ZERO_REPLY, so only the value
  // check can reject them. Here each mode byte is 02, in the next each level byte. The expected
  // messages name only ch0, the first of the eight.
  const std::string badModeReply = "04 01 11 00 02 00 02 00 02 00 02 00 02 00 02 00 02 00 02 00";
  const std::string badLevelReply = "04 01 11 00 00 02 00 02 00 02 00 02 00 02 00 02 00 02 00 02";
  // Both "closing" rows wait for the reply to a level, never to a mode, when the connection ends,
  // so they can share this text.
  const std::string closed =
      "connection closed while waiting for the reply to the level (the device closed the "
      "connection)";
  // How "closing", "8" works out: a channel takes two requests, mode then level, so channels 0 to
  // 2 use requests 1 to 6 and channel 3's level is the eighth. The next connection starts with
  // channel 4 and counts afresh, which makes channel 7's level its eighth. Six channels are
  // written, two fail, and the exit status is 6. With "closing", "2" a single write loses its
  // level in the same way.
  return {
      {"Read", {}, {"read", "5"}, 0, {"ch5 input low"}, {}, "ch5 input low", "01 01 03 05 00 00"},
      {"Write",
       {},
       {"write", "3", "out", "high"},
       0,
       {"ch3 output high written"},
       {},
       "ch3 output high written",
       "03 01 00"},
      {"ReadAll",
       {},
       {"read-all"},
       0,
       allChannels("ch%1 input low"),
       {},
       readAllText,
       READ_ALL_ZERO_REPLY},
      {"WriteAll",
       {},
       {"write-all", "10000001/10000000"},
       0,
       {"ch0 output high written", "ch1 input low written", "ch2 input low written",
        "ch3 input low written", "ch4 input low written", "ch5 input low written",
        "ch6 input low written", "ch7 output low written"},
       {},
       "8 of 8 channels written",
       "03 01 00"},
      {"ReadRefused",
       {"--fail-command", "1"},
       {"read", "5"},
       4,
       {},
       {"{t} read ch5: device refused the read (status 0; reply 01 00 03 05 00 00)"},
       "device refused the read (status 0; reply 01 00 03 05 00 00)",
       "01 00 03 05 00 00"},
      {"WriteModeRefusedSendsNoLevel",
       {"--fail-command", "2"},
       {"write", "3", "out", "high"},
       4,
       {},
       {"{t} write ch3: device refused the mode (status 0; reply 02 00 00)"},
       "device refused the mode (status 0; reply 02 00 00)",
       "02 00 00"},
      {"WriteLevelRefused",
       {"--fail-command", "3"},
       {"write", "7", "1", "0"},
       4,
       {},
       {"{t} write ch7: device refused the level (status 0; reply 03 00 00)"},
       "device refused the level (status 0; reply 03 00 00)",
       "03 00 00"},
      {"WriteAllReportsEveryRefusedChannel",
       {"--fail-command", "3"},
       {"write-all", "out:high,in:low,in:low,in:low,in:low,in:low,in:low,in:low"},
       4,
       {},
       allChannels("{t} write-all ch%1: device refused the level (status 0; reply 03 00 00)"),
       "0 of 8 channels written",
       "03 00 00"},
      // The device ends the connection when the eighth request, channel 3's level, comes; and
      // again on the next connection: channel 7's level.
      {"WriteAllGoesOnAfterAFailedChannel",
       {"closing", "8"},
       {"write-all", "11111111/11111111"},
       6,
       {"ch0 output high written", "ch1 output high written", "ch2 output high written",
        "ch4 output high written", "ch5 output high written", "ch6 output high written"},
       {"{t} write-all ch3: " + closed, "{t} write-all ch7: " + closed},
       "6 of 8 channels written",
       ""},
      {"ReadBadLength",
       {"--bad-length"},
       {"read", "5"},
       5,
       {},
       {"{t} read ch5: malformed reply to the read: data length 4, not 3 (reply 01 01 04 05 00 "
        "00)"},
       "malformed reply to the read: data length 4, not 3 (reply 01 01 04 05 00 00)",
       "01 01 04 05 00 00"},
      {"ReadAllBadMode",
       {"--bad-mode"},
       {"read-all"},
       5,
       {},
       {"{t} read-all: malformed reply to the read: mode byte of ch0 is 2 (reply " + badModeReply +
        ")"},
       "malformed reply to the read: mode byte of ch0 is 2 (reply " + badModeReply + ")",
       badModeReply},
      {"ReadAllBadLevel",
       {"--bad-level"},
       {"read-all"},
       5,
       {},
       {"{t} read-all: malformed reply to the read: level byte of ch0 is 2 (reply " +
        badLevelReply + ")"},
       "malformed reply to the read: level byte of ch0 is 2 (reply " + badLevelReply + ")",
       badLevelReply},
      {"ReadSilent",
       {"--silent"},
       {"read", "5"},
       6,
       {},
       {"{t} read ch5: no reply to the read within 300 ms"},
       "no reply to the read within 300 ms",
       "",
       {"--timeout", "300"}},
      {"WriteClosedAfterTheMode",
       {"closing", "2"},
       {"write", "3", "out", "high"},
       6,
       {},
       {"{t} write ch3: " + closed},
       closed,
       ""},
      // Two pieces: the tester would throw the first away; a client for scripts gathers them.
      {"ReadAllInTwoPieces",
       {"--split-ms", "100"},
       {"read-all"},
       0,
       allChannels("ch%1 input low"),
       {},
       readAllText,
       READ_ALL_ZERO_REPLY},
      {"ReadLateButInTime",
       {"--delay-ms", "200"},
       {"read", "0"},
       0,
       {"ch0 input low"},
       {},
       "ch0 input low",
       "01 01 03 00 00 00"},
      {"Refused",
       {"none"},
       {"read", "2"},
       3,
       {},
       {"{t} read ch2: could not connect: Connection refused"},
       "could not connect: Connection refused",
       ""},
      // No connection: every channel is reported, none tried again.
      {"WriteAllRefused",
       {"none"},
       {"write-all", "11111111/11111111"},
       3,
       {},
       allChannels("{t} write-all ch%1: could not connect: Connection refused"),
       "0 of 8 channels written",
       ""},
  };
}

// Holds no device, because each row needs two of them, one after the other; the test makes them in
// its body.
class Commands : public ::testing::TestWithParam<CommandRow> {};

// Runs each row twice, as text and with --json, and checks both against the same row. In text,
// results go to standard output and failures to standard error; in JSON a single object on
// standard output carries either.
TEST_P(Commands, PrintAndExitByTheirOutcome) {
  const CommandRow& row = GetParam();
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    // A fresh device each time: the text run's writes do not reach the JSON run.
    const clitest::RowDevice device(row.sim);
    const std::string& target = device.target();
    // The order matters to the program: target, the row's options and --json all stand before the
    // command, and the command's own operands follow it.
    std::vector<std::string> arguments{"-H", target};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    if (json) arguments.push_back("--json");
    arguments.insert(arguments.end(), row.args.begin(), row.args.end());
    const Ended run = runProgram(arguments);

    EXPECT_EQ(run.exitCode, row.exitCode);
    if (!json) {
      expectLines(run.outLines(), row.out, target, "stdout");
      expectLines(run.errLines(), row.err, target, "stderr");
      continue;
    }
    // Holds for the failing rows too: with --json a failure is a result like any other and leaves
    // standard error empty.
    EXPECT_TRUE(run.err.empty()) << run.err;
    const Json object = onlyJsonObject(run);
    EXPECT_EQ(object.value("target", ""), target);
    EXPECT_EQ(object.value("command", ""), row.args.front());
    // The default of -1 is no exit status, so a missing key fails here instead of passing for
    // success. The empty defaults of "target" and "command" work the same way.
    EXPECT_EQ(object.value("class", -1), row.exitCode);
    EXPECT_TRUE(lineMatches(object.value("message", ""), row.message, target))
        << object.value("message", "");
    EXPECT_EQ(object.value("reply", ""), row.reply);
    // Only presence and type are checked, as the time differs from run to run.
    EXPECT_TRUE(object.contains("elapsed_us") && object["elapsed_us"].is_number());
  }
}

// The generated names look like Program/Commands.PrintAndExitByTheirOutcome/Read, so a single row
// can be run with --gtest_filter.
INSTANTIATE_TEST_SUITE_P(Program, Commands, ::testing::ValuesIn(commandRows()),
                         [](const auto& rowInfo) { return rowInfo.param.name; });

// The simulator keeps its channels between runs of the program, so the write in the first run is
// what the later ones read back. Here the same simulator serves all four runs on purpose, unlike
// in the table above.
TEST(Program, JsonCarriesTheValuesReadAndEachWriteAllChannelWithKeysInOrder) {
  SimRunner sim({"--quiet"});
  const std::string target = targetOf(sim);
  ASSERT_EQ(runProgram({"-H", target, "write", "6", "out", "high"}).exitCode, 0);

  const Ended readRun = runProgram({"-H", target, "--json", "read", "6"});
  const Json read = onlyJsonObject(readRun);
  EXPECT_EQ(read.value("channel", -1), 6);
  // Compares parsed values, in which key order does not count; the order is checked separately on
  // the raw text below.
  EXPECT_EQ(read["values"], Json::parse(R"([{"channel":6,"mode":"output","level":"high"}])"));
  // The keys in the order of their names, as the program has always printed them.
  EXPECT_TRUE(
      readRun.out.starts_with("{\"channel\":6,\"class\":0,\"command\":\"read\","
                              "\"elapsed_us\":"))
      << readRun.out;
  // The value of elapsed_us is not known beforehand, so the line is checked in two pieces: up to
  // that number, and from the comma after it to the line end.
  EXPECT_NE(readRun.out.find(",\"message\":\"ch6 output high\",\"outcome\":\"ok\",\"reply\":\"01 "
                             "01 03 06 01 01\",\"target\":\"" +
                             target +
                             "\",\"values\":[{\"channel\":6,\"level\":\"high\",\"mode\":"
                             "\"output\"}]}\n"),
            std::string::npos)
      << readRun.out;

  // Channel 6 was written and channel 5 was not, so a reply decoded one channel off would show in
  // one of these two checks.
  const Json all = onlyJsonObject(runProgram({"-H", target, "--json", "read-all"}))["values"];
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[6].value("mode", ""), "output");
  EXPECT_EQ(all[5].value("mode", ""), "input");

  // Mode 0 with level 1 is a valid pair: the channel stays an input and its level is still
  // written, hence "input high" below.
  const Json channels = onlyJsonObject(
      runProgram({"-H", target, "--json", "write-all", "00000000/11111111"}))["channels"];
  ASSERT_EQ(channels.size(), 8u);
  // Equality of whole objects: an additional key in a channel's entry fails the test just as a
  // missing one does.
  EXPECT_EQ(channels[2], Json::parse(R"({"channel":2,"mode":"input","level":"high","class":0,
                                         "outcome":"ok","message":"ch2 input high written",
                                         "reply":"03 01 00"})"));
}

// --- Several targets ---------------------------------------------------------------------------

std::map<std::string, int> classesByTarget(const Ended& run) {
  // Turns one JSON line per target into a map, so that tests need not know in which order targets
  // finish. A second line for the same target would vanish in the map, which is why it is reported
  // as a failure before it is stored.
  std::map<std::string, int> classes;
  for (const std::string& line : run.outLines()) {
    const Json object = jsonOf(line);
    EXPECT_FALSE(object.is_discarded()) << line;
    if (object.is_discarded()) continue;
    EXPECT_EQ(classes.count(object.value("target", "")), 0u) << line;
    classes[object.value("target", "")] = object.value("class", -1);
  }
  return classes;
}

// The three targets give classes 6, 0 and 3, and the run exits with 6, the highest of them.
TEST(Program, SeveralTargetsEachGetTheirOwnResultAndTheWorstClass) {
  SimRunner good({"--quiet"});
  SimRunner silent({"--quiet", "--silent"});
  const RefusingPort refusing;
  const std::string refused = refusing.target();
  // The silent target uses up the whole second, while the other two are done as soon as they are
  // answered or refused. That gap is what makes the order of the last check dependable.
  const Ended run = runProgram({"-H", targetOf(silent), "-H", targetOf(good), "-H", refused,
                                "--timeout", "1000", "--json", "read-all"});

  EXPECT_EQ(run.exitCode, 6);
  const std::map<std::string, int> classes = classesByTarget(run);
  EXPECT_EQ(classes,
            (std::map<std::string, int>{{targetOf(good), 0}, {targetOf(silent), 6}, {refused, 3}}));
  // Listed first, reported last: the others did not wait for it.
  ASSERT_FALSE(run.outLines().empty());
  EXPECT_NE(run.outLines().back().find(targetOf(silent)), std::string::npos);
}

TEST(Program, AFleetFromAHostsFileReportsEveryDeviceOnce) {
  // Four times as many devices as --parallel allows at once, so most of them have to wait for a
  // place, and none may be lost or done twice on the way.
  constexpr int DEVICES = 32;
  // The fault is set on device 7 alone and for command 4, the one read-all sends. That device must
  // end with class 4 and the other 31 with 0, which also shows that results are not mixed up
  // between targets.
  SimRunner fleet({"--quiet", "--devices", std::to_string(DEVICES), "--fault-device", "7",
                   "--fail-command", "4"});
  TempDir dir;
  std::string hosts = "# the rack under test\n";
  std::map<std::string, int> expected;
  for (int device = 0; device < DEVICES; ++device) {
    hosts += targetOf(fleet, device) + "\n";
    expected[targetOf(fleet, device)] = device == 7 ? 4 : 0;
  }
  const Ended run = runProgram(
      {"--hosts-file", dir.write("rack.txt", hosts), "--parallel", "8", "--json", "read-all"});
  EXPECT_EQ(run.exitCode, 4);
  // Equality of the maps catches a missing device, an additional one and a wrong class;
  // classesByTarget itself catches a device reported twice.
  EXPECT_EQ(classesByTarget(run), expected);
}

TEST(Program, APortRangeIsATargetPerPort) {
  SimRunner fleet({"--quiet", "--devices", "4", "--fault-device", "2", "--fail-command", "4"});
  // Both ends belong to the range: with port() 5000, four devices give a range that ends in
  // 5000-5003 and four targets. The fault on device 2 shows that each result is filed under its
  // own port.
  const std::string range =
      fleet.host() + ":" + std::to_string(fleet.port()) + "-" + std::to_string(fleet.lastPort());
  const Ended run = runProgram({"-H", range, "--json", "read-all"});
  EXPECT_EQ(run.exitCode, 4);
  EXPECT_EQ(classesByTarget(run), (std::map<std::string, int>{{targetOf(fleet, 0), 0},
                                                              {targetOf(fleet, 1), 0},
                                                              {targetOf(fleet, 2), 4},
                                                              {targetOf(fleet, 3), 0}}));
}

TEST(Program, SuccessLinesNameTheirTargetWhenThereAreSeveral) {
  SimRunner first({"--quiet"});
  SimRunner second({"--quiet"});
  const Ended run = runProgram({"-H", targetOf(first), "-H", targetOf(second), "read", "1"});
  EXPECT_EQ(run.exitCode, 0);
  // Two targets may finish in either order, so both sides are sorted. The expected lines need it
  // as well, since the order of the two ports as text is not known.
  Lines lines = run.outLines();
  std::sort(lines.begin(), lines.end());
  Lines expected{targetOf(first) + " ch1 input low", targetOf(second) + " ch1 input low"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

// Covers both forms of a channel list, a range and single numbers with commas. Channel 5 is set
// first, so that it can be told apart from the channels never written.
TEST(Program, AChannelListIsReadChannelByChannelOnEveryTarget) {
  SimRunner sim({"--quiet"});
  const std::string target = targetOf(sim);
  ASSERT_EQ(runProgram({"-H", target, "write", "5", "out", "high"}).exitCode, 0);
  const Ended range = runProgram({"-H", target, "read", "0-3"});
  EXPECT_EQ(range.exitCode, 0);
  EXPECT_EQ(range.outLines(),
            (Lines{"ch0 input low", "ch1 input low", "ch2 input low", "ch3 input low"}));
  // The list runs against the order of the numbers on purpose: results come in the order given,
  // channel 5 before channel 1. With --json each channel gets a line of its own.
  const Ended list = runProgram({"-H", target, "--json", "read", "5,1"});
  EXPECT_EQ(list.exitCode, 0);
  const Lines lines = list.outLines();
  ASSERT_EQ(lines.size(), 2u) << list.out;
  EXPECT_EQ(jsonOf(lines[0]).value("message", ""), "ch5 output high");
  EXPECT_EQ(jsonOf(lines[1]).value("message", ""), "ch1 input low");

  // Two targets: each channel on each, the worst class.
  const RefusingPort refusing;
  const std::string refused = refusing.target();
  const Ended fleet = runProgram({"-H", target, "-H", refused, "read", "1,5"});
  EXPECT_EQ(fleet.exitCode, 3);
  // Sorted, so that the check does not rest on the order in which the lines came; the expected
  // lines below are already in sorted order. The failures are not sorted: they belong to one
  // target, which takes its channels in the order of the list.
  Lines out = fleet.outLines();
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (Lines{target + " ch1 input low", target + " ch5 output high"}));
  EXPECT_EQ(fleet.errLines(),
            (Lines{refused + " read ch1: could not connect: Connection refused",
                   refused + " read ch5: could not connect: Connection refused"}));
}

// --- Snapshot and restore ----------------------------------------------------------------------

TEST(Program, ReadAllsOutputGoesBackWithWriteAllFromAFileOrStandardInput) {
  // The second and third simulator start with nothing written, so they can match the first only if
  // write-all really carried the state over.
  SimRunner first({"--quiet"});
  SimRunner second({"--quiet"});
  SimRunner third({"--quiet"});
  // A state with three different kinds of channel: 0 and 7 output high, 3 output low, the rest
  // input low. Modes and levels swapped by mistake would give another result.
  ASSERT_EQ(runProgram({"-H", targetOf(first), "write-all", "10010001/10000001"}).exitCode, 0);
  const Ended saved = runProgram({"-H", targetOf(first), "read-all"});
  ASSERT_EQ(saved.exitCode, 0);

  TempDir dir;
  // The text lines of read-all are saved unchanged, not the digit form. They reach write-all in
  // two ways, as @ with a path and as - for standard input.
  const std::string state = dir.write("state.txt", saved.out);
  EXPECT_EQ(runProgram({"-H", targetOf(second), "write-all", "@" + state}).exitCode, 0);
  ProgramIo piped;
  piped.input = saved.out;
  EXPECT_EQ(runProgram({"-H", targetOf(third), "write-all", "-"}, piped).exitCode, 0);

  for (const SimRunner* copy : {&second, &third})
    EXPECT_EQ(runProgram({"-H", targetOf(*copy), "read-all"}).out, saved.out);
}

// --- Input that is not a regular file -----------------------------------------------------------

TEST(Program, AHostsFileMayBeStandardInputAPipeOrAFifo) {
  // The same hosts text comes in three ways, none of which has a size to ask for or a position to
  // go back to. The program has to read until the end of input each time.
  SimRunner sim({"--quiet"});
  const std::string hosts = "# from a pipe\n" + targetOf(sim) + "\n";
  TempDir dir;

  // Standard input, named -.
  ProgramIo standardInput;
  standardInput.input = hosts;
  const Ended fromStandardInput = runProgram({"--hosts-file", "-", "read", "2"}, standardInput);
  EXPECT_EQ(fromStandardInput.exitCode, 0) << fromStandardInput.err;
  EXPECT_EQ(fromStandardInput.outLines(), Lines{"ch2 input low"});

  // A FIFO, written while the program reads it.
  const std::string fifo = dir.file("hosts.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The writer needs a thread of its own: opening a FIFO for writing blocks until someone opens it
  // for reading, and that is the program started below. Opened on this thread, it would wait for a
  // reader not yet started.
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    // A byte at a time: the program reads what has come until the end.
    for (const char piece : hosts)
      if (::write(fd, &piece, 1) != 1) break;
    ::close(fd);
  });
  const Ended fromFifo = runProgram({"--hosts-file", fifo, "read", "2"});
  writer.join();
  EXPECT_EQ(fromFifo.exitCode, 0) << fromFifo.err;
  EXPECT_EQ(fromFifo.outLines(), Lines{"ch2 input low"});

  // A pipe by its /dev/fd name, as the shell's <(...) gives it: a Linux name.
  if (DIO_UNDER_WINE) return;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The text is far smaller than a pipe's buffer, so it can be written before anyone reads. The
  // write end must be closed before the program starts, as a pipe reports its end only when no
  // writer is left.
  ASSERT_EQ(::write(pipeFds[1], hosts.data(), hosts.size()), static_cast<ssize_t>(hosts.size()));
  ::close(pipeFds[1]);
  ProgramIo fromPipe;
  // The pipe becomes the program's standard input, which is why the name passed below is
  // /dev/fd/0.
  fromPipe.inputFd = pipeFds[0];
  const Ended fromDevFd = runProgram({"--hosts-file", "/dev/fd/0", "read", "2"}, fromPipe);
  ::close(pipeFds[0]);
  EXPECT_EQ(fromDevFd.exitCode, 0) << fromDevFd.err;
  EXPECT_EQ(fromDevFd.outLines(), Lines{"ch2 input low"});
}

// --- Output that cannot be written
// ----------------------------------------------------------------

TEST(Program, AFullDiskEndsTheRunWithClassOneAndOneLine) {
  SimRunner sim({"--quiet"});
  // Opening /dev/full succeeds and each write to it fails with ENOSPC, which gives a full disk
  // without filling one.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ProgramIo toFull;
  toFull.outFd = full;
  // One run that talks to a device and one that only prints text: both must notice the failed
  // write and end with 1, although nothing else went wrong.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-H", targetOf(sim), "read-all"},
        std::vector<std::string>{"--version"}}) {
    const Ended standardOutput = runProgram(arguments, toFull);
    EXPECT_EQ(standardOutput.exitCode, 1) << arguments.back();
    EXPECT_EQ(standardOutput.errLines(),
              Lines{"corvane-dio: cannot write standard output: No space left on device"});
  }
  ::close(full);

  // Here standard output works and only the log fails. The message names the log file, so that the
  // two cases can be told apart.
  const Ended log = runProgram({"-H", targetOf(sim), "--log", "/dev/full", "read", "3"});
  EXPECT_EQ(log.exitCode, 1);
  EXPECT_EQ(log.errLines(),
            Lines{"corvane-dio: cannot write log file /dev/full: No space left on device"});
}

TEST(Program, WatchEndsWhenItsReaderHasGone) {
  if (DIO_UNDER_WINE) GTEST_SKIP() << "Wine shows no reader gone from a Linux pipe";
  SimRunner sim({"--quiet"});
  // As `watch | head -1`: one line read, then the reader goes.
  Program watch({"-H", targetOf(sim), "--interval", "20", "watch"});
  ASSERT_TRUE(watch.waitForOut([](const std::string& out) {
    return out.find('\n') != std::string::npos;
  })) << watch.out();
  // With the read end closed, a write to the pipe raises SIGPIPE or, where that is ignored, fails
  // with EPIPE. The exit status of 1 expected below asks for an orderly end, not for death by the
  // signal.
  watch.closeOut();
  // Without --count, watch has no end of its own, so the wait is bounded and inTime tells an end
  // by itself from one that did not come.
  const Ended ended = watch.finish(std::chrono::seconds(10));
  EXPECT_TRUE(ended.inTime) << "watch went on writing to a closed pipe";
  EXPECT_EQ(ended.exitCode, 1);
  // Quietly, as a pipe's reader that has had enough is no error worth a line.
  EXPECT_EQ(ended.err, "");
}

// --- Stop signals -------------------------------------------------------------------------------

TEST(Program, AStopSignalEndsAFleetWithEveryPrintedLineWhole) {
  // 16 prompt devices and 16 that take 10 s: the prompt ones are printed, then the signal comes.
  SimRunner prompt({"--quiet", "--devices", "16"});
  // The delay is what keeps these 16 devices unanswered when the signal arrives, so the program is
  // stopped in the middle of its work.
  SimRunner slow({"--quiet", "--devices", "16", "--delay-ms", "10000"});
  const std::vector<int> stops =
      DIO_UNDER_WINE ? std::vector<int>{SIGINT} : std::vector<int>{SIGTERM, SIGHUP, SIGINT};
  for (const int signal : stops) {
    SCOPED_TRACE(strsignal(signal));
    // 32 at once covers all devices of both simulators. With fewer places, slow devices could hold
    // them for 10 s and keep prompt ones from being printed before the signal.
    std::vector<std::string> arguments{"--json", "--parallel", "32"};
    for (int device = 0; device < 16; ++device) {
      arguments.insert(arguments.end(),
                       {"-H", targetOf(prompt, device), "-H", targetOf(slow, device)});
    }
    arguments.push_back("read-all");
    Program program(arguments);
    // 16 line ends mean that each prompt device has been reported. A signal sent earlier could cut
    // off one of them, and the exact count below would fail.
    ASSERT_TRUE(program.waitForOut([](const std::string& out) {
      return std::count(out.begin(), out.end(), '\n') >= 16;
    })) << program.out();
    program.signal(signal);
    const Ended ended = program.finish(std::chrono::seconds(10));
    EXPECT_TRUE(ended.inTime);
    // The shell's convention for a program ended by a signal: 130 for SIGINT (2), 143 for SIGTERM
    // (15), 129 for SIGHUP (1).
    EXPECT_EQ(ended.exitCode, 128 + signal);
    EXPECT_TRUE(ended.out.ends_with("\n"));
    const Lines lines = ended.outLines();
    // Exactly the prompt devices: a target still waiting when the signal comes leaves no line.
    // Together with the final line end and the parsing below, this shows that no line was cut
    // short.
    EXPECT_EQ(lines.size(), 16u) << ended.out;
    for (const std::string& line : lines) {
      const Json object = jsonOf(line);
      EXPECT_FALSE(object.is_discarded()) << line;
      EXPECT_EQ(object.value("class", -1), 0) << line;
    }
  }
}

// --- watch --------------------------------------------------------------------------------------

bool hasLines(const std::string& out, std::size_t count) {
  // Counts line ends, so a last line that is still being written does not count yet.
  return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= count;
}

TEST(Program, WatchPrintsTheFirstReadingThenOnlyChangesAndEndsOnCtrlCWithASummary) {
  SimRunner sim({"--quiet"});
  const std::string target = targetOf(sim);
  Program watch({"-H", target, "--interval", "50", "watch"});
  // Eight lines are the complete first reading. Only after it does the write below count as a
  // change; made earlier, it could be part of the first reading and no change would be printed.
  ASSERT_TRUE(watch.waitForOut([](const std::string& out) { return hasLines(out, 8); }))
      << watch.out();

  // A second client changes channel 3 between two readings.
  ASSERT_EQ(runProgram({"-H", target, "write", "3", "out", "high"}).exitCode, 0);
  ASSERT_TRUE(watch.waitForOut([](const std::string& out) {
    return out.find("ch3 output high") != std::string::npos;
  })) << watch.out();
  watch.signal(SIGINT);
  const Ended ended = watch.finish();

  // For watch, Ctrl-C is the normal way to end, so the status is 0 and not the 130 that a stopped
  // read-all gives.
  EXPECT_EQ(ended.exitCode, 0);
  EXPECT_EQ(ended.err, "");
  const Lines lines = ended.outLines();
  // The least there can be: eight lines of the first reading, one change and the summary.
  ASSERT_GE(lines.size(), 10u) << ended.out;
  Lines changes;
  // Stops before the last line, the summary, which has no time in front. The other lines are kept
  // without theirs, as only the text can be compared.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_search(lines[i], ISO_TIME)) << lines[i];
    changes.push_back(lines[i].substr(lines[i].find(' ') + 1));
  }
  // A write sets the mode, then the level: a reading may fall between the two.
  Lines expected = allChannels("ch%1 input low");
  // Ten lines mean that a reading fell between the two steps and saw the new mode with the old
  // level. Nine mean that the first reading after the write already saw both. Either is right, so
  // the expected list follows the count.
  if (changes.size() == 10) expected.push_back("ch3 output low");
  expected.push_back("ch3 output high");
  EXPECT_EQ(changes, expected);
  std::smatch match;
  // The dots of the target are escaped, as an unescaped dot would match any character. The number
  // of exchanges depends on timing and is captured for the check below.
  ASSERT_TRUE(std::regex_match(
      lines.back(), match,
      std::regex("^" + replaced(target, ".", "\\.") + " watch: (\\d+) exchanges, 0 failures$")))
      << lines.back();
  // At least two: the reading printed first and the one that saw channel 3 change.
  EXPECT_GE(std::stoi(match[1]), 2);
}

TEST(Program, WatchWithACountEndsByItselfWithTheWorstClassOfItsReadings) {
  SimRunner good({"--quiet"});
  const RefusingPort refusing;
  const std::string refused = refusing.target();
  const Ended run = runProgram(
      {"-H", targetOf(good), "-H", refused, "--interval", "20", "--count", "3", "--json", "watch"});

  EXPECT_EQ(run.exitCode, 3);
  Lines summaries;
  // Counts the lines about failed readings apart from the summaries, which have "summary": true.
  // The default of false puts each line without that key among the readings.
  int failureLines = 0;
  for (const std::string& line : run.outLines()) {
    const Json object = jsonOf(line);
    if (object.value("summary", false)) {
      summaries.push_back(object.value("target", "") + " " +
                          std::to_string(object.value("exchanges", -1)) + "/" +
                          std::to_string(object.value("failures", -1)));
    } else if (object.value("class", -1) == 3) {
      ++failureLines;
    }
  }
  // Failed attempts count as exchanges too, so both targets reach 3. The list is not sorted: the
  // summaries come in the order of the -H options.
  EXPECT_EQ(summaries, (Lines{targetOf(good) + " 3/0", refused + " 3/3"}));
  // The same failure again is no change: said once.
  EXPECT_EQ(failureLines, 1);
}

TEST(Program, WatchStoppedAfterEveryReadingFailedExitsWithTheirClass) {
  SimRunner good({"--quiet"});
  const RefusingPort refusing;
  const std::string refused = refusing.target();
  // One target that never read well fails the run, as ping fails with no reply at all.
  Program watch({"-H", targetOf(good), "-H", refused, "--interval", "20", "watch"});
  // Both waits are needed before the signal: the first shows that the good target has been read,
  // the next that the refused one has failed. Stopped earlier, the run might not have seen the
  // failure that decides its status.
  ASSERT_TRUE(watch.waitForOut([](const std::string& out) { return hasLines(out, 8); }));
  ASSERT_TRUE(watch.waitForErr([](const std::string& err) { return hasLines(err, 1); }));
  watch.signal(SIGINT);
  const Ended ended = watch.finish();
  // Being stopped by hand does not hide the failure: the status is 3, the class of the target that
  // never answered.
  EXPECT_EQ(ended.exitCode, 3) << ended.out;
  // The same failure again is no change: said once.
  ASSERT_EQ(ended.errLines().size(), 1u) << ended.err;
  EXPECT_TRUE(
      ended.errLines().front().ends_with(refused + " watch: could not connect: Connection refused"))
      << ended.err;

  // Every target read well at least once: a good end.
  Program alone({"-H", targetOf(good), "--interval", "20", "watch"});
  ASSERT_TRUE(alone.waitForOut([](const std::string& out) { return hasLines(out, 8); }));
  // SIGTERM ends watch as well as Ctrl-C does, with 0 and not 143.
  alone.signal(DIO_UNDER_WINE ? SIGINT : SIGTERM);
  EXPECT_EQ(alone.finish().exitCode, 0);
}

TEST(Program, WatchSaysOneExchangeAndOneFailureInTheSingular) {
  const RefusingPort refusing;
  const std::string refused = refusing.target();
  const Ended run = runProgram({"-H", refused, "--count", "1", "watch"});
  EXPECT_EQ(run.exitCode, 3);
  // Standard output holds the summary alone, as without --json the failure itself goes to standard
  // error.
  EXPECT_EQ(run.outLines(), Lines{refused + " watch: 1 exchange, 1 failure"});
}

// --- The log and the trace ---------------------------------------------------------------------

Lines logLines(const std::string& path) {
  // Opened as binary, so that the bytes are seen as the program wrote them, and split by the same
  // function as its output, so that the two can be compared line by line.
  std::ifstream file(path, std::ios::binary);
  return Ended::lines(std::string(std::istreambuf_iterator<char>(file), {}));
}

TEST(Program, LogAppendsEveryLineBehindItsTime) {
  SimRunner sim({"--quiet"});
  const std::string target = targetOf(sim);
  const RefusingPort refusing;
  const std::string refused = refusing.target();
  TempDir dir;
  const std::string log = dir.file("dio.log");
  ASSERT_EQ(runProgram({"-H", target, "--log", log, "write", "3", "out", "high"}).exitCode, 0);
  ASSERT_EQ(runProgram({"-H", refused, "--log", log, "read", "3"}).exitCode, 3);

  const Lines lines = logLines(log);
  // Two lines from each run, the "run: " line and the result. Four in all show that the second run
  // added to the file instead of starting it anew.
  ASSERT_EQ(lines.size(), 4u) << joined(lines);
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line, ISO_TIME)) << line;
  // The line without its time: everything behind the first space.
  const auto text = [&](std::size_t i) { return lines[i].substr(lines[i].find(' ') + 1); };
  EXPECT_TRUE(text(0).starts_with("run: ") && text(0).ends_with(" write 3 out high")) << text(0);
  EXPECT_EQ(text(1), "ch3 output high written");
  EXPECT_TRUE(text(2).ends_with(" read 3")) << text(2);
  // The log keeps failures next to results, so this line, printed on standard error, is found here
  // too.
  EXPECT_EQ(text(3), refused + " read ch3: could not connect: Connection refused");

  // A read-all's channel lines: bare on standard output, each behind a time of its own in the log.
  const Ended all = runProgram({"-H", target, "--log", log, "read-all"});
  ASSERT_EQ(all.exitCode, 0);
  const Lines out = all.outLines();
  ASSERT_EQ(out.size(), 8u) << all.out;
  EXPECT_EQ(out[3], "ch3 output high");
  const Lines after = logLines(log);
  // The four lines from before, one "run: " line and eight channels make 13. The "run: " line has
  // index 4, so the channels start at 5.
  ASSERT_EQ(after.size(), 13u) << joined(after);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_TRUE(std::regex_search(after[5 + i], ISO_TIME)) << after[5 + i];
    EXPECT_EQ(after[5 + i].substr(after[5 + i].find(' ') + 1), out[i]);
  }
}

// --- Files as Windows makes them
// ------------------------------------------------------------------

// The name Windows gives a Linux path under Wine, whose drive Z: is the Linux root.
std::string windowsName(const std::string& path) {
  // Turns "/tmp/a b" into "Z:\tmp\a b"; spaces need no care, as the name is passed as one argument
  // and not through a shell.
  std::string name = "Z:" + path;
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

TEST(Program, HostsFilesFromWindowsEditorsAndPathsWithSpacesAndAnyLetters) {
  SimRunner sim({"--quiet"});
  TempDir dir;
  // Notepad's way: a byte order mark, CRLF line ends; in a folder whose name has a space and a
  // letter beyond ASCII, which every line shows by its UTF-8 bytes, escaped, on either system.
  const std::string folder = dir.file(
      "Pr\xc3\xbc"
      "fstand 4");
  // The doubled backslashes make this the literal text \xc3\xbc, as the program prints it. In the
  // folder's own name above they are real bytes, and that literal is split in two because a hex
  // escape takes in all hex digits that follow: the f of "fstand" would become part of it.
  const std::string shown = dir.path() + "/Pr\\xc3\\xbcfstand 4";
  std::filesystem::create_directory(folder);
  const std::string hosts = folder + "/rack hosts.txt";
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the program opens it.
  std::ofstream(hosts, std::ios::binary) << "\xEF\xBB\xBF# bench 4\r\n"
                                         << targetOf(sim) << "\r\n\r\n";
  std::ofstream(folder + "/empty hosts.txt", std::ios::binary) << "\xEF\xBB\xBF\r\n# none yet\r\n";
  const std::string log = folder + "/dio run.log";

  std::vector<std::string> names{hosts};
  // Under Wine the same file is given by both kinds of name, and each must lead to it.
  if (DIO_UNDER_WINE) names.push_back(windowsName(hosts));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Ended run = runProgram({"--hosts-file", name, "--log", log, "read", "2"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.outLines(), Lines{"ch2 input low"});
    EXPECT_EQ(run.err, "");
  }
  const Lines logged = logLines(log);
  // Each run adds its "run: " line and one result, so the count grows with the number of names
  // tried.
  ASSERT_EQ(logged.size(), 2 * names.size()) << joined(logged);
  // Looks only at the first run, which used the Linux name on either system. The command line is
  // logged with its paths unquoted and the two bytes of the letter escaped.
  EXPECT_TRUE(logged[0].ends_with(" --hosts-file " + shown + "/rack hosts.txt --log " + shown +
                                  "/dio run.log read 2"))
      << logged[0];
  EXPECT_TRUE(logged[1].ends_with(" ch2 input low")) << logged[1];

  const Ended empty = runProgram({"--hosts-file", folder + "/empty hosts.txt", "read-all"});
  // A file with only a byte order mark, a blank line and a comment is valid but leaves nothing to
  // do. That counts as wrong usage, 2, not as a success with no targets.
  EXPECT_EQ(empty.exitCode, 2);
  EXPECT_EQ(empty.errLines(), Lines{"corvane-dio: hosts file \"" + shown +
                                    "/empty hosts.txt\" names no target (see corvane-dio --help)"});
}

TEST(Program, WatchLinesInTheLogCarryOneTime) {
  SimRunner sim({"--quiet"});
  TempDir dir;
  const std::string log = dir.file("watch.log");
  const Ended run = runProgram({"-H", targetOf(sim), "--log", log, "--count", "1", "watch"});
  ASSERT_EQ(run.exitCode, 0);
  const Lines lines = logLines(log);
  // run:, eight channels, the summary.
  ASSERT_EQ(lines.size(), 10u) << joined(lines);
  for (std::size_t i = 1; i <= 8; ++i) {
    // The line as printed: its own time, then the channel; no second time in front.
    EXPECT_EQ(lines[i], run.outLines()[i - 1]);
    const std::string rest = lines[i].substr(lines[i].find(' ') + 1);
    EXPECT_FALSE(std::regex_search(rest, ISO_TIME)) << lines[i];
    EXPECT_TRUE(rest.starts_with("ch")) << lines[i];
  }
}

TEST(Program, VerboseShowsEveryFrameWithDirectionTargetAndTime) {
  SimRunner sim({"--quiet"});
  const std::string target = targetOf(sim);
  const Ended run = runProgram({"-H", target, "-v", "read-all"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.outLines(), allChannels("ch%1 input low"));
  // Seconds with six decimals behind a plus sign, such as "+0.001234", then the target with its
  // dots escaped. Frames follow behind > when sent and < when received.
  const std::string prefix = R"(^\+\d+\.\d{6} )" + replaced(target, ".", "\\.") + " ";
  const std::regex sent(prefix + "> 04 00 01 00$");
  const std::regex received(prefix + "< " + READ_ALL_ZERO_REPLY + "$");
  const Lines err = run.errLines();
  // Exactly one frame each way: read-all gets all eight channels in a single exchange. The $ in
  // the patterns makes sure that nothing follows the last byte.
  EXPECT_EQ(std::count_if(err.begin(), err.end(),
                          [&](const std::string& line) { return std::regex_search(line, sent); }),
            1)
      << run.err;
  EXPECT_EQ(
      std::count_if(err.begin(), err.end(),
                    [&](const std::string& line) { return std::regex_search(line, received); }),
      1)
      << run.err;
}

TEST(Program, IPv4TextReachesTheAddressTheWindowReads) {
  // Leading zeros are decimal: 127.0.0.10, where the system's resolver would go to 127.0.0.8.
  const Ended run =
      runProgram({"-v", "--connect-timeout", "500", "-H", "127.0.0.010:1", "read", "0"});
  // No device is needed, as only the address tried matters. Whether the attempt is refused or runs
  // out of time, the class is 3, and the last check stops before the reason so that either will
  // do.
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find(" * connecting to 127.0.0.10 port 1\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("127.0.0.10:1 read ch0: could not connect"), std::string::npos) << run.err;
}

// --- Bad input ----------------------------------------------------------------------------------

class UsageErrors : public ::testing::TestWithParam<clitest::UsageRow> {};

TEST_P(UsageErrors, SayWhatIsWrongInOneLineAndSendNothing) {
  // Rows name their files without knowing the temporary folder. inDir puts its path into the
  // arguments and into the expected problem alike, after writeUsageFiles has made the files.
  const clitest::UsageRow& row = GetParam();
  TempDir dir;
  clitest::writeUsageFiles(dir);
  // A good target beside the bad input: had anything been sent, the device would have seen it.
  SimRunner sim;
  std::vector<std::string> arguments{"-H", targetOf(sim)};
  for (const std::string& argument : row.args)
    arguments.push_back(clitest::inDir(argument, dir.path()));
  const std::string problem = clitest::inDir(row.problem, dir.path());

  const Ended run = runProgram(arguments);

  // 2 is the status for wrong usage, apart from 3 to 6, which need an attempt to reach a device.
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  const Lines err = run.errLines();
  ASSERT_EQ(err.size(), 1u) << run.err;
  EXPECT_TRUE(err[0].starts_with("corvane-dio: " + problem))
      << err[0] << "\n  expected " << problem;
  EXPECT_TRUE(err[0].ends_with("(see corvane-dio --help)")) << err[0];
  // Printable ASCII only, from space to ~, so control characters and bytes beyond ASCII must have
  // been escaped. Where char is signed, bytes from 0x80 up are negative and fail the first half of
  // the test; elsewhere they fail the second.
  for (const char c : err[0]) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << err[0];
  // Comes after the program has ended, because the probe connects as a client itself.
  EXPECT_TRUE(simHadNoClient(sim)) << sim.output();
}

INSTANTIATE_TEST_SUITE_P(Program, UsageErrors, ::testing::ValuesIn(clitest::usageRows()),
                         [](const auto& rowInfo) { return rowInfo.param.name; });
// The same test over a second table; the prefix Panel keeps its names apart from those of the
// first.
INSTANTIATE_TEST_SUITE_P(Panel, UsageErrors, ::testing::ValuesIn(clitest::panelUsageRows()),
                         [](const auto& rowInfo) { return rowInfo.param.name; });

TEST(Program, HelpAndVersionAreWhatTheManualPageIsMadeFrom) {
  const Ended version = runProgram({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  ASSERT_EQ(version.outLines().size(), 1u);
  // Matches the whole output, name, two numbers and one line end, so an additional word or line
  // fails.
  EXPECT_TRUE(std::regex_search(version.out, std::regex("^corvane-dio \\d+\\.\\d+\n$")))
      << version.out;

  const Ended help = runProgram({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  const Lines lines = help.outLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("Usage: corvane-dio "));
  // The sections help2man turns into the page's own.
  for (const char* heading : {"Exit status:", "Options:", "Examples:"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), heading), 1) << heading;
  // Each exit status from 0 to 6 must start exactly one line, with two spaces on either side of
  // the digit. An additional help line that begins the same way would break the count.
  for (const char* code : {"  0  ", "  1  ", "  2  ", "  3  ", "  4  ", "  5  ", "  6  "})
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.starts_with(code); }),
              1)
        << code;
  // 80 columns is the usual width of a terminal; a longer line would wrap there.
  for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;
}

}  // namespace
