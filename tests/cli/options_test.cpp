// The command line as the program receives it, read in-process: what good input becomes, and
// every usage error with its one line. That bad input sends nothing, and the line as printed,
// are tested on the real program (program_test.cpp).

#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/temp_dir.h"
#include "cli/usage_rows.h"

namespace {

using cli::CommandKind;
using cli::ParsedCommandLine;
using clitest::TempDir;

// The strings stay with the caller, and argv only points into them. Tests pass a temporary list
// that is gone once the statement ends, yet read the result afterwards, so the result must own
// what it keeps.
ParsedCommandLine parse(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv{"corvane-dio"};
  // By reference: c_str() of a per-iteration copy would dangle before parseCommandLine reads it.
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  return cli::parseCommandLine(argv);
}

std::vector<std::string> targetNames(const cli::CliOptions& options) {
  std::vector<std::string> names;
  for (const corvane::dio::Target& target : options.targets) names.push_back(target.name());
  return names;
}

constexpr corvane::dio::ChannelState OUT_HIGH{corvane::dio::Mode::Output,
                                              corvane::dio::Level::High};
constexpr corvane::dio::ChannelState OUT_LOW{corvane::dio::Mode::Output, corvane::dio::Level::Low};
constexpr corvane::dio::ChannelState IN_HIGH{corvane::dio::Mode::Input, corvane::dio::Level::High};

TEST(CommandLine, CommandsAndTheirArguments) {
  const ParsedCommandLine write = parse({"write", "5", "Output", "LOW"});
  ASSERT_EQ(write.outcome, ParsedCommandLine::Outcome::Run) << write.error;
  EXPECT_EQ(write.options.command, CommandKind::Write);
  EXPECT_EQ(write.options.channels, std::vector<int>{5});
  EXPECT_EQ(write.options.setting, OUT_LOW);

  // Both forms of SETTINGS say the same, channel 0 first.
  const ParsedCommandLine entries =
      parse({"write-all", "out:high,in:low,0:1,input:0,in:low,in:low,in:low,1:low"});
  // The digits before the slash are the modes, 1 for output, and those after it the levels, 1 for
  // high, with channel 0 leftmost. Channel 2 has 0 and 1, an input that is high, as 0:1 says
  // above; channel 7 has 1 and 0, an output that is low.
  const ParsedCommandLine compact = parse({"write-all", "10000001/10100000"});
  ASSERT_EQ(entries.outcome, ParsedCommandLine::Outcome::Run) << entries.error;
  ASSERT_EQ(compact.outcome, ParsedCommandLine::Outcome::Run) << compact.error;
  EXPECT_EQ(entries.options.settings, compact.options.settings);
  // Equality alone would hold if both forms were misread alike, so three channels are held against
  // fixed states: one with both digits set, one with the level only, one with the mode only.
  EXPECT_EQ(compact.options.settings[0], OUT_HIGH);
  EXPECT_EQ(compact.options.settings[2], IN_HIGH);
  EXPECT_EQ(compact.options.settings[7], OUT_LOW);
  // read-all reports a state in the compact form, which write-all takes back.
  EXPECT_EQ(corvane::dio::compactSettings(entries.options.settings), "10000001/10100000");

  // Options after the command are options all the same.
  const ParsedCommandLine after = parse({"read-all", "--json", "-v", "--timeout", "250"});
  ASSERT_EQ(after.outcome, ParsedCommandLine::Outcome::Run) << after.error;
  EXPECT_TRUE(after.options.json);
  EXPECT_TRUE(after.options.verbose);
  EXPECT_EQ(after.options.timeoutMs, 250);
}

TEST(CommandLine, ReadTakesAChannelOrAListReadInTheOrderGiven) {
  // A range includes both its ends, so 7-7 is one channel, and the list is not sorted: 6,0-1
  // expands to 6, 0, 1.
  const std::vector<std::pair<std::string, std::vector<int>>> lists = {
      {"3", {3}}, {"0-3", {0, 1, 2, 3}}, {"1,5", {1, 5}}, {"6,0-1", {6, 0, 1}}, {"7-7", {7}}};
  for (const auto& [text, channels] : lists) {
    const ParsedCommandLine read = parse({"read", text});
    ASSERT_EQ(read.outcome, ParsedCommandLine::Outcome::Run) << text << ": " << read.error;
    EXPECT_EQ(read.options.command, CommandKind::Read);
    EXPECT_EQ(read.options.channels, channels) << text;
  }
}

TEST(CommandLine, WaitAndPulseTakeOneChannelALevelAndTheirTimes) {
  struct Row {
    std::vector<std::string> args;
    CommandKind command;
    int channel;
    corvane::dio::ChannelState setting;  // wait: the level alone counts
    int pulseMs;
    int withinMs;
    int intervalMs;
    bool ordered;
  };
  const corvane::dio::ChannelState inHigh = IN_HIGH;
  const corvane::dio::ChannelState inLow{};
  // Rows without --within or --interval expect the defaults, pulse included, so those fields are
  // filled in for both commands.
  const std::vector<Row> rows = {
      // The bound on the whole wait is 30 s unless given; readings every --interval.
      {{"wait", "3", "high"}, CommandKind::Wait, 3, inHigh, 0, 30000, 200, false},
      {{"wait", "0", "0", "--within", "500", "--interval", "20", "--ordered"},
       CommandKind::Wait,
       0,
       inLow,
       0,
       500,
       20,
       true},
      // pulse drives an output.
      {{"pulse", "7", "HIGH", "250"}, CommandKind::Pulse, 7, OUT_HIGH, 250, 30000, 200, false},
      {{"--ordered", "pulse", "1", "0", "3600000"},
       CommandKind::Pulse,
       1,
       OUT_LOW,
       3600000,
       30000,
       200,
       true},
  };
  for (const Row& row : rows) {
    const ParsedCommandLine parsed = parse(row.args);
    // Placed before the ASSERT so that a failure below names its row, as "wait 3" or "--ordered
    // pulse". at(1) throws on a row with fewer than two arguments.
    SCOPED_TRACE(row.args.front() + " " + row.args.at(1));
    ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::Run) << parsed.error;
    const cli::CliOptions& options = parsed.options;
    EXPECT_EQ(options.command, row.command);
    EXPECT_EQ(options.channels, std::vector<int>{row.channel});
    EXPECT_EQ(options.setting.level, row.setting.level);
    // A wait has no direction to set, so its mode is left out of the comparison. For a pulse the
    // mode must be Output, though its command line does not state one.
    if (row.command == CommandKind::Pulse) {
      EXPECT_EQ(options.setting, row.setting);
    }
    EXPECT_EQ(options.pulseMs, row.pulseMs);
    EXPECT_EQ(options.withinMs, row.withinMs);
    EXPECT_EQ(options.intervalMs, row.intervalMs);
    EXPECT_EQ(options.ordered, row.ordered);
  }
  // Results in the targets' order are asked for of any command but watch.
  const ParsedCommandLine ordered = parse({"--ordered", "-H", "127.0.0.2", "read-all"});
  ASSERT_EQ(ordered.outcome, ParsedCommandLine::Outcome::Run) << ordered.error;
  EXPECT_TRUE(ordered.options.ordered);
  EXPECT_FALSE(parse({"read-all"}).options.ordered);
}

