// The command line as the engine receives it: what good input becomes. Bad input, and that it
// sends nothing, is tested on the real program (program_test.cpp).

#include "cli/options.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <ostream>
#include <string>
#include <vector>

namespace {

using cli::CommandKind;
using cli::ParsedCommandLine;

ParsedCommandLine parse(QStringList arguments) {
  arguments.prepend(QStringLiteral("corvane-dio"));
  return cli::parseCommandLine(arguments);
}

QStringList targetNames(const cli::CliOptions& options) {
  QStringList names;
  for (const cli::Target& target : options.targets) names << target.name();
  return names;
}

struct TargetRow {
  const char* text;
  const char* name;  // as the output names it
  const char* host;  // as it is handed to the resolver or taken as an address
};

void PrintTo(const TargetRow& row, std::ostream* os) {
  *os << row.text;
}

class TargetSyntax : public ::testing::TestWithParam<TargetRow> {};

TEST_P(TargetSyntax, GivesHostAndPort) {
  const TargetRow& row = GetParam();
  QString error;
  const auto target = cli::parseTarget(QString::fromLatin1(row.text), error);
  ASSERT_TRUE(target.has_value()) << error.toStdString();
  EXPECT_EQ(target->name().toStdString(), row.name);
  EXPECT_EQ(target->host.toStdString(), row.host);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, TargetSyntax,
    ::testing::Values(TargetRow{"192.168.1.20", "192.168.1.20:5001", "192.168.1.20"},
                      TargetRow{"10.0.0.7:5002", "10.0.0.7:5002", "10.0.0.7"},
                      TargetRow{"localhost", "localhost:5001", "localhost"},
                      TargetRow{"Rack-3.example:80", "rack-3.example:80", "rack-3.example"},
                      TargetRow{"[::1]:5001", "[::1]:5001", "::1"},
                      TargetRow{"[::1]", "[::1]:5001", "::1"},
                      TargetRow{"fe80::2", "[fe80::2]:5001", "fe80::2"},
                      TargetRow{" 127.0.0.1:65535 ", "127.0.0.1:65535", "127.0.0.1"}));

TEST(CommandLine, CommandsAndTheirArguments) {
  const ParsedCommandLine write = parse({"write", "5", "Output", "LOW"});
  ASSERT_EQ(write.outcome, ParsedCommandLine::Outcome::Run) << write.error.toStdString();
  EXPECT_EQ(write.options.command.kind, CommandKind::Write);
  EXPECT_EQ(write.options.command.channel, 5);
  EXPECT_EQ(write.options.command.setting, (cli::ChannelSetting{1, 0}));

  // Both forms of SETTINGS say the same, channel 0 first.
  const ParsedCommandLine entries =
      parse({"write-all", "out:high,in:low,0:1,input:0,in:low,in:low,in:low,1:low"});
  const ParsedCommandLine compact = parse({"write-all", "10000001/10100000"});
  ASSERT_EQ(entries.outcome, ParsedCommandLine::Outcome::Run) << entries.error.toStdString();
  ASSERT_EQ(compact.outcome, ParsedCommandLine::Outcome::Run) << compact.error.toStdString();
  EXPECT_EQ(entries.options.command.settings, compact.options.command.settings);
  EXPECT_EQ(compact.options.command.settings[0], (cli::ChannelSetting{1, 1}));
  EXPECT_EQ(compact.options.command.settings[2], (cli::ChannelSetting{0, 1}));
  EXPECT_EQ(compact.options.command.settings[7], (cli::ChannelSetting{1, 0}));
  // read-all reports a state in the compact form, which write-all takes back.
  EXPECT_EQ(cli::compactSettings(entries.options.command.settings).toStdString(),
            "10000001/10100000");
}

TEST(CommandLine, DefaultsAreTheTestersBoundsAndOneLocalTarget) {
  const ParsedCommandLine parsed = parse({"read-all"});
  ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::Run);
  EXPECT_EQ(targetNames(parsed.options), QStringList{QStringLiteral("127.0.0.1:5001")});
  EXPECT_EQ(parsed.options.timeoutMs, 3000);
  EXPECT_EQ(parsed.options.connectTimeoutMs, 3000);
  EXPECT_EQ(parsed.options.parallel, 64);
}

TEST(CommandLine, TargetsFromOptionsThenHostsFilesInOrder) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("rack.txt"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("# rack 3\n\n10.0.3.1\n  10.0.3.2:5002   # the spare\n[::1]:6000\n");
  file.close();

  const ParsedCommandLine parsed =
      parse({"-H", "localhost:7000", "--hosts-file", path, "--host", "10.9.9.9", "read", "1"});
  ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::Run) << parsed.error.toStdString();
  EXPECT_EQ(targetNames(parsed.options),
            (QStringList{"localhost:7000", "10.9.9.9:5001", "10.0.3.1:5001", "10.0.3.2:5002",
                         "[::1]:6000"}));
}

}  // namespace
