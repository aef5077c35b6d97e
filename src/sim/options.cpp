#include "sim/options.h"

#include <QCommandLineParser>
#include <limits>

namespace sim {

namespace {

// Longest delay or gap accepted: an hour is beyond any rehearsal.
constexpr uint MAX_DELAY_MS = 3'600'000;

const char DESCRIPTION[] =
    "Simulates a Corvane DIO device: eight channels, each with a mode (0 input, 1 output) and a\n"
    "level (0 low, 1 high), all 0 at start and shared by every client. Answers the four DIO\n"
    "commands over TCP. The first line of output names the address and port it listens on.\n"
    "\n"
    "Requests are framed by their header: 3 header bytes, then as many data bytes as the data\n"
    "length (third byte) says, plus one trailing byte for the two write commands (codes 2 and 3).\n"
    "A header with an unknown command code or a data length that does not fit its command is\n"
    "framed the same way and answered with 3 bytes: the command code, status 0, data length 0,\n"
    "the state unchanged. So is a channel above 7 or a mode or level other than 0 or 1. A\n"
    "header whose data length is above 16 can never start a request: that client is dropped.\n"
    "\n"
    "Faults, each on its own and in any combination: --delay-ms, --silent, --fail-command,\n"
    "--split-ms, --close-after, --bad-length, --bad-mode, --bad-level.\n"
    "\n"
    "Output: one line per request and per reply (\"client N request: <hex>\",\n"
    "\"client N reply: <hex>\"), unless --quiet. SIGINT or SIGTERM stops it with exit code 0;\n"
    "bad options give exit code 2, a failed listen 1.";

bool parseMs(const QString& text, int& out) {
  bool ok = false;
  const uint value = text.toUInt(&ok);
  if (!ok || value > MAX_DELAY_MS) return false;
  out = static_cast<int>(value);
  return true;
}

bool parseListen(const QString& text, QHostAddress& address, quint16& port) {
  const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
  if (colon <= 0) return false;
  QString host = text.left(colon);
  if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
    host = host.mid(1, host.size() - 2);
  bool ok = false;
  const uint value = text.mid(colon + 1).toUInt(&ok);
  if (!ok || value > std::numeric_limits<quint16>::max()) return false;
  QHostAddress parsed;
  if (!parsed.setAddress(host)) return false;
  address = parsed;
  port = static_cast<quint16>(value);
  return true;
}

}  // namespace

ParsedOptions parseOptions(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromLatin1(DESCRIPTION));
  const QCommandLineOption helpOption = parser.addHelpOption();
  const QCommandLineOption versionOption = parser.addVersionOption();
  const QCommandLineOption listen(
      QStringLiteral("listen"),
      QStringLiteral("Listen on ADDR:PORT (default 127.0.0.1:5001); port 0 picks a free port."),
      QStringLiteral("ADDR:PORT"));
  const QCommandLineOption quiet(QStringLiteral("quiet"),
                                 QStringLiteral("Print no line per request, reply or client."));
  const QCommandLineOption delay(
      QStringLiteral("delay-ms"),
      QStringLiteral("Wait MS milliseconds before sending each reply; a client's replies still "
                     "go out in order, each MS after the one before."),
      QStringLiteral("MS"));
  const QCommandLineOption silent(
      QStringLiteral("silent"),
      QStringLiteral("Read and log requests but never carry them out or answer them."));
  const QCommandLineOption failCommand(
      QStringLiteral("fail-command"),
      QStringLiteral("Refuse every request with command code CODE (0-255): the state is left as "
                     "it is and the command's full reply is sent with status 0."),
      QStringLiteral("CODE"));
  const QCommandLineOption split(
      QStringLiteral("split-ms"),
      QStringLiteral("Send each reply in two pieces, its first half and then the rest MS "
                     "milliseconds later."),
      QStringLiteral("MS"));
  const QCommandLineOption closeAfter(
      QStringLiteral("close-after"),
      QStringLiteral("Close a client's connection once it has been sent N replies (N >= 1)."),
      QStringLiteral("N"));
  const QCommandLineOption badLength(
      QStringLiteral("bad-length"),
      QStringLiteral("Send every reply with a data length one above the right one."));
  const QCommandLineOption badMode(
      QStringLiteral("bad-mode"),
      QStringLiteral("Give every mode in a read reply as 2, neither input nor output."));
  const QCommandLineOption badLevel(
      QStringLiteral("bad-level"),
      QStringLiteral("Give every level in a read reply as 2, neither low nor high."));
  parser.addOptions(
      {listen, quiet, delay, silent, failCommand, split, closeAfter, badLength, badMode, badLevel});

  ParsedOptions result;
  result.helpText = parser.helpText();
  const auto fail = [&](const QString& message) {
    result.outcome = ParsedOptions::Outcome::Error;
    result.error = message;
    return result;
  };
  if (!parser.parse(arguments)) return fail(parser.errorText());
  if (parser.isSet(helpOption) || parser.isSet(QStringLiteral("help-all"))) {
    result.outcome = ParsedOptions::Outcome::Help;
    return result;
  }
  if (parser.isSet(versionOption)) {
    result.outcome = ParsedOptions::Outcome::Version;
    return result;
  }
  if (!parser.positionalArguments().isEmpty())
    return fail(QStringLiteral("Unexpected argument: ") + parser.positionalArguments().first());

  SimOptions& options = result.options;
  if (parser.isSet(listen) && !parseListen(parser.value(listen), options.address, options.port))
    return fail(QStringLiteral("--listen wants ADDR:PORT, an IP address and a port 0-65535, "
                               "not \"%1\".")
                    .arg(parser.value(listen)));
  options.quiet = parser.isSet(quiet);
  if (parser.isSet(delay) && !parseMs(parser.value(delay), options.delayMs))
    return fail(QStringLiteral("--delay-ms wants milliseconds from 0 to %1, not \"%2\".")
                    .arg(MAX_DELAY_MS)
                    .arg(parser.value(delay)));
  options.faults.silent = parser.isSet(silent);
  if (parser.isSet(failCommand)) {
    bool ok = false;
    const uint code = parser.value(failCommand).toUInt(&ok);
    if (!ok || code > std::numeric_limits<std::uint8_t>::max())
      return fail(QStringLiteral("--fail-command wants a command code from 0 to 255, not \"%1\".")
                      .arg(parser.value(failCommand)));
    options.faults.failCommand = static_cast<std::uint8_t>(code);
  }
  if (parser.isSet(split)) {
    int gap = 0;
    if (!parseMs(parser.value(split), gap))
      return fail(QStringLiteral("--split-ms wants milliseconds from 0 to %1, not \"%2\".")
                      .arg(MAX_DELAY_MS)
                      .arg(parser.value(split)));
    options.splitGapMs = gap;
  }
  if (parser.isSet(closeAfter)) {
    bool ok = false;
    const uint count = parser.value(closeAfter).toUInt(&ok);
    if (!ok || count == 0)
      return fail(QStringLiteral("--close-after wants a number of replies from 1 up, not \"%1\".")
                      .arg(parser.value(closeAfter)));
    options.closeAfterReplies = count;
  }
  options.faults.badDataLength = parser.isSet(badLength);
  options.faults.badMode = parser.isSet(badMode);
  options.faults.badLevel = parser.isSet(badLevel);
  result.outcome = ParsedOptions::Outcome::Run;
  return result;
}

}  // namespace sim
