#include "sim/options.h"

#include <QCommandLineParser>
#include <algorithm>
#include <array>
#include <limits>

#include "platform/number_argument.h"

namespace sim {

namespace {

// Longest delay or gap accepted: an hour is beyond any rehearsal.
constexpr uint MAX_DELAY_MS = 3'600'000;
constexpr int MAX_IDLE_TIMEOUT_S = 86'400;
constexpr int MAX_CLIENTS_LIMIT = 65'535;

const char DESCRIPTION[] =
    "Simulates a Corvane DIO device: eight channels, each with a mode (0 input, 1 output) and a\n"
    "level (0 low, 1 high), all 0 at start and shared by every client. Answers the four DIO\n"
    "commands over TCP. The first line of output names the address and port it listens on:\n"
    "\"corvane-dio-sim listening on 127.0.0.1:5001\".\n"
    "\n"
    "A fleet: --devices N simulates N devices in one process, on N consecutive ports from the\n"
    "one given; device K (0 to N-1) listens on the first port + K and has channels of its own,\n"
    "shared by the clients of its port only. The first line then names the first and the last\n"
    "port: \"corvane-dio-sim listening on 127.0.0.1:5001-5256 (256 devices)\". With port 0 it\n"
    "finds N consecutive free ports.\n"
    "\n"
    "Requests are framed by their header: 3 header bytes, then as many data bytes as the data\n"
    "length (third byte) says, plus one trailing byte for the two write commands (codes 2 and 3).\n"
    "A header with an unknown command code or a data length that does not fit its command is\n"
    "framed the same way and answered with 3 bytes: the command code, status 0, data length 0,\n"
    "the state unchanged. So is a channel above 7 or a mode or level other than 0 or 1. A\n"
    "header whose data length is above 16 can never start a request: that client is dropped.\n"
    "\n"
    "Faults, each on its own and in any combination: --delay-ms, --silent, --fail-command,\n"
    "--split-ms, --close-after, --bad-length, --bad-mode, --bad-level. They apply to every\n"
    "device, or with --fault-device K to device K alone.\n"
    "\n"
    "Hostile clients: a device holds at most --max-clients clients at once and closes any\n"
    "more at once; --idle-timeout closes a client that has gone quiet. Out of descriptors, it\n"
    "stops accepting for a quarter of a second at a time, until a few are free again, and\n"
    "serves the clients it has. A client that shuts down its sending side still gets every\n"
    "reply it is owed, then the connection closes. Lines about refused clients and pauses are\n"
    "printed at most once a second, with a count of the rest.\n"
    "\n"
    "Output: one line per request and per reply (\"client N request: <hex>\",\n"
    "\"client N reply: <hex>\"; in a fleet \"device K client N ...\"), unless --quiet.\n"
    "SIGINT or SIGTERM stops it with exit code 0; bad options give exit code 2, a failed\n"
    "listen 1.";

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

const Faults NO_FAULTS{};

}  // namespace

const Faults& SimOptions::faultsOf(int index) const {
  return faultDevice && *faultDevice != index ? NO_FAULTS : faults;
}

ParsedOptions parseOptions(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromLatin1(DESCRIPTION));
  const QCommandLineOption helpOption = parser.addHelpOption();
  const QCommandLineOption versionOption = parser.addVersionOption();
  const QCommandLineOption listen(
      QStringLiteral("listen"),
      QStringLiteral("Listen on ADDR:PORT (default 127.0.0.1:5001); port 0 picks a free port. "
                     "With --devices, PORT is the first device's."),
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
  const QCommandLineOption devices(
      QStringLiteral("devices"),
      QStringLiteral("Simulate N devices (1-%1), each on its own port: the first port, the next "
                     "one, and so on.")
          .arg(MAX_DEVICES),
      QStringLiteral("N"));
  const QCommandLineOption faultDevice(
      QStringLiteral("fault-device"),
      QStringLiteral("Apply the faults to device K alone (0 to N-1, the one on the first port + "
                     "K); the other devices behave. Wants at least one fault."),
      QStringLiteral("K"));
  const QCommandLineOption maxClients(
      QStringLiteral("max-clients"),
      QStringLiteral("Hold at most N clients at once on each device (1-%1, default %2); one "
                     "more is accepted and closed at once, with a line saying so.")
          .arg(MAX_CLIENTS_LIMIT)
          .arg(DEFAULT_MAX_CLIENTS),
      QStringLiteral("N"));
  const QCommandLineOption idleTimeout(
      QStringLiteral("idle-timeout"),
      QStringLiteral("Close a client that has sent nothing for S seconds (1-%1) while no reply "
                     "is owed to it, with a line saying so. Default: off, a client may stay "
                     "connected and quiet for ever.")
          .arg(MAX_IDLE_TIMEOUT_S),
      QStringLiteral("S"));
  const std::array<const QCommandLineOption*, 8> faultOptions = {
      &delay, &silent, &failCommand, &split, &closeAfter, &badLength, &badMode, &badLevel};
  parser.addOptions({listen, devices, quiet, maxClients, idleTimeout, delay, silent, failCommand,
                     split, closeAfter, badLength, badMode, badLevel, faultDevice});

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
  if (parser.isSet(devices) &&
      !platform::parseNumber(parser.value(devices), 1, MAX_DEVICES, options.devices))
    return fail(QStringLiteral("--devices wants a number of devices from 1 to %1, not \"%2\".")
                    .arg(MAX_DEVICES)
                    .arg(parser.value(devices)));
  const int lastPort = options.port + options.devices - 1;
  if (options.port != 0 && lastPort > std::numeric_limits<quint16>::max())
    return fail(QStringLiteral("%1 devices from port %2 would need ports up to %3, beyond 65535.")
                    .arg(options.devices)
                    .arg(options.port)
                    .arg(lastPort));
  options.quiet = parser.isSet(quiet);
  if (parser.isSet(maxClients) &&
      !platform::parseNumber(parser.value(maxClients), 1, MAX_CLIENTS_LIMIT, options.maxClients))
    return fail(QStringLiteral("--max-clients wants a number of clients from 1 to %1, not \"%2\".")
                    .arg(MAX_CLIENTS_LIMIT)
                    .arg(parser.value(maxClients)));
  if (parser.isSet(idleTimeout) && !platform::parseNumber(parser.value(idleTimeout), 1,
                                                          MAX_IDLE_TIMEOUT_S, options.idleTimeoutS))
    return fail(QStringLiteral("--idle-timeout wants seconds from 1 to %1, not \"%2\".")
                    .arg(MAX_IDLE_TIMEOUT_S)
                    .arg(parser.value(idleTimeout)));
  if (parser.isSet(delay) && !parseMs(parser.value(delay), options.faults.delayMs))
    return fail(QStringLiteral("--delay-ms wants milliseconds from 0 to %1, not \"%2\".")
                    .arg(MAX_DELAY_MS)
                    .arg(parser.value(delay)));
  options.faults.reply.silent = parser.isSet(silent);
  if (parser.isSet(failCommand)) {
    bool ok = false;
    const uint code = parser.value(failCommand).toUInt(&ok);
    if (!ok || code > std::numeric_limits<std::uint8_t>::max())
      return fail(QStringLiteral("--fail-command wants a command code from 0 to 255, not \"%1\".")
                      .arg(parser.value(failCommand)));
    options.faults.reply.failCommand = static_cast<std::uint8_t>(code);
  }
  if (parser.isSet(split)) {
    int gap = 0;
    if (!parseMs(parser.value(split), gap))
      return fail(QStringLiteral("--split-ms wants milliseconds from 0 to %1, not \"%2\".")
                      .arg(MAX_DELAY_MS)
                      .arg(parser.value(split)));
    options.faults.splitGapMs = gap;
  }
  if (parser.isSet(closeAfter)) {
    bool ok = false;
    const uint count = parser.value(closeAfter).toUInt(&ok);
    if (!ok || count == 0)
      return fail(QStringLiteral("--close-after wants a number of replies from 1 up, not \"%1\".")
                      .arg(parser.value(closeAfter)));
    options.faults.closeAfterReplies = count;
  }
  options.faults.reply.badDataLength = parser.isSet(badLength);
  options.faults.reply.badMode = parser.isSet(badMode);
  options.faults.reply.badLevel = parser.isSet(badLevel);
  if (parser.isSet(faultDevice)) {
    int index = 0;
    if (!platform::parseNumber(parser.value(faultDevice), 0, options.devices - 1, index))
      return fail(QStringLiteral("--fault-device wants a device from 0 to %1 (--devices %2), not "
                                 "\"%3\".")
                      .arg(options.devices - 1)
                      .arg(options.devices)
                      .arg(parser.value(faultDevice)));
    const bool anyFault =
        std::any_of(faultOptions.begin(), faultOptions.end(),
                    [&](const QCommandLineOption* fault) { return parser.isSet(*fault); });
    if (!anyFault)
      return fail(
          QStringLiteral("--fault-device names the device for a fault, but no fault is "
                         "given (--delay-ms, --silent, --fail-command, --split-ms, "
                         "--close-after, --bad-length, --bad-mode, --bad-level)."));
    options.faultDevice = index;
  }
  result.outcome = ParsedOptions::Outcome::Run;
  return result;
}

}  // namespace sim