TEST(CommandLine, DefaultsAreTheTestersBoundsAndOneLocalTarget) {
  const ParsedCommandLine parsed = parse({"read-all"});
  ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::Run);
  // With no -H and no hosts file the list is not left empty: it holds this one address, with the
  // port that a hosts file entry without one also gets.
  EXPECT_EQ(targetNames(parsed.options), std::vector<std::string>{"127.0.0.1:5001"});
  EXPECT_EQ(parsed.options.timeoutMs, 3000);
  EXPECT_EQ(parsed.options.connectTimeoutMs, 3000);
  EXPECT_EQ(parsed.options.parallel, 64);
  EXPECT_EQ(parsed.options.intervalMs, 200);
  EXPECT_EQ(parsed.options.count, 0);
}

// Above the old bound of 1024 up to the documented one: what runs at once is then bounded by the
// descriptors alone.
TEST(CommandLine, ParallelTakesAPlantsRacks) {
  for (const int parallel : {1025, 16384, 65536}) {
    const ParsedCommandLine parsed = parse({"--parallel", std::to_string(parallel), "read-all"});
    ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::Run) << parallel << ": " << parsed.error;
    EXPECT_EQ(parsed.options.parallel, parallel);
  }
}

TEST(CommandLine, TargetsFromOptionsThenHostsFilesInOrderRangesIncluded) {
  TempDir dir;
  // Between them the lines hold a comment, a blank line, an address without a port, leading spaces
  // with a trailing comment, a carriage return before the newline, and a port range on a bracketed
  // IPv6 address.
  const std::string rack = dir.write(
      "rack.txt", "# rack 3\n\n10.0.3.1\n  10.0.3.2:5002   # the spare\r\n[::1]:6000-6002\n");
  const std::string spare = dir.write("spare.txt", "localhost:7001\n");

  // The last -H stands after both files on the line but comes before their targets in the result.
  // Options are gathered first, in their order, then the files in theirs, and -H and --host count
  // as the same option.
  const ParsedCommandLine parsed =
      parse({"-H", "localhost:7000", "--hosts-file", rack, "--host", "10.9.9.9:80-81",
             "--hosts-file", spare, "-H", "[fe80::1%lo]:5002", "read", "1"});
  ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::Run) << parsed.error;
  EXPECT_EQ(targetNames(parsed.options),
            (std::vector<std::string>{"localhost:7000", "10.9.9.9:80", "10.9.9.9:81",
                                      "[fe80::1%lo]:5002", "10.0.3.1:5001", "10.0.3.2:5002",
                                      "[::1]:6000", "[::1]:6001", "[::1]:6002", "localhost:7001"}));
}

