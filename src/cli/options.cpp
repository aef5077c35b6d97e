/*
 * Turns the command line into checked options or an error message, and builds the --help text.
 * declare() describes the options to CLI11 for both the parse and the help, so the two agree on
 * names and wording. CLI11 sorts the words into Given, values still as text; Parser then checks
 * ranges, takes the command's arguments and refuses options that belong to another command, and
 * its first failure ends the parse. Hosts files and a write-all settings file are read last, so a
 * mistake found earlier is reported without opening them.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "cli/input_files.h"
#include "cli/output.h"
#include "client/text_detail.h"
#include "platform/help_words.h"
#include "protocol/outcome.h"

namespace cli {

namespace {

using dio::detail::quotedText;

// Bounds --timeout, --connect-timeout, --interval and --within, and pulse's MS argument too. The
// messages that refuse a value print this limit, so they follow a change made here.
constexpr int MAX_MS = 3'600'000;  // an hour: beyond any wait worth asking for
// A plant's racks at once; what bounds it in practice is the limit of open descriptors.
constexpr int MAX_PARALLEL = 65'536;
// Counted in bytes by fill(), so the help texts have to stay plain ASCII for their lines to come
// out at the right width.
constexpr std::size_t WIDTH = 80;
// Just wide enough for the longest option, "-H, --host <ADDR[:PORT]>": 2 blanks, 24 characters and
// 2 blanks make 28. Longer names get a line of their own in twoColumns().
constexpr std::size_t OPTION_COLUMN = 28;
// Fits the longest entry of COMMAND_HELP in the same way: 2 blanks, the 19 characters of "write CH
// MODE LEVEL" and 2 blanks make 23.
constexpr std::size_t COMMAND_COLUMN = 23;
// How CLI11 begins its message for a flag given a value it cannot read as true or false.
constexpr std::string_view CLI11_CONVERSION = "Could not convert: ";

// Ties a command's word to its kind. The name is a view of a string literal, which is why
// commandName() can hand it out with no lifetime to care for.
struct Named {
  CommandKind kind;
  std::string_view name;
};

// Searched by name in Parser::command() and by kind in commandName(). A new command needs an entry
// here, a case in Parser::command(), and its lines in USAGE and COMMAND_HELP, since nothing ties
// those lists together.
constexpr std::array<Named, 8> COMMANDS = {{
    {CommandKind::Read, "read"},
    {CommandKind::Write, "write"},
    {CommandKind::ReadAll, "read-all"},
    {CommandKind::WriteAll, "write-all"},
    {CommandKind::Watch, "watch"},
    {CommandKind::Wait, "wait"},
    {CommandKind::Pulse, "pulse"},
    {CommandKind::Panel, "panel"},
}};

// Printed as it stands, not through fill(), so the line breaks here are the ones the user sees and
// the lines must be kept within the width by hand.
constexpr std::string_view USAGE =
    "Usage: corvane-dio [OPTION]... read CH\n"
    "  or:  corvane-dio [OPTION]... write CH MODE LEVEL\n"
    "  or:  corvane-dio [OPTION]... read-all\n"
    "  or:  corvane-dio [OPTION]... write-all SETTINGS|@FILE|-\n"
    "  or:  corvane-dio [OPTION]... watch [--interval MS] [--count N]\n"
    "  or:  corvane-dio [OPTION]... wait CH LEVEL [--within MS] [--interval MS]\n"
    "  or:  corvane-dio [OPTION]... pulse CH LEVEL MS\n"
    "  or:  corvane-dio [OPTION]... panel --web [ADDR:]PORT [--interval MS]\n";

constexpr std::string_view DESCRIPTION =
    "Reads and writes the eight digital I/O channels of Corvane DIO devices over TCP, for "
    "scripts, production tests and many devices at once.";

// Each command and what it does, as --help lists them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> COMMAND_HELP = {{
    {"read CH",
     "read one channel, or each of a list in turn (1,5 or 0-3); prints e.g. \"ch5 output high\""},
    {"write CH MODE LEVEL",
     "write one channel's mode, then its level once the device has acknowledged the mode"},
    {"read-all", "read all eight channels, one line each"},
    {"write-all SETTINGS",
     "write the eight channels in turn, channel 0 first; a failed channel does not stop the "
     "others, and each is reported; if the device cannot be connected to, the channels left are "
     "reported not written without trying again"},
    {"watch",
     "read all channels every --interval; print the first reading, then only what changed, each "
     "line with a timestamp; Ctrl-C ends it with a summary (exchanges, failures)"},
    {"wait CH LEVEL",
     "read CH every --interval until it reads LEVEL on every target, or --within runs out; "
     "prints each target as it gets there (\"ch3 input high after 312 ms\"), and for one that "
     "did not, what it last read or its last failure"},
    {"pulse CH LEVEL MS",
     "set output CH to LEVEL, hold it MS milliseconds from the device's acknowledgement, then "
     "put back the level it had; prints how long it held (\"ch3 output high for 100 ms (held "
     "100.2 ms), back to low\"). An input is left alone (class 2). A level write that may have "
     "reached the device is always put back, Ctrl-C during the hold too"},
    {"panel",
     "watch the targets every --interval and show them live in a browser at the URL it prints "
     "(with the run's token): each device's channels, whether it reads well or why not, its last "
     "good reading and round trip; a click writes an output's level or a channel's mode; the "
     "rack's state is saved and restored per device. Prints what watch prints; Ctrl-C ends it "
     "as it ends watch"},
}};

// fill() breaks each entry into lines at run time, with an empty line before it, so where the
// literals are split here does not matter; the blank at the end of each piece does, or two words
// would run together.
constexpr std::array<std::string_view, 4> PARAGRAPHS = {
    "CH is a channel 0-7; MODE is in, input or 0, or out, output or 1; LEVEL is low or 0, or high "
    "or 1. SETTINGS gives the eight channels, channel 0 first: eight MODE:LEVEL entries separated "
    "by commas (spaces after them need quotes), or eight mode digits, a slash and eight level "
    "digits. So \"out:high, in:low, in:low, in:low, in:low, in:low, in:low, out:low\" is "
    "10000001/10000000. @FILE reads SETTINGS, or read-all's plain output of one device, from "
    "FILE, and - from standard input: a state saved with read-all > FILE goes back with "
    "write-all @FILE.",
    "Targets are given with -H (again for each) or --hosts-file, 127.0.0.1:5001 when none is; "
    "names are resolved by the system. IPv4 addresses are four decimal numbers 0-255 with dots "
    "between them (leading zeros are decimal); other forms are refused. Each target has its own "
    "connection, and up to --parallel of them are served at once, so one slow or silent device "
    "does not hold up the others.",
    "Results go to standard output as they come, failures to standard error, each naming the "
    "target (when there are several), the command, the channel and the reason. After a timeout "
    "or a malformed reply the connection is ended, and a later exchange with that target opens a "
    "new one, so a late reply is never taken for another. With --ordered they come in the "
    "targets' order instead, each once every target before it has had its own, for runs that "
    "are compared with diff.",
    "pulse holds the level for at least MS: from the acknowledgement of its write to that of "
    "the write that puts it back, which is what it prints as held. Against the simulator on "
    "loopback, on a busy 2-core machine, 100 ms held 100.8 ms (the median of 200 pulses) as the "
    "simulator timed them.",
};

// Examples and exit status come last, after the options: help2man would set everything from
// "Examples:" on as filled text, so packaging/man/corvane-dio.h2m replaces all of it in the man
// page with both sections set for reading. Its exit codes must stay the ones listed here (the
// packaging test compares them).
constexpr std::string_view EXAMPLES =
    "Examples:\n"
    "  $ corvane-dio write 3 out high && corvane-dio read 3\n"
    "  $ corvane-dio -H 192.168.1.20 -H 192.168.1.21:5002 read-all --json\n"
    "  $ corvane-dio --hosts-file rack.txt --timeout 500 write-all 11110000/10100000\n"
    "  $ corvane-dio -H [::1]:5001 --log dio.log watch --interval 100\n"
    "  $ corvane-dio -H 10.0.0.7 read-all > state.txt\n"
    "  $ corvane-dio -H 10.0.0.7 write-all @state.txt\n"
    "  $ corvane-dio pulse 3 high 250 && corvane-dio wait 4 high --within 2000\n"
    "  $ corvane-dio --hosts-file rack.txt --ordered --json read-all > after.json\n"
    "  $ corvane-dio --hosts-file rack.txt panel --web 8080 --interval 100\n";

// Not an outcome of an exchange, so not in the protocol's table: the program's own.
constexpr std::string_view OUTPUT_FAILED =
    "output could not be written (a full disk, a log that cannot be written); standard output "
    "closed by its reader, as by head, ends the program quietly";

// How a run is stopped, and its exit status then, in the words of the system it runs on.
std::string exitStatusEnd() {
  // The platform's words are set into the sentence, so STOP_KEYS must read well after "ended by"
  // and STOP_EXIT after "and". A system with a SYSTEM_NOTE speaks of keys here, one without of
  // signals.
  return "With several targets the exit status is the highest class any of them gave. watch "
         "and panel ended by " +
         std::string(platform::STOP_KEYS) +
         " exits with 0 if every target gave a good reading; otherwise with the highest class of "
         "the readings of the targets that gave none (6 when none of their readings ended). "
         "Ended by --count, watch exits with the highest class of its readings. wait exits with 0 "
         "when every target read the level, else with 6. Another command ended by one of those " +
         (platform::SYSTEM_NOTE.empty() ? "signals" : "keys") +
         " prints the results that have come and " + std::string(platform::STOP_EXIT) + ".";
}

// Appends `text` filled within WIDTH columns: the first line after what `out` ends with (at
// `column`), the others indented to `indent`.
void fill(std::string& out, std::string_view text, std::size_t column, std::size_t indent) {
  // The first word is put down where it falls, with no blank or line break before it, even when it
  // runs past WIDTH; the caller has already placed the cursor.
  bool first = true;
  // At the last word find() gives npos, which min() turns into the text's size; start then becomes
  // size + 1 and the loop ends. An empty text skips the loop and gives just the closing newline.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t space = std::min(text.find(' ', start), text.size());
    const std::string_view word = text.substr(start, space - start);
    start = space + 1;
    // The 1 is the blank before the word. From column 74 a word of 5 ends at 80 and stays; one of
    // 6 would reach 81 and goes to the next line. A word is not split, so one longer than the
    // space left after the indent sticks out.
    if (!first && column + 1 + word.size() > WIDTH) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  out += '\n';
}

// "  left      text", the text filled from `column` on; on a line of its own when `left` is long.
void twoColumns(std::string& out, std::string_view left, std::string_view text,
                std::size_t column) {
  out += "  ";
  out += left;
  // Where the cursor stands after the two blanks and the left text; the padding below is worked
  // out from it.
  std::size_t at = 2 + left.size();
  // At least two blanks must separate the columns. With column 28, a left text of 24 gives 26 + 2
  // = 28 and stays on the line; one of 25 gives 29, so the text starts on the next line. This also
  // keeps the unsigned column - at below from going under zero.
  if (at + 2 > column) {
    out += '\n';
    at = 0;
  }
  out.append(column - at, ' ');
  fill(out, text, column, column);
}

// Every option's value as given, before it is checked.
struct Given {
  bool help = false;
  bool version = false;
  bool json = false;
  bool ordered = false;
  bool verbose = false;
  std::vector<std::string> hosts;
  std::vector<std::string> hostsFiles;
  // Numbers are held as text so that Parser::number() can refuse a bad one in this program's
  // words. Empty text stands for an option given without its value as well as for one not given;
  // timesGiven() tells the two apart.
  std::string timeout;
  std::string connectTimeout;
  std::string log;
  std::string parallel;
  std::string interval;
  std::string count;
  std::string within;
  std::string web;
  bool webAllowRemote = false;
  // The words that are not options, in order: the command first, then its arguments.
  std::vector<std::string> positional;
};

// An option that takes a value: a missing one is for us to word, the last one given counts.
CLI::Option* valueOption(CLI::App& app, const char* names, std::string& value, const char* type,
                         const std::string& help) {
  // Being allowed no value, the option reaches the later checks with empty text instead of being
  // refused by CLI11. A word that follows is still taken as the value: in "--timeout read 3" the
  // timeout is "read", which number() then refuses.
  return app.add_option(names, value, help)
      ->type_name(type)
      ->expected(0, 1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// The counterpart of valueOption() for options that add up: the values of each occurrence are
// kept, in the order given.
CLI::Option* listOption(CLI::App& app, const char* names, std::vector<std::string>& values,
                        const char* type, const std::string& help) {
  return app.add_option(names, values, help)
      ->type_name(type)
      ->expected(0, 1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Every option, in the order --help lists them: the one place each is declared.
void declare(CLI::App& app, Given& given) {
  // Removes the help flag that CLI11 adds by itself. It would clash with the "-h,--help" declared
  // below, and help is meant to be an ordinary flag that Parser::run() acts on.
  app.set_help_flag();
  // A word that starts with / is a path, as on Linux ("/dev/zero", "/tmp/hosts"), not an option:
  // CLI11 reads "/x" as an option on Windows unless told not to.
  app.allow_windows_style_options(false);
  // Options that are not known are collected instead of thrown as an error; Parser::run() looks
  // through them and words the refusal itself.
  app.allow_extras();
  app.add_flag("-h,--help", given.help, "Print this help and exit.");
  app.add_flag("-V,--version", given.version, "Print the version and exit.");
  listOption(app, "-H,--host", given.hosts, "ADDR[:PORT]",
             "A target device: a name, an IPv4 address or an IPv6 address in brackets, with "
             ":PORT (default " +
                 std::to_string(dio::DEFAULT_PORT) +
                 ") or :FIRST-LAST for one target per port. Give it again for more targets.");
  listOption(app, "--hosts-file", given.hostsFiles, "FILE",
             "Targets from FILE (- for standard input), one a line as for --host; blank lines "
             "and text from # on are ignored.");
  valueOption(app, "--timeout", given.timeout, "MS",
              "Wait at most MS milliseconds for each reply (default " +
                  std::to_string(DEFAULT_TIMEOUT_MS) + ").");
  valueOption(app, "--connect-timeout", given.connectTimeout, "MS",
              "Give a target MS milliseconds to resolve and connect (default " +
                  std::to_string(DEFAULT_TIMEOUT_MS) + ").");
  app.add_flag("--json", given.json,
               "Print one JSON object a line per target and command: target, command, channel, "
               "class, outcome, message, values, elapsed_us and the reply in hex; wait adds the "
               "time it got there, pulse held_us and restored.");
  app.add_flag("--ordered", given.ordered,
               "Print the results in the targets' order rather than as they come (not for "
               "watch).");
  app.add_flag("-v,--verbose", given.verbose,
               "Show every frame sent (>) and received (<) in hex, and each connection's events, "
               "with the target and the seconds since start, on standard error.");
  valueOption(app, "--log", given.log, "FILE",
              "Append every line printed, behind an ISO 8601 time to the millisecond, to FILE "
              "(for standard error, /dev/stderr).");
  valueOption(app, "--parallel", given.parallel, "N",
              "Serve at most N targets at once (default " + std::to_string(DEFAULT_PARALLEL) +
                  ", at most " + std::to_string(MAX_PARALLEL) +
                  "); each holds a descriptor. Beyond the limit of open files (raised to the hard "
                  "limit at start), a note says so and targets wait for one to come free.");
  valueOption(app, "--interval", given.interval, "MS",
              "watch, wait, panel: read every MS milliseconds (default " +
                  std::to_string(DEFAULT_INTERVAL_MS) + ").");
  valueOption(app, "--count", given.count, "N",
              "watch: stop after N readings of each target (default: until stopped).");
  valueOption(app, "--within", given.within, "MS",
              "wait: give every target MS milliseconds in all, from the start, to read the level "
              "(default " +
                  std::to_string(DEFAULT_WITHIN_MS) + ").");
  valueOption(app, "--web", given.web, "[ADDR:]PORT",
              "panel: serve the page on ADDR (default 127.0.0.1; localhost, or an IPv6 address in "
              "brackets) and PORT (0 for a free one). Loopback only, unless --web-allow-remote.");
  app.add_flag("--web-allow-remote", given.webAllowRemote,
               "panel: let --web listen on an address other machines can reach, with a warning: "
               "whoever has its URL can write to every device.");
  // Commands are not CLI11 subcommands but plain words gathered here, so an option may stand
  // before or after the command. The name "COMMAND" does not show in the help, which leaves
  // positionals out.
  app.add_option("COMMAND", given.positional);
}

// Takes decimal digits with an optional minus sign and nothing else. "500ms" stops at the m, " 5"
// and "+5" do not start as a number, and "99999999999" does not fit an int: each gives nullopt.
// "007" is 7. Callers check the range, negative values included.
std::optional<int> wholeNumber(std::string_view text) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// "3", "0-3", "1,5", "0-2,6": each channel in the order given, none twice.
std::optional<std::vector<int>> channelList(std::string_view text, std::string& error) {
  // One channel digit. Asking for exactly one character refuses "10" and also the empty text that
  // a stray comma or dash leaves, as in "1,,2", "1," or "-3".
  const auto single = [&](std::string_view item) -> std::optional<int> {
    if (item.size() == 1 && item[0] >= '0' && item[0] < '0' + dio::CHANNEL_COUNT)
      return item[0] - '0';
    error = "the channel must be 0-7, not " + quotedText(item);
    return std::nullopt;
  };
  std::vector<int> channels;
  // Ends by returning, either after the last item or at the first bad one. For "0-2,6" the first
  // round takes "0-2" and adds 0, 1 and 2, the second starts at 4, takes "6", finds no further
  // comma and returns 0, 1, 2, 6. An empty text goes round once and is refused by single().
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    // Without a further comma the length is npos - start, still far more than is left, and
    // substr() cuts it at the end of the text. The same holds for an item without a dash two lines
    // down.
    const std::string_view item = text.substr(start, comma - start);
    const std::size_t dash = item.find('-');
    const std::optional<int> first = single(item.substr(0, dash));
    if (!first) return std::nullopt;
    // A single channel is treated as a range from itself to itself. The text after the first dash
    // must be one digit, so "0-2-5" is refused for its "2-5".
    const std::optional<int> last =
        dash == std::string_view::npos ? first : single(item.substr(dash + 1));
    if (!last) return std::nullopt;
    // Equal ends are allowed: "3-3" is channel 3. Without this check "3-0" would add no channel
    // and pass as an empty list.
    if (*last < *first) {
      error = "the channels " + quotedText(item) + " go down; a range is FIRST-LAST";
      return std::nullopt;
    }
    for (int channel = *first; channel <= *last; ++channel) {
      // Overlaps count as well: in "0-3,2" the 2 is already there from the range, so the whole
      // list is refused. It holds at most eight channels, so a plain search is enough.
      if (std::find(channels.begin(), channels.end(), channel) != channels.end()) {
        error = "ch" + std::to_string(channel) + " is listed twice in " + quotedText(text);
        return std::nullopt;
      }
      channels.push_back(channel);
    }
    if (comma == std::string_view::npos) return channels;
    start = comma + 1;
  }
}

// Puts a command's arguments back into one text, a blank between them, so that a refusal can quote
// them together.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Serves one parse. It writes into the caller's result as it goes, so after a failure the options
// may be half filled; the outcome has to be looked at before them.
class Parser {
 public:
  explicit Parser(ParsedCommandLine& result) : result_(result), options_(result.options) {}

  bool run(std::span<const char* const> arguments);

 private:
  // Returns false so that a check can end with "return fail(...)" and its callers simply pass the
  // false on. A caller must stop there, since a second call would replace the first message.
  bool fail(std::string message) {
    result_.outcome = ParsedCommandLine::Outcome::Error;
    result_.error = std::move(message);
    return false;
  }
  bool number(const std::string& text, const char* option, int low, int high, const char* unit,
              int& out);
  bool command();
  bool oneChannel(const std::string& text, const std::string& command);
  bool level(const std::string& text);
  bool targets();
  bool web(bool panel);
  std::size_t timesGiven(std::string_view longName) const;
  bool tooManyTargets() {
    return fail("more than " + std::to_string(MAX_TARGETS) + " targets; at most that many a run");
  }

  ParsedCommandLine& result_;
  // The options inside result_, not a copy: what is set here is already in the result the caller
  // gets.
  CliOptions& options_;
  // CLI11 keeps references to these fields from declare() on and fills them during the parse.
  // Being declared before app_, they outlive it.
  Given given_;
  CLI::App app_;
  std::string settingsSource_;  // write-all's @FILE or -, read once the rest is good
};

// How often "--NAME" was given. App::count would look it up through every variant of every
// option's names, a cost that each start of the program pays.
std::size_t Parser::timesGiven(std::string_view longName) const {
  // Cuts off the two dashes, since CLI11 keeps long names without them. The name must therefore be
  // passed with its dashes, as "--count".
  const std::string_view name = longName.substr(2);
  for (const CLI::Option* option : app_.get_options()) {
    const std::vector<std::string>& names = option->get_lnames();
    if (std::find(names.begin(), names.end(), name) != names.end()) return option->count();
  }
  // A name that was not declared also ends here and looks like an option not given, so a spelling
  // mistake in a caller would go unnoticed.
  return 0;
}

// Checks one numeric option and stores it in `out`. `unit` goes into the message after "wants":
// "--timeout wants milliseconds from 1 to 3600000", followed by the refused text unless it was
// empty.
bool Parser::number(const std::string& text, const char* option, int low, int high,
                    const char* unit, int& out) {
  // Leaves `out` alone, so the value CliOptions starts with stays in force as the default. The
  // test is on the count, not on empty text, so that "--timeout" with its value missing is an
  // error and not the default.
  if (timesGiven(option) == 0) return true;
  const std::optional<int> value = wholeNumber(text);
  if (value && *value >= low && *value <= high) {
    out = *value;
    return true;
  }
  std::string message = std::string(option) + " wants " + unit + " from " + std::to_string(low) +
                        " to " + std::to_string(high);
  return fail(text.empty() ? message : message + ", not " + quotedText(text));
}

// The order of the steps decides which mistake is reported when there are several: CLI11's own
// refusals, unknown options, numbers, the log, the command, options that do not suit it, then
// targets and files.
bool Parser::run(std::span<const char* const> arguments) {
  declare(app_, given_);
  try {
    // CLI11 takes the first element as the program's name, as in argv, and starts parsing at the
    // second; the arguments must be passed with it.
    app_.parse(static_cast<int>(arguments.size()), arguments.data());
  } catch (const CLI::ParseError& error) {
    // What the options above leave to CLI11 to refuse; worded by it, in one line. But a flag
    // given a value other than true or false is worded here: CLI11 would echo the value whole.
    std::string what = error.what();
    // Takes the message apart at " = ". For "Could not convert: --json = maybe" the prefix is 19
    // characters, the name is the 6 from there to the " = ", and the value starts 3 further on. A
    // message of another form is passed on as it is.
    const std::size_t equals = what.find(" = ");
    if (what.starts_with(CLI11_CONVERSION) && equals != std::string::npos)
      return fail(what.substr(CLI11_CONVERSION.size(), equals - CLI11_CONVERSION.size()) +
                  " takes no value, not " + quotedText(std::string_view(what).substr(equals + 3)));
    std::replace(what.begin(), what.end(), '\n', ' ');
    return fail(what);
  }
  // The "--" that ends the options may be among what is left and is no mistake. For "--colour=red"
  // just "--colour" is named, as it is cut at the equals sign; without one, find() gives npos and
  // the whole word is shown.
  for (const std::string& extra : app_.remaining()) {
    if (extra != "--")
      return fail("unknown option " + quotedText(extra.substr(0, extra.find('='))));
  }
  // Help comes before version, and both before the values and the command are checked, so "--help"
  // works with no command or beside a bad --timeout. An unknown option has been refused by now.
  if (given_.help) {
    result_.outcome = ParsedCommandLine::Outcome::Help;
    return true;
  }
  if (given_.version) {
    result_.outcome = ParsedCommandLine::Outcome::Version;
    return true;
  }

  // The || stops at the first bad value, so one message is set. --count may go up to the largest
  // int; anything beyond that does not fit in wholeNumber() and is refused there.
  if (!number(given_.timeout, "--timeout", 1, MAX_MS, "milliseconds", options_.timeoutMs) ||
      !number(given_.connectTimeout, "--connect-timeout", 1, MAX_MS, "milliseconds",
              options_.connectTimeoutMs) ||
      !number(given_.parallel, "--parallel", 1, MAX_PARALLEL, "a number", options_.parallel) ||
      !number(given_.interval, "--interval", 1, MAX_MS, "milliseconds", options_.intervalMs) ||
      !number(given_.count, "--count", 1, std::numeric_limits<int>::max(), "a number",
              options_.count) ||
      !number(given_.within, "--within", 1, MAX_MS, "milliseconds", options_.withinMs))
    return false;
  options_.json = given_.json;
  options_.ordered = given_.ordered;
  options_.verbose = given_.verbose;
  if (timesGiven("--log") > 0) {
    if (given_.log.empty()) return fail("--log wants a file");
    // A lone "-" means standard input for the other options that take a file. Here it is refused,
    // so that it does not become the name of a log file.
    if (given_.log == STANDARD_INPUT)
      return fail("--log wants a file, not \"-\" (for standard error, --log /dev/stderr)");
    options_.logPath = given_.log;
  }

  // Has to come before the checks below, which depend on the command, and before targets(), which
  // looks at the settings source it leaves behind.
  if (!command()) return false;
  const bool watch = options_.command == CommandKind::Watch;
  const bool wait = options_.command == CommandKind::Wait;
  // An option that the command would not use is refused, not passed over. The count decides,
  // because options_ holds a value whether or not the user gave one.
  if (!watch && timesGiven("--count") > 0) return fail("--count is for watch only");
  const bool panel = options_.command == CommandKind::Panel;
  if (!watch && !wait && !panel && timesGiven("--interval") > 0)
    return fail("--interval is for watch, wait and panel only");
  if (panel && options_.ordered)
    return fail("--ordered is not for panel, which prints each change as it comes");
  if (!web(panel)) return false;
  if (!wait && timesGiven("--within") > 0) return fail("--within is for wait only");
  if (watch && options_.ordered)
    return fail("--ordered is not for watch, which prints each change as it comes");

  // Files last: they are read only once the rest is known to be good.
  if (!targets()) return false;
  // Set just for write-all with @FILE or -. targets() has run by now, so it is certain that
  // standard input is not wanted a second time.
  if (!settingsSource_.empty()) {
    std::string error;
    const std::optional<std::string> content = readWhole(settingsSource_, error);
    if (!content)
      return fail("cannot read SETTINGS from " + shownPath(settingsSource_) + ": " + error);
    const std::optional<dio::AllChannels> settings =
        parseSettingsFile(settingsSource_, *content, error);
    if (!settings) return fail(error);
    options_.settings = *settings;
  }
  // The one place that sets Run, reached when every check has passed and the files have been read.
  result_.outcome = ParsedCommandLine::Outcome::Run;
  return true;
}

// Finds the command by its exact word and hands its arguments to the case for it. It fills the
// channels, setting, settings or pulse time in options_; for a settings file it just notes where
// to read.
bool Parser::command() {
  const std::vector<std::string>& positional = given_.positional;
  if (positional.empty()) return fail("no command given");
  const auto named = std::find_if(COMMANDS.begin(), COMMANDS.end(),
                                  [&](const Named& one) { return one.name == positional[0]; });
  if (named == COMMANDS.end()) return fail("unknown command " + quotedText(positional[0]));
  options_.command = named->kind;
  // The arguments without the command itself, so that args[0] is the first word after it.
  const std::vector<std::string> args(positional.begin() + 1, positional.end());
  const std::string name(named->name);
  std::string error;

  switch (options_.command) {
    // Read alone takes a list; write, wait and pulse go through oneChannel(). The channels stay in
    // the order typed, so "5,1" reads 5 first.
    case CommandKind::Read: {
      if (args.empty()) return fail("read wants CH: a channel 0-7, or a list (1,5 or 0-3)");
      if (args.size() > 1)
        return fail("read takes one channel or one list of them (1,5 or 0-3), not " +
                    quotedText(joined(args)));
      std::optional<std::vector<int>> channels = channelList(args[0], error);
      if (!channels) return fail(error);
      options_.channels = std::move(*channels);
      return true;
    }
    case CommandKind::Write: {
      if (args.size() != 3) return fail("write wants CH MODE LEVEL");
      if (!oneChannel(args[0], name)) return false;
      const std::optional<dio::Mode> mode = dio::parseMode(args[1]);
      if (!mode)
        return fail("the mode must be " + std::string(dio::detail::MODE_WORDS) + ", not " +
                    quotedText(args[1]));
      options_.setting.mode = *mode;
      return level(args[2]);
    }
    // The && keeps to one message: if the channel is bad, the level is not looked at and cannot
    // replace the error.
    case CommandKind::Wait:
      if (args.size() != 2) return fail("wait wants CH LEVEL");
      return oneChannel(args[0], name) && level(args[1]);
    case CommandKind::Pulse: {
      if (args.size() != 3) return fail("pulse wants CH LEVEL MS");
      if (!oneChannel(args[0], name) || !level(args[1])) return false;
      // The command has no MODE word; the setting is completed with Output, the mode a pulse is
      // for.
      options_.setting.mode = dio::Mode::Output;
      // number() cannot serve here: it asks how often an option was given, and MS is a plain
      // argument.
      const std::optional<int> ms = wholeNumber(args[2]);
      if (!ms || *ms < 1 || *ms > MAX_MS)
        return fail("pulse wants MS, milliseconds from 1 to " + std::to_string(MAX_MS) + ", not " +
                    quotedText(args[2]));
      options_.pulseMs = *ms;
      return true;
    }
    case CommandKind::WriteAll: {
      if (args.size() != 1)
        return fail("write-all wants SETTINGS, @FILE or - (for standard input)");
      const std::string& settings = args[0];
      // Just the source is noted now. Reading waits until run() has checked the rest, so a
      // mistyped option does not first use up standard input.
      if (settings == STANDARD_INPUT) {
        settingsSource_ = settings;
      } else if (settings.starts_with('@')) {
        // "@state.txt" leaves "state.txt". "@-" leaves "-" and so means standard input, the same
        // as "-" alone, and counts as such in targets().
        settingsSource_ = settings.substr(1);
        if (settingsSource_.empty()) return fail("write-all @FILE wants a file after the @");
      } else {
        // Settings written out on the command line need no file, so they are parsed at once and a
        // mistake in them is reported before any hosts file is read.
        const std::optional<dio::AllChannels> parsed = dio::parseSettings(settings, &error);
        if (!parsed) return fail(error);
        options_.settings = *parsed;
      }
      return true;
    }
    case CommandKind::ReadAll:
    case CommandKind::Watch:
    case CommandKind::Panel:
      if (!args.empty()) return fail(name + " takes no argument, not " + quotedText(joined(args)));
      return true;
  }
  // Reached just by a kind that has no case above; each case returns by itself.
  return true;
}

// Reads the text as a list first, so a bad channel gets the same message as for read, and then
// wants exactly one. "3-3" passes as channel 3, while "1,5" is refused with the command's name.
bool Parser::oneChannel(const std::string& text, const std::string& command) {
  std::string error;
  std::optional<std::vector<int>> channels = channelList(text, error);
  if (!channels) return fail(error);
  if (channels->size() != 1) return fail(command + " takes one channel, not " + quotedText(text));
  options_.channels = std::move(*channels);
  return true;
}

// Shared by write, wait and pulse: the level to write, or for wait the one to wait for, ends up in
// the same field of the setting.
bool Parser::level(const std::string& text) {
  const std::optional<dio::Level> level = dio::parseLevel(text);
  if (!level)
    return fail("the level must be " + std::string(dio::detail::LEVEL_WORDS) + ", not " +
                quotedText(text));
  options_.setting.level = *level;
  return true;
}

// --web [ADDR:]PORT for panel, and nowhere else. Whether ADDR is an IP address, and a loopback one
// unless --web-allow-remote, the web layer checks as it starts: the simulator's --web says it so.
bool Parser::web(bool panel) {
  // For another command both web options are refused, and options_.web stays as it was. For panel
  // --web must be given, since there is no default port.
  const bool given = timesGiven("--web") > 0;
  if (!panel) {
    if (given) return fail("--web is for panel only");
    if (given_.webAllowRemote) return fail("--web-allow-remote is for panel only");
    return true;
  }
  if (!given) return fail("panel wants --web [ADDR:]PORT, where its page is served");
  // Built ahead because two checks below end with it.
  const std::string wanted =
      "--web wants [ADDR:]PORT, an IP address (IPv6 in brackets) or "
      "localhost and a port 0-65535, not " +
      quotedText(given_.web);
  std::string_view text = given_.web;
  // Splits at the last colon, as an IPv6 address has colons of its own: "[::1]:8080" gives "[::1]"
  // and "8080". Without a colon the whole text is the port and the host keeps its default.
  const std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    // Brackets are taken off, so "[::1]" is stored as "::1". A colon without them is refused: in
    // "::1:8080" it is not clear where the address ends. "[::1]" with no port fails here too, as
    // the split leaves "[:" for the host.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos)
      return fail(wanted);
    // ":8080" has an empty host and keeps the default address.
    if (!host.empty()) options_.web.host = std::string(host);
    text = text.substr(colon + 1);
  }
  const std::optional<int> port = wholeNumber(text);
  // 0 is allowed and asks for a free port. The test for negative values is needed because
  // wholeNumber() accepts a minus sign; past this line the value fits the 16 bits it is cast to.
  if (!port || *port < 0 || *port > 65535) return fail(wanted);
  options_.web.port = static_cast<std::uint16_t>(*port);
  options_.web.allowRemote = given_.webAllowRemote;
  return true;
}

// Gathers the targets in a fixed order, the --host ones first and then those of each hosts file,
// however the options were mixed on the command line.
bool Parser::targets() {
  const auto readsStandardInput = [](const std::string& path) { return path == STANDARD_INPUT; };
  // Each "-" would read the same stream, and the second would find it used up. "--hosts-file -
  // write-all -" counts 1 + 1 = 2 and is refused before anything is read.
  if (std::count_if(given_.hostsFiles.begin(), given_.hostsFiles.end(), readsStandardInput) +
          (settingsSource_ == STANDARD_INPUT ? 1 : 0) >
      1)
    return fail("standard input is given twice (as -); it can be read once");

  std::string error;
  for (const std::string& text : given_.hosts) {
    if (text.empty()) return fail("--host wants ADDR[:PORT]");
    // One text can give several targets: ":5001-5003" after an address stands for three.
    std::optional<std::vector<dio::Target>> found = dio::parseTargets(text, &error);
    if (!found) return fail(error);
    options_.targets.insert(options_.targets.end(), found->begin(), found->end());
    // Checked after each addition, so a long list stops at the entry that goes over; exactly
    // MAX_TARGETS is still accepted.
    if (options_.targets.size() > MAX_TARGETS) return tooManyTargets();
  }
  for (const std::string& path : given_.hostsFiles) {
    if (path.empty()) return fail("--hosts-file wants a file");
    const std::optional<std::string> content = readWhole(path, error);
    if (!content) return fail("cannot read hosts file " + shownPath(path) + ": " + error);
    std::optional<std::vector<dio::Target>> found = parseHostsFile(path, *content, error);
    if (!found) return fail(error);
    options_.targets.insert(options_.targets.end(), found->begin(), found->end());
    if (options_.targets.size() > MAX_TARGETS) return tooManyTargets();
  }
  if (options_.targets.empty()) options_.targets.push_back({"127.0.0.1", dio::DEFAULT_PORT});
  return true;
}

}  // namespace

// The bool that run() returns says no more than the outcome already in the result, so it is
// dropped. The arguments start with the program's name, as main() gets them.
ParsedCommandLine parseCommandLine(std::span<const char* const> arguments) {
  ParsedCommandLine result;
  Parser(result).run(arguments);
  return result;
}

// The reverse of the lookup in Parser::command(). A kind that is not in COMMANDS gives an empty
// view.
std::string_view commandName(CommandKind kind) {
  for (const Named& named : COMMANDS)
    if (named.kind == kind) return named.name;
  return {};
}

// Declares the options on an app of its own and reads their names and descriptions back without
// parsing anything; `given` is there just because declare() needs fields to bind to.
std::string helpText() {
  CLI::App app;
  Given given;
  declare(app, given);

  std::string text(USAGE);
  text += '\n';
  fill(text, DESCRIPTION, 0, 0);
  if (!platform::SYSTEM_NOTE.empty()) {
    text += '\n';
    fill(text, platform::SYSTEM_NOTE, 0, 0);
  }
  text += "\nCommands:\n";
  for (const auto& [command, what] : COMMAND_HELP) twoColumns(text, command, what, COMMAND_COLUMN);
  for (const std::string_view paragraph : PARAGRAPHS) {
    text += '\n';
    fill(text, paragraph, 0, 0);
  }

  text += "\nOptions:\n";
  // CLI11 gives the options in the order they were added, which makes the order in declare() the
  // order of the help.
  for (const CLI::Option* option : app.get_options()) {
    // Leaves out the positional COMMAND, which has neither a short nor a long name and is covered
    // by the usage and the command list.
    if (!option->nonpositional()) continue;
    std::string names;
    // Each short name is followed by a comma, as a long one is expected after it: "-H, --host".
    // The long names are put together with nothing between them, so an option should have one.
    for (const std::string& name : option->get_snames()) names += "-" + name + ", ";
    for (const std::string& name : option->get_lnames()) names += "--" + name;
    // Gives "-H, --host <ADDR[:PORT]>". A flag expects no value and is shown by its name alone.
    if (!option->get_type_name().empty() && option->get_expected_max() > 0)
      names += " <" + option->get_type_name() + ">";
    twoColumns(text, names, option->get_description(), OPTION_COLUMN);
  }

  text += '\n';
  text += EXAMPLES;
  text += "\nExit status:\n";
  // Two blanks, a code of one digit and two more blanks: 2 + 1 + 2. A code of two digits would
  // push its text to the next line.
  constexpr std::size_t CODE_INDENT = 5;
  for (const protocol::OutcomeClassInfo& info : protocol::OUTCOME_CLASSES) {
    const int code = static_cast<int>(info.outcome);
    twoColumns(text, std::to_string(code), info.help, CODE_INDENT);
    // The program's own status for failed output is not in the protocol's table, so its line is
    // slipped in straight after the one for Ok.
    if (info.outcome == protocol::OutcomeClass::Ok)
      twoColumns(text, std::to_string(OUTPUT_FAILED_STATUS), OUTPUT_FAILED, CODE_INDENT);
  }
  fill(text, exitStatusEnd(), 0, 0);
  return text;
}

}  // namespace cli
