// The real corvane-dio against the real simulator: what it prints, on which stream, in JSON and
// in its log, and the exit status; watch and its Ctrl-C; bad input that sends nothing.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/sim_runner.h"

namespace {

using fixtures::SimRunner;

// Generous: only reached when something is wrong.
constexpr int RUN_BOUND_MS = 30'000;

const QRegularExpression ISO_TIME(
    QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )"));

struct CliRun {
  int exitCode = -1;  // -1: it did not exit by itself
  QStringList out;    // standard output, line by line
  QStringList err;
};

QStringList linesOf(const QByteArray& bytes) {
  return QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

CliRun runCli(const QStringList& arguments) {
  QProcess process;
  process.start(QStringLiteral(CORVANE_DIO_PATH), arguments);
  const bool finished = process.waitForFinished(RUN_BOUND_MS);
  if (!finished) {
    process.kill();
    process.waitForFinished();
  }
  EXPECT_TRUE(finished) << "corvane-dio did not end: " << arguments.join(' ').toStdString();
  CliRun run;
  if (finished && process.exitStatus() == QProcess::NormalExit) run.exitCode = process.exitCode();
  run.out = linesOf(process.readAllStandardOutput());
  run.err = linesOf(process.readAllStandardError());
  return run;
}

QString targetOf(const SimRunner& sim) {
  return QStringLiteral("%1:%2").arg(QString::fromStdString(sim.host())).arg(sim.port());
}

// A loopback port on which nothing listens: a simulator's, once it has stopped.
QString refusingTarget() {
  SimRunner sim({"--quiet"});
  const QString target = targetOf(sim);
  sim.stop();
  return target;
}

// Whether the simulator ever had a client before this probe: the probe's own line names it
// client 1 only if nobody came first.
bool simHadNoClient(const SimRunner& sim) {
  QTcpSocket probe;
  probe.connectToHost(QString::fromStdString(sim.host()), sim.port());
  if (!probe.waitForConnected(RUN_BOUND_MS)) return false;
  const std::string line = "connected from 127.0.0.1:" + std::to_string(probe.localPort()) + "\n";
  if (!sim.waitForOutput(line)) return false;
  return sim.output().find("client 1 " + line) != std::string::npos;
}

QJsonObject onlyJsonObject(const CliRun& run) {
  EXPECT_EQ(run.out.size(), 1) << run.out.join('\n').toStdString();
  if (run.out.isEmpty()) return {};
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(run.out.first().toUtf8(), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << run.out.first().toStdString();
  return document.object();
}

// An expected line: exact, or a prefix when it ends with '*'. {t} stands for the target.
bool lineMatches(const QString& actual, QString expected, const QString& target) {
  expected.replace(QLatin1String("{t}"), target);
  if (expected.endsWith(QLatin1Char('*'))) return actual.startsWith(expected.chopped(1));
  return actual == expected;
}

void expectLines(const QStringList& actual, const QStringList& expected, const QString& target,
                 const char* stream) {
  ASSERT_EQ(actual.size(), expected.size()) << stream << ":\n" << actual.join('\n').toStdString();
  for (qsizetype i = 0; i < actual.size(); ++i)
    EXPECT_TRUE(lineMatches(actual[i], expected[i], target))
        << stream << " line " << i << ": " << actual[i].toStdString() << "\n  expected "
        << expected[i].toStdString();
}

QStringList allChannels(const QString& format) {
  QStringList lines;
  for (int channel = 0; channel < 8; ++channel) lines << format.arg(channel);
  return lines;
}

const QString READ_ALL_ZERO_REPLY =
    QStringLiteral("04 01 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

// --- Every command against the simulator and its faults -----------------------------------------

struct CommandRow {
  std::string name;
  std::vector<std::string> sim;  // the simulator's faults; "none" for no device at all
  QStringList args;
  int exitCode;
  QStringList out;
  QStringList err;
  // The --json object's message and reply (empty: none came).
  QString message;
  QString reply;
  QStringList options = {};  // before the command
};

void PrintTo(const CommandRow& row, std::ostream* os) {
  *os << row.name;
}

std::vector<CommandRow> commandRows() {
  // read-all's message is the state as write-all takes it back.
  const QString readAllText = QStringLiteral("00000000/00000000");
  const QString badModeReply =
      QStringLiteral("04 01 11 00 02 00 02 00 02 00 02 00 02 00 02 00 02 00 02 00");
  const QString badLevelReply =
      QStringLiteral("04 01 11 00 00 02 00 02 00 02 00 02 00 02 00 02 00 02 00 02");
  const QString closed = QStringLiteral(
      "connection closed while waiting for the reply to the level (the device closed the "
      "connection)");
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
       allChannels(QStringLiteral("ch%1 input low")),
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
       allChannels(QStringLiteral(
           "{t} write-all ch%1: device refused the level (status 0; reply 03 00 00)")),
       "0 of 8 channels written",
       "03 00 00"},
      // The seventh reply is channel 3's mode; the device then closes, and again after the
      // seventh reply on the next connection: channel 7's mode.
      {"WriteAllGoesOnAfterAFailedChannel",
       {"--close-after", "7"},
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
       {"--close-after", "1"},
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
       allChannels(QStringLiteral("ch%1 input low")),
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
       allChannels(QStringLiteral("{t} write-all ch%1: could not connect: Connection refused")),
       "0 of 8 channels written",
       ""},
  };
}

class Commands : public ::testing::TestWithParam<CommandRow> {};

TEST_P(Commands, PrintAndExitByTheirOutcome) {
  const CommandRow& row = GetParam();
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    // A fresh device each time: the text run's writes do not reach the JSON run.
    std::unique_ptr<SimRunner> sim;
    QString target;
    if (row.sim == std::vector<std::string>{"none"}) {
      target = refusingTarget();
    } else {
      sim = std::make_unique<SimRunner>(row.sim);
      target = targetOf(*sim);
    }
    QStringList arguments = QStringList{QStringLiteral("-H"), target} + row.options;
    if (json) arguments << QStringLiteral("--json");
    const CliRun run = runCli(arguments + row.args);

    EXPECT_EQ(run.exitCode, row.exitCode);
    if (!json) {
      expectLines(run.out, row.out, target, "stdout");
      expectLines(run.err, row.err, target, "stderr");
      continue;
    }
    EXPECT_TRUE(run.err.isEmpty()) << run.err.join('\n').toStdString();
    const QJsonObject object = onlyJsonObject(run);
    EXPECT_EQ(object.value("target").toString(), target);
    EXPECT_EQ(object.value("command").toString(), row.args.first());
    EXPECT_EQ(object.value("class").toInt(-1), row.exitCode);
    EXPECT_TRUE(lineMatches(object.value("message").toString(), row.message, target))
        << object.value("message").toString().toStdString();
    EXPECT_EQ(object.value("reply").toString(), row.reply);
    EXPECT_TRUE(object.value("elapsed_us").isDouble());
  }
}

INSTANTIATE_TEST_SUITE_P(Program, Commands, ::testing::ValuesIn(commandRows()),
                         [](const auto& rowInfo) { return rowInfo.param.name; });

TEST(Program, JsonCarriesTheValuesReadAndEachWriteAllChannel) {
  SimRunner sim({"--quiet"});
  const QString target = targetOf(sim);
  ASSERT_EQ(runCli({"-H", target, "write", "6", "out", "high"}).exitCode, 0);

  const QJsonObject read = onlyJsonObject(runCli({"-H", target, "--json", "read", "6"}));
  EXPECT_EQ(read.value("channel").toInt(-1), 6);
  EXPECT_EQ(read.value("values").toArray(),
            QJsonArray({QJsonObject{{"channel", 6}, {"mode", "output"}, {"level", "high"}}}));

  const QJsonArray all =
      onlyJsonObject(runCli({"-H", target, "--json", "read-all"})).value("values").toArray();
  ASSERT_EQ(all.size(), 8);
  EXPECT_EQ(all[6].toObject().value("mode").toString(), "output");
  EXPECT_EQ(all[5].toObject().value("mode").toString(), "input");

  const QJsonArray channels =
      onlyJsonObject(runCli({"-H", target, "--json", "write-all", "00000000/11111111"}))
          .value("channels")
          .toArray();
  ASSERT_EQ(channels.size(), 8);
  EXPECT_EQ(channels[2].toObject(), (QJsonObject{{"channel", 2},
                                                 {"mode", "input"},
                                                 {"level", "high"},
                                                 {"class", 0},
                                                 {"outcome", "ok"},
                                                 {"message", "ch2 input high written"},
                                                 {"reply", "03 01 00"}}));
}

// --- Several targets ---------------------------------------------------------------------------

TEST(Program, SeveralTargetsEachGetTheirOwnResultAndTheWorstClass) {
  SimRunner good({"--quiet"});
  SimRunner silent({"--quiet", "--silent"});
  const QString refused = refusingTarget();
  const CliRun run = runCli({"-H", targetOf(silent), "-H", targetOf(good), "-H", refused,
                             "--timeout", "1000", "--json", "read-all"});

  EXPECT_EQ(run.exitCode, 6);
  ASSERT_EQ(run.out.size(), 3) << run.out.join('\n').toStdString();
  QMap<QString, int> classes;
  for (const QString& line : run.out) {
    const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
    classes[object.value("target").toString()] = object.value("class").toInt(-1);
  }
  EXPECT_EQ(classes.value(targetOf(good), -1), 0);
  EXPECT_EQ(classes.value(targetOf(silent), -1), 6);
  EXPECT_EQ(classes.value(refused, -1), 3);
  // Listed first, reported last: the others did not wait for it.
  EXPECT_TRUE(run.out.last().contains(targetOf(silent)));
}

TEST(Program, AFleetFromAHostsFileReportsEveryDeviceOnce) {
  constexpr int DEVICES = 32;
  SimRunner fleet({"--quiet", "--devices", std::to_string(DEVICES), "--fault-device", "7",
                   "--fail-command", "4"});
  QTemporaryDir dir;
  QFile hosts(dir.filePath("rack.txt"));
  ASSERT_TRUE(hosts.open(QIODevice::WriteOnly));
  hosts.write("# the rack under test\n");
  QStringList targets;
  for (int device = 0; device < DEVICES; ++device) {
    targets << QStringLiteral("127.0.0.1:%1").arg(fleet.port() + device);
    hosts.write((targets.last() + "\n").toUtf8());
  }
  hosts.close();

  const CliRun run =
      runCli({"--hosts-file", hosts.fileName(), "--parallel", "8", "--json", "read-all"});
  EXPECT_EQ(run.exitCode, 4);
  QMap<QString, int> classes;
  for (const QString& line : run.out) {
    const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
    EXPECT_FALSE(classes.contains(object.value("target").toString())) << line.toStdString();
    classes[object.value("target").toString()] = object.value("class").toInt(-1);
  }
  ASSERT_EQ(classes.size(), DEVICES);
  for (int device = 0; device < DEVICES; ++device)
    EXPECT_EQ(classes.value(targets[device], -1), device == 7 ? 4 : 0) << "device " << device;
}

TEST(Program, SuccessLinesNameTheirTargetWhenThereAreSeveral) {
  SimRunner first({"--quiet"});
  SimRunner second({"--quiet"});
  const CliRun run = runCli({"-H", targetOf(first), "-H", targetOf(second), "read", "1"});
  EXPECT_EQ(run.exitCode, 0);
  QStringList lines = run.out;
  lines.sort();
  QStringList expected{targetOf(first) + " ch1 input low", targetOf(second) + " ch1 input low"};
  expected.sort();
  EXPECT_EQ(lines, expected);
}

// --- watch --------------------------------------------------------------------------------------

// Reads what the process prints until `enough` holds for it.
bool readUntil(QProcess& process, QString& sofar,
               const std::function<bool(const QString&)>& enough) {
  QElapsedTimer clock;
  clock.start();
  while (!enough(sofar) && clock.elapsed() < RUN_BOUND_MS) {
    process.waitForReadyRead(100);
    sofar += QString::fromUtf8(process.readAllStandardOutput());
  }
  return enough(sofar);
}

TEST(Program, WatchPrintsTheFirstReadingThenOnlyChangesAndEndsOnCtrlCWithASummary) {
  SimRunner sim({"--quiet"});
  const QString target = targetOf(sim);
  QProcess watch;
  watch.start(QStringLiteral(CORVANE_DIO_PATH), {"-H", target, "--interval", "50", "watch"});
  QString out;
  ASSERT_TRUE(readUntil(watch, out, [](const QString& text) { return text.count('\n') >= 8; }))
      << out.toStdString();

  // A second client changes channel 3 between two readings.
  ASSERT_EQ(runCli({"-H", target, "write", "3", "out", "high"}).exitCode, 0);
  ASSERT_TRUE(readUntil(watch, out, [](const QString& text) {
    return text.contains("ch3 output");
  })) << out.toStdString();
  ::kill(static_cast<pid_t>(watch.processId()), SIGINT);
  ASSERT_TRUE(watch.waitForFinished(RUN_BOUND_MS));
  out += QString::fromUtf8(watch.readAllStandardOutput());

  EXPECT_EQ(watch.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(watch.exitCode(), 0);
  EXPECT_TRUE(watch.readAllStandardError().isEmpty());
  const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 10) << out.toStdString();
  QStringList changes;
  for (qsizetype i = 0; i < 9; ++i) {
    EXPECT_TRUE(ISO_TIME.match(lines[i]).hasMatch()) << lines[i].toStdString();
    changes << lines[i].section(' ', 1);
  }
  EXPECT_EQ(changes, allChannels(QStringLiteral("ch%1 input low")) << "ch3 output high");
  const QRegularExpression summary(QStringLiteral("^%1 watch: (\\d+) exchanges, 0 failures$")
                                       .arg(QRegularExpression::escape(target)));
  const QRegularExpressionMatch match = summary.match(lines.last());
  ASSERT_TRUE(match.hasMatch()) << lines.last().toStdString();
  EXPECT_GE(match.captured(1).toInt(), 2);
}

TEST(Program, WatchWithACountEndsByItselfWithTheWorstClassOfItsReadings) {
  SimRunner good({"--quiet"});
  const QString refused = refusingTarget();
  const CliRun run = runCli(
      {"-H", targetOf(good), "-H", refused, "--interval", "20", "--count", "3", "--json", "watch"});

  EXPECT_EQ(run.exitCode, 3);
  QStringList summaries;
  int failureLines = 0;
  for (const QString& line : run.out) {
    const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
    if (object.value("summary").toBool()) {
      summaries << QStringLiteral("%1 %2/%3")
                       .arg(object.value("target").toString())
                       .arg(object.value("exchanges").toInt())
                       .arg(object.value("failures").toInt());
    } else if (object.value("class").toInt() == 3) {
      ++failureLines;
    }
  }
  EXPECT_EQ(summaries, (QStringList{targetOf(good) + " 3/0", refused + " 3/3"}));
  // The same failure again is no change: said once.
  EXPECT_EQ(failureLines, 1);
}

// --- The log and the trace ---------------------------------------------------------------------

TEST(Program, LogAppendsEveryLineBehindItsTime) {
  SimRunner sim({"--quiet"});
  const QString target = targetOf(sim);
  const QString refused = refusingTarget();
  QTemporaryDir dir;
  const QString log = dir.filePath("dio.log");
  ASSERT_EQ(runCli({"-H", target, "--log", log, "write", "3", "out", "high"}).exitCode, 0);
  ASSERT_EQ(runCli({"-H", refused, "--log", log, "read", "3"}).exitCode, 3);

  QFile file(log);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QStringList lines = linesOf(file.readAll());
  ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
  for (const QString& line : lines)
    EXPECT_TRUE(ISO_TIME.match(line).hasMatch()) << line.toStdString();
  const auto text = [&](qsizetype i) { return lines[i].section(' ', 1); };
  EXPECT_TRUE(text(0).startsWith("run: ") && text(0).endsWith(" write 3 out high"))
      << text(0).toStdString();
  EXPECT_EQ(text(1), "ch3 output high written");
  EXPECT_TRUE(text(2).endsWith(" read 3")) << text(2).toStdString();
  EXPECT_EQ(text(3), refused + " read ch3: could not connect: Connection refused");
}

TEST(Program, VerboseShowsEveryFrameWithDirectionTargetAndTime) {
  SimRunner sim({"--quiet"});
  const QString target = targetOf(sim);
  const CliRun run = runCli({"-H", target, "-v", "read-all"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, allChannels(QStringLiteral("ch%1 input low")));
  const QString prefix =
      QStringLiteral(R"(^\+\d+\.\d{6} %1 )").arg(QRegularExpression::escape(target));
  const QRegularExpression sent(prefix + "> 04 00 01 00$");
  const QRegularExpression received(prefix + "< " + READ_ALL_ZERO_REPLY + "$");
  EXPECT_EQ(run.err.filter(sent).size(), 1) << run.err.join('\n').toStdString();
  EXPECT_EQ(run.err.filter(received).size(), 1) << run.err.join('\n').toStdString();
}

// --- Bad input ----------------------------------------------------------------------------------

struct UsageRow {
  std::string name;
  QStringList args;  // {dir} stands for a folder of prepared files
  const char* problem;
};

void PrintTo(const UsageRow& row, std::ostream* os) {
  *os << row.name;
}

std::vector<UsageRow> usageRows() {
  return {
      {"NoCommand", {}, "no command given"},
      {"UnknownCommand", {"frobnicate"}, "unknown command \"frobnicate\""},
      {"UnknownOption", {"--bogus", "read-all"}, "Unknown option 'bogus'"},
      {"ReadWithoutChannel", {"read"}, "read wants CH"},
      {"ChannelEight", {"read", "8"}, "the channel must be 0-7, not \"8\""},
      {"ChannelWord", {"write", "three", "out", "high"}, "the channel must be 0-7, not \"three\""},
      {"BadMode",
       {"write", "3", "sideways", "high"},
       "the mode must be in, input, 0, out, output or 1, not \"sideways\""},
      {"BadLevel", {"write", "3", "out", "2"}, "the level must be low, 0, high or 1, not \"2\""},
      {"WriteShort", {"write", "3", "out"}, "write wants CH MODE LEVEL"},
      {"SettingsSevenEntries",
       {"write-all", "out:high,in:low,in:low,in:low,in:low,in:low,in:low"},
       "bad SETTINGS"},
      {"SettingsSevenDigits", {"write-all", "1000000/10000000"}, "bad SETTINGS"},
      {"SettingsBadWord",
       {"write-all", "out:high,in:low,in:low,in:low,in:low,in:low,in:low,in:up"},
       "bad SETTINGS"},
      {"ReadAllWithArgument", {"read-all", "3"}, "read-all takes no argument, not \"3\""},
      {"TimeoutZero",
       {"--timeout", "0", "read-all"},
       "--timeout wants milliseconds from 1 to 3600000, not \"0\""},
      {"TimeoutWord",
       {"--connect-timeout", "soon", "read-all"},
       "--connect-timeout wants milliseconds"},
      {"ParallelZero", {"--parallel", "0", "read-all"}, "--parallel wants a number from 1 to 1024"},
      {"IntervalOutsideWatch",
       {"--interval", "100", "read-all"},
       "--interval and --count are for watch only"},
      {"CountZero", {"--count", "0", "watch"}, "--count wants a number from 1"},
      {"PortTooHigh", {"-H", "127.0.0.1:70000", "read-all"}, "bad target \"127.0.0.1:70000\""},
      {"PortMissing",
       {"-H", "127.0.0.1:", "read-all"},
       "bad target \"127.0.0.1:\": the port must be 1-65535"},
      {"HostsFileMissing",
       {"--hosts-file", "{dir}/missing.txt", "read-all"},
       "cannot read hosts file {dir}/missing.txt"},
      {"HostsFileEmpty",
       {"--hosts-file", "{dir}/empty.txt", "read-all"},
       "hosts file {dir}/empty.txt names no target"},
      {"HostsFileBadLine",
       {"--hosts-file", "{dir}/bad.txt", "read-all"},
       "{dir}/bad.txt:3: bad target \"10.0.0.3:0\""},
      {"LogUnopenable",
       {"--log", "{dir}/no/such/folder/dio.log", "read-all"},
       "cannot open log file {dir}/no/such/folder/dio.log"},
  };
}

class UsageErrors : public ::testing::TestWithParam<UsageRow> {};

TEST_P(UsageErrors, SayWhatIsWrongInOneLineAndSendNothing) {
  const UsageRow& row = GetParam();
  QTemporaryDir dir;
  const auto write = [&](const char* name, const char* text) {
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  };
  write("empty.txt", "# nothing here yet\n\n");
  write("bad.txt", "10.0.0.1\n10.0.0.2 # spare\n10.0.0.3:0\n");
  QStringList arguments;
  for (QString argument : row.args) arguments << argument.replace("{dir}", dir.path());
  const QString problem = QString::fromLatin1(row.problem).replace("{dir}", dir.path());

  // A good target beside the bad input: had anything been sent, the device would have seen it.
  SimRunner sim;
  const CliRun run = runCli(QStringList{"-H", targetOf(sim)} + arguments);

  EXPECT_EQ(run.exitCode, 2);
  EXPECT_TRUE(run.out.isEmpty()) << run.out.join('\n').toStdString();
  ASSERT_EQ(run.err.size(), 1) << run.err.join('\n').toStdString();
  EXPECT_TRUE(run.err[0].startsWith("corvane-dio: " + problem)) << run.err[0].toStdString();
  EXPECT_TRUE(run.err[0].endsWith("(see corvane-dio --help)")) << run.err[0].toStdString();
  EXPECT_TRUE(simHadNoClient(sim)) << sim.output();
}

INSTANTIATE_TEST_SUITE_P(Program, UsageErrors, ::testing::ValuesIn(usageRows()),
                         [](const auto& rowInfo) { return rowInfo.param.name; });

TEST(Program, HelpAndVersionAreWhatTheManualPageIsMadeFrom) {
  const CliRun version = runCli({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  ASSERT_EQ(version.out.size(), 1);
  EXPECT_TRUE(QRegularExpression("^corvane-dio \\d+\\.\\d+").match(version.out[0]).hasMatch())
      << version.out[0].toStdString();

  const CliRun help = runCli({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.first().startsWith("Usage: corvane-dio "));
  // The sections help2man turns into the page's own.
  for (const char* heading : {"Exit status:", "Options:", "Examples:"})
    EXPECT_TRUE(help.out.contains(heading)) << heading;
  for (const char* code : {"  0  ", "  2  ", "  3  ", "  4  ", "  5  ", "  6  "})
    EXPECT_EQ(help.out.filter(QRegularExpression(QStringLiteral("^") + code)).size(), 1) << code;
}

}  // namespace