TEST(CommandLine, WriteAllTakesReadAllsOutputOrSettingsFromAFile) {
  // Each saved line carries its own channel number, so ch1 may come before ch0. Output high on ch0
  // sets the first digit of both groups, input high on ch2 the third level, output low on ch7 the
  // eighth mode: 10000001/10100000.
  TempDir dir;
  // read-all's plain output, in any order, with a comment.
  const std::string saved = dir.write("state.txt",
                                      "# bench 4 before the test\n"
                                      "ch1 input low\nch0 output high\nch2 input high\n"
                                      "ch3 input low\nch4 input low\nch5 input low\n"
                                      "ch6 input low\nch7 output low\n");
  const std::string line = dir.write("line.txt", "10000001/10100000\n");
  for (const std::string& file : {saved, line}) {
    const ParsedCommandLine parsed = parse({"write-all", "@" + file});
    ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::Run) << file << ": " << parsed.error;
    EXPECT_EQ(corvane::dio::compactSettings(parsed.options.settings), "10000001/10100000") << file;
  }
}

class UsageErrorsInProcess : public ::testing::TestWithParam<clitest::UsageRow> {};

TEST_P(UsageErrorsInProcess, SayWhatIsWrongInOneLine) {
  const clitest::UsageRow& row = GetParam();
  TempDir dir;
  // Written before the parse, which opens the files a row names. Arguments and expected message go
  // through inDir with the same directory, so a path quoted in an error matches the one passed in.
  clitest::writeUsageFiles(dir);
  std::vector<std::string> arguments;
  for (const std::string& argument : row.args)
    arguments.push_back(clitest::inDir(argument, dir.path()));
  const std::string problem = clitest::inDir(row.problem, dir.path());

  const ParsedCommandLine parsed = parse(arguments);
  EXPECT_EQ(parsed.outcome, ParsedCommandLine::Outcome::Error);
  // Up to the " (" the program puts after it, when the row shows that.
  const std::string shown = parsed.error + " (";
  // A row may give only the start of the message. One that ends in " (" still matches when the
  // message stops there, because shown has those two characters added: "bad level" becomes "bad
  // level (".
  EXPECT_TRUE(shown.starts_with(problem)) << parsed.error << "\n  expected " << problem;
  EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
}

// The filter runs after the two tables are joined, so it holds for both: a row not marked
// inProcess is dropped here.
std::vector<clitest::UsageRow> rowsOfTheCommandLine() {
  std::vector<clitest::UsageRow> rows = clitest::usageRows();
  const std::vector<clitest::UsageRow> panel = clitest::panelUsageRows();
  rows.insert(rows.end(), panel.begin(), panel.end());
  std::erase_if(rows, [](const clitest::UsageRow& row) { return !row.inProcess; });
  return rows;
}

// GoogleTest makes the row's name part of the test's name, so names must be unique across both
// tables and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(CommandLine, UsageErrorsInProcess,
                         ::testing::ValuesIn(rowsOfTheCommandLine()),
                         [](const auto& rowInfo) { return rowInfo.param.name; });

