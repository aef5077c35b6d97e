/*
 * Turns the command line into a checked SimulatorConfig, and writes the help and version texts.
 * One option table, with the faults' rows merged in, feeds both the help and the CLI11 parser, so
 * an option listed in one is known to the other. The parser only sorts raw strings and flags into
 * two maps keyed by long name; parseOptions then converts them one by one, in an order where later
 * checks lean on earlier values, such as the number of devices. The first problem ends the work
 * with an error text, and checkConfig has the last word on the whole.
 */
#include "sim/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio/ip/address.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <sstream>

#include "platform/help_words.h"
#include "sim/control.h"
#include "sim/fault_table.h"
#include "sim/simulator.h"

namespace sim {

namespace {

constexpr char PROGRAM[] = "corvane-dio-sim";
// The help text's width, and where option descriptions start.
constexpr std::size_t HELP_WIDTH = 80;
constexpr std::size_t HELP_INDENT = 27;

// One option as both the help and the parser need it. The string views must point at text that
// outlives the table, as the literals here and in the fault table do.
struct OptionInfo {
  std::string_view names;  // "-V, --version": the long name is the last
  std::string_view value;  // the value's name; empty for a flag
  std::string help;
  // False keeps only the last value given; true keeps them in order, as --wire and --toggle need.
  bool repeats = false;  // given again for more
};

// Gives the key under which parseOptions stores the option: "-V, --version" gives "--version". The
// last "--" is sought, so a long name must not hold a second one, and an entry without a long name
// would make substr throw.
std::string_view longName(const OptionInfo& option) {
  return option.names.substr(option.names.rfind("--"));
}

// Every option, in the order --help lists them; the faults' come from their table.
const std::vector<OptionInfo>& optionTable() {
  static const std::vector<OptionInfo> table = [] {
    std::vector<OptionInfo> options = {
        {"-h, --help", "", "Print this help and exit."},
        {"-V, --version", "", "Print the version and exit."},
        {"--listen", "ADDR:PORT",
         "Listen on ADDR:PORT (default 127.0.0.1:5001): an IP address, an IPv6 address in "
         "brackets, or a name such as localhost (its first IPv4 address is taken); :PORT keeps "
         "127.0.0.1. Port 0 picks a free port. With --devices, PORT is the first device's."},
        {"--devices", "N",
         "Simulate N devices (1-" + std::to_string(MAX_DEVICES) +
             "), each on its own port: the first port, the next one, and so on."},
        {"--quiet", "", "Print no line per request, reply or client."},
        {"--relative-time", "",
         "Start each line with the seconds since start (+12.345) instead of the local time."},
        {"--max-clients", "N",
         "Hold at most N clients at once on each device (1-" + std::to_string(MAX_CLIENTS_LIMIT) +
             ", default " + std::to_string(DEFAULT_MAX_CLIENTS) +
             "); one more is accepted and closed at once, with a line saying so."},
        {"--idle-timeout", "S",
         "Close a client that has sent nothing for S seconds (1-" +
             std::to_string(MAX_IDLE_TIMEOUT_S) +
             ") while no reply is owed to it, with a line saying so. Default: off, a client may "
             "stay connected and quiet for ever."},
        {"--control", "ADDR:PORT",
         "Take control requests on ADDR:PORT, a loopback address (port 0 picks a free port): one "
         "JSON object a line, one reply a line; see Control interface below."},
        {"--control-allow-remote", "",
         "Let --control listen on an address other machines can reach, with a warning: whoever "
         "reaches it can drive every device."},
        {"--web", "[ADDR:]PORT",
         "Serve the panel, every device live in a browser, on ADDR:PORT (default address "
         "127.0.0.1, a loopback address; port 0 picks a free port). Its address, with the run's "
         "token, is printed: \"corvane-dio-sim panel on http://127.0.0.1:8080/#token=...\". "
         "Each action on the page is one control request."},
        {"--web-allow-remote", "",
         "Let --web listen on an address other machines can reach, with a warning: whoever has "
         "the panel's address and token can drive every device."},
        {"--wire", "A:CH=B:CH",
         "Wire output channel CH of device A to input channel CH of device B (A may be B: a "
         "loopback plug). Again for more wires.",
         true},
        {"--toggle", "K:CH:MS[:N]",
         "Toggle the input level of channel CH of device K every MS milliseconds, N times or "
         "until stopped. Again for more channels.",
         true},
        {"--fault-device", "K",
         "Apply the faults to device K alone (0 to N-1, the one on the first port + K); the other "
         "devices behave. Wants at least one fault."},
    };
    std::vector<OptionInfo> faults;
    for (const FaultRow& row : faultTable()) {
      std::string help(row.help);
      if (const std::string range = rangeHelp(row); !range.empty()) help += " " + range;
      faults.push_back({row.option, row.valueName, std::move(help)});
    }
    // Puts the faults just before the last entry, so --fault-device has to stay last in the list
    // above for the help to show it after the faults it applies to.
    options.insert(options.end() - 1, faults.begin(), faults.end());
    return options;
  }();
  return table;
}

// FAULT_OPTIONS stands for the fault table's options.
const char DESCRIPTION[] =
    "Simulates Corvane DIO devices: eight channels each, with a mode (0 input, 1 output) and a\n"
    "level (0 low, 1 high), all 0 at start and shared by every client of the device. Answers\n"
    "the four DIO commands over TCP. The first line of output names the address and port it\n"
    "listens on: \"corvane-dio-sim listening on 127.0.0.1:5001\".\n"
    "\n"
    "A fleet: --devices N simulates N devices in one process, on N consecutive ports from the\n"
    "one given; device K (0 to N-1) listens on the first port + K and has channels of its own,\n"
    "shared by the clients of its port only. The first line then names the first and the last\n"
    "port: \"corvane-dio-sim listening on 127.0.0.1:5001-5256 (256 devices)\". With port 0 it\n"
    "finds N consecutive free ports. Each device holds a descriptor: it raises its limit of open\n"
    "files to the hard limit, and refuses a rack that needs more (one a device, one for\n"
    "--control, those it holds already and 8), saying so; `ulimit -n` raises the limit.\n"
    "\n"
    "Requests are framed by their header: 3 header bytes, then as many data bytes as the data\n"
    "length (third byte) says, plus one trailing byte for the two write commands (codes 2 and 3).\n"
    "A header with an unknown command code or a data length that does not fit its command is\n"
    "framed the same way and answered with 3 bytes: the command code, status 0, data length 0,\n"
    "the state unchanged. So is a channel above 7 or a mode or level other than 0 or 1. A\n"
    "header whose data length is above 16 can never start a request: that client is dropped.\n"
    "\n"
    "Inputs driven from outside, as a real device's follow their wiring: a level set through\n"
    "the control interface, a toggle or a wire from an output holds an input channel, which\n"
    "then reads that level whatever a client writes to it, and changes only by its wire or by\n"
    "the control interface. A client's write of a level to an input channel is acknowledged and\n"
    "kept as ever: an input that nothing holds reads it back, and a held one shows it once it\n"
    "is made an output. A wire carries its output channel's level, and low while that channel\n"
    "is an input.\n"
    "\n"
    "Faults, each on its own and in any combination: FAULT_OPTIONS. They apply to every device,\n"
    "or with --fault-device K to device K alone; the control interface sets and clears them on\n"
    "any device while it runs.\n"
    "\n"
    "Hostile clients: a device holds at most --max-clients clients at once and closes any\n"
    "more at once; --idle-timeout closes a client that has gone quiet. It raises its limit of\n"
    "open descriptors as far as the system lets it; out of descriptors all the same, it stops\n"
    "accepting until a client leaves, and serves the clients it has. A client that shuts down\n"
    "its sending side still gets every reply it is owed, then the connection closes. Lines\n"
    "about refused clients and pauses are printed at most once a second, with a count of the\n"
    "rest.\n"
    "\n"
    "Output: one line per request and per reply (\"client N request: <hex>\",\n"
    "\"client N reply: <hex>\"; in a fleet \"device K client N ...\"), and per client in and\n"
    "out, unless --quiet. Each line starts with the local time in ISO 8601 to the millisecond\n"
    "(2024-05-01T12:34:56.789+02:00), or with --relative-time the seconds since start\n"
    "(+12.345). The first lines carry no time: where it listens, and with --control where the\n"
    "control interface listens: \"corvane-dio-sim control on 127.0.0.1:7000\".\n"
    "\n"
    "Control interface: with --control the simulator is driven from outside while it runs, by\n"
    "requests of one JSON object a line, each answered by one line: set (hold an input at a\n"
    "level), release (let go of an input held by a set or a toggle), get (the modes, levels,\n"
    "drives, faults and clients of one device or all), fault (set or clear any fault of one\n"
    "device), wire and unwire (an output driving an input), toggle (an input that changes\n"
    "every so often), drop (close a device's clients now) and subscribe (then one event a\n"
    "line: request, reply, level, client in and out, each with its CLOCK_MONOTONIC time). A\n"
    "request that is not JSON, not known, gives a field twice, nests arrays and objects more\n"
    "than 32 deep or names a device or channel out of range is answered with an error and a\n"
    "reason, and the connection stays open; every line is answered, a blank one too. The man\n"
    "page gives every request and its fields.\n";

// helpText adds this as it stands, without wrapped, which would run the command lines together;
// the line breaks and widths here are kept by hand.
const char EXAMPLES[] =
    "Examples:\n"
    "  $ corvane-dio-sim\n"
    "  $ corvane-dio-sim --listen localhost:5002 --delay-ms 500\n"
    "  $ corvane-dio-sim --listen :6000 --devices 256 --quiet --control :7000\n"
    "  $ corvane-dio-sim --wire 0:0=0:1 --toggle 0:7:500\n";

// The handling failure names the two signals only where platform::SYSTEM_NOTE is empty; elsewhere
// it uses the platform's stop keys.
std::string exitStatus() {
  const std::string stops(platform::SERVER_STOP_KEYS);
  return "Exit status:\n"
         "  0  stopped by " +
         stops +
         "\n"
         "  1  could not listen (address not the machine's, name not found, port taken,\n"
         "     descriptors short),\n"
         "     or could not handle " +
         (platform::SYSTEM_NOTE.empty() ? "SIGINT and SIGTERM" : stops) +
         "\n"
         "  2  bad options; nothing was listened on\n";
}

// Words of `text` in lines of at most `width` columns, the first `first` columns in, the others
// `indent` in.
std::string wrapped(std::string_view text, std::size_t first, std::size_t indent,
                    std::size_t width) {
  std::string out;
  std::size_t column = first;
  std::istringstream words{std::string(text)};
  bool lineStart = true;
  for (std::string word; words >> word;) {
    // The 1 is the space before the word. At column 75 of 80, a word of 4 ends at 80 and stays,
    // while one of 5 moves down. A word longer than the line is written whole where a line starts,
    // so no empty line comes before it.
    if (!lineStart && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      lineStart = true;
    }
    if (!lineStart) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineStart = false;
  }
  return out;
}

// A whole decimal number from `lowest` to `highest`, nothing else.
bool parseNumber(std::string_view text, long long lowest, long long highest, long long& out) {
  if (text.empty() || text.front() == '+') return false;
  long long value = 0;
  // from_chars skips no spaces and stops at the first character that is not part of the number, so
  // " 5" fails and "5x" leaves `end` short of the text's end. A number too big for long long comes
  // back as an error and never wraps.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  if (value < lowest || value > highest) return false;
  // Written on success only, so a refused text leaves the caller's variable as it was.
  out = value;
  return true;
}

// Checks the characters only and looks nothing up. The empty test is needed because all_of is true
// for an empty text.
bool isHostName(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    // isalnum is undefined for negative values, which a plain char above 127 can become, hence the
    // cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

// "K:CH:MS" or "K:CH:MS:N".
std::optional<ToggleSetting> parseToggle(std::string_view text) {
  const std::size_t first = text.find(':');
  // With no first colon the search starts at npos and finds none, so one test covers a text with
  // no colon and one with a single colon. "0:7:500" gives 1 and 3: channel "0:7", rest "500".
  const std::size_t second = text.find(':', first == std::string_view::npos ? first : first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto channel = parseChannelRef(text.substr(0, second));
  if (!channel) return std::nullopt;
  std::string_view rest = text.substr(second + 1);
  const std::size_t third = rest.find(':');
  ToggleSetting toggle{*channel, 0, std::nullopt};
  if (!parseNumber(rest.substr(0, third), 1, MAX_DELAY_MS, toggle.periodMs)) return std::nullopt;
  if (third != std::string_view::npos) {
    long long count = 0;
    // A colon with nothing after it, as in "0:7:500:", gives an empty count and is refused, not
    // read as endless.
    if (!parseNumber(rest.substr(third + 1), 1, MAX_TOGGLE_COUNT, count)) return std::nullopt;
    toggle.count = count;
  }
  return toggle;
}

// CLI11's words for what it refused, in the program's.
std::string parseErrorText(const CLI::ParseError& error) {
  const std::string what = error.what();
  // CLI11 lists the leftover words after a colon; only the first is reported. A text ending in ":
  // --foo bar" gives "unknown option --foo".
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    const std::size_t colon = what.find(": ");
    std::string first = colon == std::string::npos ? what : what.substr(colon + 2);
    first = first.substr(0, first.find(' '));
    if (first.starts_with('-')) return "unknown option " + first;
    return "unexpected argument \"" + first + "\": the simulator takes options only";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    // "--delay-ms: 1 required MS missing", or "quiet was given a disallowed flag override".
    if (const std::size_t flag = what.find(" was given a disallowed flag override");
        flag != std::string::npos)
      return "--" + what.substr(0, flag) + " takes no value";
    return what.substr(0, what.find(':')) + " wants a value";
  }
  return what;
}

}  // namespace

std::optional<HostPort> parseHostPort(std::string_view text) {
  // The last colon divides host from port, so the colons inside an IPv6 address stay with the
  // host: "[::1]:5001" gives "[::1]" and 5001.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  long long port = 0;
  if (!parseNumber(text.substr(colon + 1), 0, std::numeric_limits<std::uint16_t>::max(), port))
    return std::nullopt;
  HostPort parsed{DEFAULT_HOST, static_cast<std::uint16_t>(port)};
  if (host.empty()) return parsed;
  const bool bracketed = host.starts_with('[') && host.ends_with(']');
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::error_code error;
  const auto address = asio::ip::make_address(std::string(host), error);
  if (error ? (bracketed || !isHostName(host)) : (bracketed && !address.is_v6()))
    return std::nullopt;
  parsed.host = host;
  return parsed;
}

std::string versionText() {
  return std::string(PROGRAM) + " " + PROJECT_VERSION;
}

std::string helpText() {
  std::string text = std::string("Usage: ") + PROGRAM + " [OPTION]...\n";
  std::string description = DESCRIPTION;
  const std::string_view faultsMark = "FAULT_OPTIONS";
  // Done before wrapping, so that the long list of options is broken into lines with the rest. The
  // mark must stay in DESCRIPTION: without it find gives npos and replace throws.
  description.replace(description.find(faultsMark), faultsMark.size(), faultOptions());
  for (std::size_t start = 0; start < description.size();) {
    // Paragraphs end at a blank line. The last has none, so min turns npos into the text's size,
    // and stepping 2 past it ends the loop.
    const std::size_t end = std::min(description.find("\n\n", start), description.size());
    text += "\n" + wrapped(description.substr(start, end - start), 0, 0, HELP_WIDTH) + "\n";
    start = end + 2;
  }
  text += "\nOptions:\n";
  for (const OptionInfo& option : optionTable()) {
    std::string head = "  " + std::string(option.names);
    if (!option.value.empty()) head += " <" + std::string(option.value) + ">";
    // At least two spaces must part the name from its help. "  --devices <N>" is 15 columns and
    // gets 12 spaces; a head of 26 or more takes a line of its own and the help starts below it,
    // 27 columns in.
    if (head.size() + 2 > HELP_INDENT) {
      text += head + "\n" + std::string(HELP_INDENT, ' ');
    } else {
      text += head + std::string(HELP_INDENT - head.size(), ' ');
    }
    text += wrapped(option.help, HELP_INDENT, HELP_INDENT, HELP_WIDTH) + "\n";
  }
  return text + "\n" + EXAMPLES + "\n" + exitStatus();
}

// Reads the arguments, given without the program's name, in stages: CLI11 sorts them, help and
// version answer at once, then each value is converted and checked. Since values are still text
// when help is looked for, a bad number beside --help does not matter, but an unknown option does.
// `config` is filled along the way, so it is complete only when the outcome is Run.
ParsedOptions parseOptions(const std::vector<std::string>& arguments) {
  ParsedOptions result;
  CLI::App app("", PROGRAM);
  app.set_help_flag();  // ours, in the table with the others
  // A word that starts with / is no option, on Windows as on Linux.
  app.allow_windows_style_options(false);
  // CLI11 keeps references to these entries and fills them during parse. A std::map leaves its
  // entries in place as others are added, which a vector would not promise. `given` and the loops
  // below then read them by long name.
  std::map<std::string_view, std::vector<std::string>> values;
  std::map<std::string_view, bool> flags;
  for (const OptionInfo& option : optionTable()) {
    std::string names(option.names);
    // CLI11 takes names parted by commas, so "-h, --help" goes in as "-h,--help".
    names.erase(std::remove(names.begin(), names.end(), ' '), names.end());
    if (option.value.empty()) {
      // With overrides disabled, a flag written as --quiet=false is refused, in the words
      // parseErrorText gives it.
      app.add_flag(names, flags[longName(option)])->disable_flag_override();
    } else {
      // The target is a vector, which CLI11 would let take several words at once; one value per
      // use keeps a stray word after it an error.
      CLI::Option* added = app.add_option(names, values[longName(option)])->allow_extra_args(false);
      if (!option.repeats) added->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
  }
  const auto fail = [&](std::string message) {
    result.outcome = ParsedOptions::Outcome::Error;
    result.error = std::move(message);
    return result;
  };
  try {
    // This overload of parse takes the words from the back of the vector, so they go in last
    // first.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    app.parse(std::move(reversed));
  } catch (const CLI::ParseError& error) {
    return fail(parseErrorText(error));
  }
  if (flags["--help"]) {
    result.outcome = ParsedOptions::Outcome::Help;
    return result;
  }
  if (flags["--version"]) {
    result.outcome = ParsedOptions::Outcome::Version;
    return result;
  }
  // Points at the text to convert, or is null when the option was not given, which leaves the
  // config's default.
  const auto given = [&](std::string_view name) -> const std::string* {
    const auto& list = values[name];
    return list.empty() ? nullptr : &list.back();
  };
  const auto quote = [](const std::string& text) { return "\"" + text + "\""; };

  SimulatorConfig& config = result.config;
  config.port = DEFAULT_PORT;
  if (const auto* text = given("--listen")) {
    const auto listen = parseHostPort(*text);
    if (!listen)
      return fail("--listen wants ADDR:PORT or :PORT, an address or name and a port 0-65535, not " +
                  quote(*text) + ".");
    config.host = listen->host;
    config.port = listen->port;
  }
  long long number = 0;
  if (const auto* text = given("--devices")) {
    if (!parseNumber(*text, 1, MAX_DEVICES, number))
      return fail("--devices wants a number of devices from 1 to " + std::to_string(MAX_DEVICES) +
                  ", not " + quote(*text) + ".");
    config.devices = static_cast<int>(number);
  }
  // Needs both --listen and --devices read first. From port 65280, 256 devices end at 65535 and
  // fit; from 65281 they would not. The sum is made in long long, where it cannot wrap as a 16-bit
  // port would. Port 0 is let by, as the ports are not known yet.
  const long long lastPort = static_cast<long long>(config.port) + config.devices - 1;
  if (config.port != 0 && lastPort > std::numeric_limits<std::uint16_t>::max())
    return fail(std::to_string(config.devices) + " devices from port " +
                std::to_string(config.port) + " would need ports up to " +
                std::to_string(lastPort) + ", beyond 65535.");
  config.quiet = flags["--quiet"];
  config.timeStyle = flags["--relative-time"] ? TimeStyle::Relative : TimeStyle::Iso;
  if (const auto* text = given("--max-clients")) {
    if (!parseNumber(*text, 1, MAX_CLIENTS_LIMIT, number))
      return fail("--max-clients wants a number of clients from 1 to " +
                  std::to_string(MAX_CLIENTS_LIMIT) + ", not " + quote(*text) + ".");
    config.maxClients = static_cast<int>(number);
  }
  if (const auto* text = given("--idle-timeout")) {
    if (!parseNumber(*text, 1, MAX_IDLE_TIMEOUT_S, number))
      return fail("--idle-timeout wants seconds from 1 to " + std::to_string(MAX_IDLE_TIMEOUT_S) +
                  ", not " + quote(*text) + ".");
    config.idleTimeoutS = static_cast<int>(number);
  }
  if (const auto* text = given("--control")) {
    const auto control = parseHostPort(*text);
    if (!control)
      return fail(
          "--control wants ADDR:PORT or :PORT, a loopback address and a port 0-65535, "
          "not " +
          quote(*text) + ".");
    std::error_code notAnAddress;
    const auto address = asio::ip::make_address(control->host, notAnAddress);
    if (!notAnAddress && !address.is_loopback() && !flags["--control-allow-remote"])
      return fail("--control " + *text +
                  " is not a loopback address: add --control-allow-remote to let other machines "
                  "drive the devices.");
    config.controlHost = control->host;
    config.controlPort = control->port;
  } else if (flags["--control-allow-remote"]) {
    return fail("--control-allow-remote is for --control, which is not given.");
  }
  config.controlAllowRemote = flags["--control-allow-remote"];
  if (const auto* text = given("--web")) {
    // A bare port gets a colon in front, so "8080" is read as ":8080" and takes the default host.
    const auto web = parseHostPort(text->find(':') == std::string::npos ? ":" + *text : *text);
    std::error_code notAnAddress;
    // When `web` is empty nothing is parsed and `notAnAddress` stays clear, so the next test has
    // to look at `web` first.
    const auto address =
        web ? asio::ip::make_address(web->host, notAnAddress) : asio::ip::address();
    // Stricter than --control: the only name taken is localhost.
    if (!web || (notAnAddress && web->host != "localhost"))
      return fail("--web wants [ADDR:]PORT, an IP address (or localhost) and a port 0-65535, not " +
                  quote(*text) + ".");
    if (!notAnAddress && !address.is_loopback() && !flags["--web-allow-remote"])
      return fail("--web " + *text +
                  " is not a loopback address: add --web-allow-remote to let other machines "
                  "reach the panel.");
    result.web = WebOption{web->host, web->port, flags["--web-allow-remote"]};
  } else if (flags["--web-allow-remote"]) {
    return fail("--web-allow-remote is for --web, which is not given.");
  }
  for (const std::string& text : values["--wire"]) {
    const std::size_t equals = text.find('=');
    // Without an equals sign `from` is read from the whole text and `to` is none, so the wire is
    // refused either way.
    const auto from = parseChannelRef(std::string_view(text).substr(0, equals));
    const auto to = equals == std::string::npos
                        ? std::nullopt
                        : parseChannelRef(std::string_view(text).substr(equals + 1));
    if (!from || !to)
      return fail(
          "--wire wants A:CH=B:CH, output channel CH of device A to input channel CH of "
          "device B, not " +
          quote(text) + ".");
    config.wires.push_back({*from, *to});
  }
  for (const std::string& text : values["--toggle"]) {
    const auto toggle = parseToggle(text);
    if (!toggle)
      return fail("--toggle wants K:CH:MS or K:CH:MS:N, device, channel, milliseconds from 1 to " +
                  std::to_string(MAX_DELAY_MS) + " and a count from 1, not " + quote(text) + ".");
    config.toggles.push_back(*toggle);
  }

  Faults& faults = config.faults;
  // Runs on the same rows that made the options. A switch is written every time, as 0 or 1; the
  // other faults keep their default unless given. The range is the row's own, so --close-after 0
  // is refused here although the control interface takes it.
  for (const FaultRow& row : faultTable()) {
    if (row.form == FaultForm::Switch) {
      row.member.set(faults, flags[row.option] ? 1 : 0);
    } else if (const auto* text = given(row.option)) {
      if (!parseNumber(*text, row.lowest, row.highest, number))
        return fail(optionError(row, *text));
      row.member.set(faults, number);
    }
  }
  if (const auto* text = given("--fault-device")) {
    if (!parseNumber(*text, 0, config.devices - 1, number))
      return fail("--fault-device wants a device from 0 to " + std::to_string(config.devices - 1) +
                  " (--devices " + std::to_string(config.devices) + "), not " + quote(*text) + ".");
    // Compares the values with a fresh Faults and not the options given, so a fault option that
    // only sets a default again does not count as a fault.
    if (faults == Faults{})
      return fail("--fault-device names the device for a fault, but no fault is given (" +
                  faultOptions() + ").");
    config.faultDevice = static_cast<int>(number);
  }
  // What only the whole configuration can tell: wires and toggles within the rack.
  if (auto error = checkConfig(config)) return fail(*error + ".");
  result.outcome = ParsedOptions::Outcome::Run;
  return result;
}

}  // namespace sim