// However long the input, each place that quotes it back says it in a short line with its
// length; none echoes it whole.
TEST(CommandLine, LongInputIsCutInEveryMessage) {
  const std::string huge(1'000'000, 'x');
  const std::string hugeBytes = "(1000000 bytes)";
  TempDir dir;
  // The length expected for this file is that of its line without the newline: 4 for "ch0 ",
  // 1000000, and 4 for " low" make 1000008.
  const std::string settingsFile = dir.write("settings.txt", "ch0 " + huge + " low\n");
  const std::string longPath = dir.path() + "/" + huge;
  // Seven good entries make the huge one the eighth, so the error is about that entry rather than
  // about how many there are.
  const std::string sevenEntries = "in:low,in:low,in:low,in:low,in:low,in:low,in:low,";
  struct LongRow {
    std::vector<std::string> args;
    std::string length;  // as the message says it
  };
  // Built by appending: gcc's -Wrestrict misreads "(" + std::string&& in this function.
  std::string pathBytes = "(";
  pathBytes += std::to_string(longPath.size());
  pathBytes += " bytes)";
  // The length tells which part is quoted. --json= and in: are left out of theirs, giving 1000000,
  // while an unknown option counts its dashes, 1000002, and a host its port, 1000005. After read 1
  // the extra argument gives 1000002, the 1 and one separator included.
  const std::vector<LongRow> rows = {
      {{huge}, hugeBytes},
      {{"--" + huge, "read-all"}, "(1000002 bytes)"},
      {{"read", huge}, hugeBytes},
      {{"read", "1", huge}, "(1000002 bytes)"},
      {{"read", "1," + huge}, hugeBytes},
      {{"read-all", huge}, hugeBytes},
      {{"write", huge, "out", "high"}, hugeBytes},
      {{"write", "3", huge, "high"}, hugeBytes},
      {{"write", "3", "out", huge}, hugeBytes},
      {{"write-all", huge}, hugeBytes},
      {{"write-all", sevenEntries + huge}, hugeBytes},
      {{"write-all", sevenEntries + "in:" + huge}, hugeBytes},
      {{"write-all", "@" + settingsFile}, "(1000008 bytes)"},
      {{"--timeout", huge, "read-all"}, hugeBytes},
      {{"--json=" + huge, "read-all"}, hugeBytes},
      {{"-H", huge + ":5001", "read-all"}, "(1000005 bytes)"},
      {{"--hosts-file", longPath, "read-all"}, pathBytes},
      {{"wait", huge, "high"}, hugeBytes},
      {{"wait", "3", huge}, hugeBytes},
      {{"pulse", "3", "high", huge}, hugeBytes},
      {{"--within", huge, "wait", "3", "high"}, hugeBytes},
  };
  for (const LongRow& row : rows) {
    const ParsedCommandLine parsed = parse(row.args);
    const std::string shownArgs = row.args.front().substr(0, 20) + " ...";
    EXPECT_EQ(parsed.outcome, ParsedCommandLine::Outcome::Error) << shownArgs;
    EXPECT_NE(parsed.error.find(row.length), std::string::npos) << parsed.error.substr(0, 400);
    // Its fixed words, and at most two quotes of 80 characters.
    EXPECT_LT(parsed.error.size(), 400u) << parsed.error.substr(0, 400);
  }
}

TEST(CommandLine, HelpAndVersionAreAskedFor) {
  EXPECT_EQ(parse({"--help"}).outcome, ParsedCommandLine::Outcome::Help);
  // A complete command before -h does not win: the outcome is Help, not Run. Case matters here,
  // since -H takes a host and -v means verbose.
  EXPECT_EQ(parse({"read", "3", "-h"}).outcome, ParsedCommandLine::Outcome::Help);
  EXPECT_EQ(parse({"--version"}).outcome, ParsedCommandLine::Outcome::Version);
  EXPECT_EQ(parse({"-V"}).outcome, ParsedCommandLine::Outcome::Version);
}

TEST(Help, FitsEightyColumnsAndListsEveryOptionAndExitCode) {
  const std::string help = cli::helpText();
  std::size_t lineNumber = 0;
  for (std::size_t start = 0; start < help.size(); ++lineNumber) {
    const std::size_t end = help.find('\n', start);
    // This must stop the test: with npos, start would become npos + 1, which wraps to 0, and the
    // loop would begin again without end.
    ASSERT_NE(end, std::string::npos) << "the help ends with a newline";
    EXPECT_LE(end - start, 80u) << "line " << lineNumber << ": " << help.substr(start, end - start);
    start = end + 1;
  }
  // The newline and two spaces tie the match to the start of an option's own line, so a mention
  // inside another option's text does not count.
  for (const char* option : {"-H, --host <ADDR[:PORT]>", "--hosts-file <FILE>", "--timeout <MS>",
                             "--connect-timeout <MS>", "--json", "-v, --verbose", "--log <FILE>",
                             "--parallel <N>", "--interval <MS>", "--count <N>", "--within <MS>",
                             "--ordered", "-h, --help", "-V, --version"})
    EXPECT_NE(help.find(std::string("\n  ") + option), std::string::npos) << option;
  const std::size_t status = help.find("\nExit status:\n");
  ASSERT_NE(status, std::string::npos);
  // The search starts at the heading, so a number in the text before it cannot pass for an exit
  // code.
  for (const char* code :
       {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  ", "\n  4  ", "\n  5  ", "\n  6  "})
    EXPECT_NE(help.find(code, status), std::string::npos) << code;
}

}  // namespace
