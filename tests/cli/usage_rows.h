#pragma once
// Command lines that corvane-dio refuses before it sends anything, with the start of the one
// line that says why: read in-process (options_test.cpp) and run as the real program
// (program_test.cpp).

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/temp_dir.h"

namespace clitest {

struct UsageRow {
  std::string name;
  std::vector<std::string> args;  // {dir} stands for a folder of the files below
  std::string problem;            // how the message starts; {dir} as above
  bool inProcess = true;          // false: found by the program past its command line
};

inline void PrintTo(const UsageRow& row, std::ostream* os) {
  *os << row.name;
}

// The files the rows name, in `dir`.
// Not named nul.*: on Windows that is the null device, whatever its extension.
inline void writeUsageFiles(const TempDir& dir) {
  dir.write("empty.txt", "# nothing here yet\n\n");
  dir.write("bad.txt", "10.0.0.1\n10.0.0.2 # spare\n10.0.0.3:0\n");
  dir.write("with-nul.txt", std::string("10.0.0.1\n10.0.0.2\0junk\n", 23));
  dir.write("escape.txt", "10.0.0.1\n\x1b[2J10.0.0.2\n");
  dir.write("ranges.txt", "127.0.0.1:1-65535\n127.0.0.2:1-65535\n");
  dir.write("state-bad.txt", "ch0 input low\nch1 sideways low\n");
  dir.write("state-short.txt",
            "ch0 input low\nch1 input low\nch2 input low\nch3 output high\nch4 input low\n"
            "ch5 input low\nch6 input low\n");
  dir.write("state-twice.txt", "ch0 input low\nch1 input low\nch0 output high\n");
  // A second line of ten million bytes after "rack-": NULs, in a hole that costs no writing.
  const std::string longLine = dir.write("long-line.txt", "127.0.0.1\nrack-");
  std::filesystem::resize_file(longLine, std::filesystem::file_size(longLine) + 10'000'000);
  std::ofstream(longLine, std::ios::binary | std::ios::app) << '\n';
}

inline std::vector<UsageRow> usageRows() {
  const std::string seven = "out:high,in:low,in:low,in:low,in:low,in:low,in:low";
  const std::string nameForm =
      "a name is letters, digits, '-' and '_' in labels with dots between them";
  std::string eighteenNuls;
  for (int i = 0; i < 18; ++i) eighteenNuls += "\\x00";
  return {
      {"NoCommand", {}, "no command given"},
      {"UnknownCommand", {"frobnicate"}, "unknown command \"frobnicate\""},
      {"UnknownOption", {"--bogus", "read-all"}, "unknown option \"--bogus\" ("},
      {"UnknownOptionWithValue", {"--bogus=3", "read-all"}, "unknown option \"--bogus\" ("},
      {"UnknownShortOption", {"-x", "read-all"}, "unknown option \"-x\" ("},
      {"FlagWithValue", {"--json=maybe", "read-all"}, "--json takes no value, not \"maybe\" ("},
      // Long input is cut in the message, its length said; the rest of the line as ever.
      {"UnknownLongOption",
       {"--" + std::string(9998, 'x'), "read-all"},
       "unknown option \"--" + std::string(78, 'x') + "\"... (10000 bytes) ("},
      {"HostLong",
       {"-H", std::string(10000, 'h'), "read-all"},
       "bad target \"" + std::string(80, 'h') + "\"... (10000 bytes): " + nameForm + " ("},
      {"ReadWithoutChannel", {"read"}, "read wants CH"},
      {"ReadTwoChannels",
       {"read", "1", "2"},
       "read takes one channel or one list of them (1,5 or 0-3), not \"1 2\""},
      {"ChannelEight", {"read", "8"}, "the channel must be 0-7, not \"8\""},
      {"ChannelListPastSeven", {"read", "0-8"}, "the channel must be 0-7, not \"8\""},
      {"ChannelListDown", {"read", "3-1"}, "the channels \"3-1\" go down"},
      {"ChannelListedTwice", {"read", "1,0-2"}, "ch1 is listed twice in \"1,0-2\""},
      {"ChannelWord", {"write", "three", "out", "high"}, "the channel must be 0-7, not \"three\""},
      {"WriteChannelList", {"write", "1,2", "out", "high"}, "write takes one channel, not \"1,2\""},
      {"BadMode",
       {"write", "3", "sideways", "high"},
       "the mode must be in, input, 0, out, output or 1, not \"sideways\""},
      {"BadLevel", {"write", "3", "out", "2"}, "the level must be low, 0, high or 1, not \"2\""},
      {"WriteShort", {"write", "3", "out"}, "write wants CH MODE LEVEL"},
      {"SettingsSevenEntries", {"write-all", seven}, "bad SETTINGS \"" + seven + "\": 7 entries;"},
      {"SettingsSevenDigits",
       {"write-all", "1000000/10000000"},
       "bad SETTINGS \"1000000/10000000\": 7 mode digits and 8 level digits"},
      {"SettingsBadWord",
       {"write-all", "out:high,in:low,in:low,in:low,in:low,in:low,in:low,in:up"},
       "bad SETTINGS"},
      {"SettingsFileMissing",
       {"write-all", "@{dir}/missing.txt"},
       "cannot read SETTINGS from {dir}/missing.txt: No such file or directory"},
      {"SettingsFileBadLine",
       {"write-all", "@{dir}/state-bad.txt"},
       "{dir}/state-bad.txt:2: want \"chN MODE LEVEL\" as read-all prints it, not \"ch1 sideways "
       "low\""},
      {"SettingsFileShort",
       {"write-all", "@{dir}/state-short.txt"},
       "{dir}/state-short.txt gives no state for ch7"},
      {"SettingsFileTwice",
       {"write-all", "@{dir}/state-twice.txt"},
       "{dir}/state-twice.txt:3: ch0 again (first on line 1)"},
      {"SettingsFileEmpty", {"write-all", "@{dir}/empty.txt"}, "{dir}/empty.txt holds no SETTINGS"},
      {"StandardInputTwice",
       {"--hosts-file", "-", "write-all", "-"},
       "standard input is given twice (as -)"},
      {"ReadAllWithArgument", {"read-all", "3"}, "read-all takes no argument, not \"3\""},
      {"TimeoutZero",
       {"--timeout", "0", "read-all"},
       "--timeout wants milliseconds from 1 to 3600000, not \"0\""},
      {"TimeoutWord",
       {"--connect-timeout", "soon", "read-all"},
       "--connect-timeout wants milliseconds"},
      {"TimeoutWithoutValue", {"read-all", "--timeout"}, "--timeout wants milliseconds from 1 to"},
      {"ParallelZero",
       {"--parallel", "0", "read-all"},
       "--parallel wants a number from 1 to 65536"},
      {"ParallelPastTheBound",
       {"--parallel", "65537", "read-all"},
       "--parallel wants a number from 1 to 65536, not \"65537\""},
      {"IntervalOutsideWatch",
       {"--interval", "100", "read-all"},
       "--interval is for watch, wait and panel only"},
      {"CountZero", {"--count", "0", "watch"}, "--count wants a number from 1"},
      {"CountOutsideWatch", {"--count", "2", "wait", "3", "high"}, "--count is for watch only"},
      {"WithinOutsideWait", {"--within", "100", "read-all"}, "--within is for wait only"},
      {"WithinZero",
       {"--within", "0", "wait", "3", "high"},
       "--within wants milliseconds from 1 to 3600000, not \"0\""},
      {"OrderedWatch", {"--ordered", "watch"}, "--ordered is not for watch"},
      {"WaitWithoutLevel", {"wait", "3"}, "wait wants CH LEVEL"},
      {"WaitChannelList", {"wait", "1,2", "high"}, "wait takes one channel, not \"1,2\""},
      {"WaitBadLevel", {"wait", "3", "up"}, "the level must be low, 0, high or 1, not \"up\""},
      {"PulseWithoutMs", {"pulse", "3", "high"}, "pulse wants CH LEVEL MS"},
      {"PulseBadLevel",
       {"pulse", "3", "on", "100"},
       "the level must be low, 0, high or 1, not \"on\""},
      {"PulseZeroMs",
       {"pulse", "3", "high", "0"},
       "pulse wants MS, milliseconds from 1 to 3600000, not \"0\""},
      {"PulseMsWord",
       {"pulse", "3", "high", "1s"},
       "pulse wants MS, milliseconds from 1 to 3600000, not \"1s\""},
      {"PulseChannelEight", {"pulse", "8", "high", "100"}, "the channel must be 0-7, not \"8\""},
      {"PortTooHigh", {"-H", "127.0.0.1:70000", "read-all"}, "bad target \"127.0.0.1:70000\""},
      {"PortMissing",
       {"-H", "127.0.0.1:", "read-all"},
       "bad target \"127.0.0.1:\": the port must be 1-65535"},
      {"PortRangeDown",
       {"-H", "127.0.0.1:6003-6000", "read-all"},
       "bad target \"127.0.0.1:6003-6000\": a port range FIRST-LAST goes up"},
      {"HostWithoutValue", {"read-all", "-H"}, "--host wants ADDR[:PORT]"},
      {"TooManyTargets",
       {"-H", "127.0.0.1:1-65535", "-H", "127.0.0.2:1-2", "read-all"},
       "more than 65536 targets"},
      {"HostsFileTooManyTargets",
       {"--hosts-file", "{dir}/ranges.txt", "read-all"},
       "{dir}/ranges.txt:2: more than 65536 targets"},
      // What the system's resolver reads as another address: 127.0.0.1 for the first two.
      {"ShortIPv4",
       {"-H", "127.1", "read-all"},
       "bad target \"127.1\": an IPv4 address is four decimal numbers 0-255"},
      {"SingleNumberIPv4",
       {"-H", "2130706433:5001", "read-all"},
       "bad target \"2130706433:5001\": an IPv4 address is four decimal numbers 0-255"},
      {"HexIPv4",
       {"-H", "0x7f.0.0.1", "read-all"},
       "bad target \"0x7f.0.0.1\": an IPv4 address is four decimal numbers 0-255"},
      {"HostsFileMissing",
       {"--hosts-file", "{dir}/missing.txt", "read-all"},
       "cannot read hosts file {dir}/missing.txt"},
      {"HostsFileEndless",
       {"--hosts-file", "/dev/zero", "read-all"},
       "cannot read hosts file /dev/zero: it holds more than 16 MiB"},
      {"HostsFileFolder",
       {"--hosts-file", "{dir}", "read-all"},
       "cannot read hosts file {dir}: Is a directory"},
      {"HostsFileEmpty",
       {"--hosts-file", "{dir}/empty.txt", "read-all"},
       "hosts file {dir}/empty.txt names no target"},
      {"HostsFileBadLine",
       {"--hosts-file", "{dir}/bad.txt", "read-all"},
       "{dir}/bad.txt:3: bad target \"10.0.0.3:0\""},
      // The bytes shown escaped: a NUL does not cut the line, an escape does not clear the screen.
      {"HostsFileNul",
       {"--hosts-file", "{dir}/with-nul.txt", "read-all"},
       "{dir}/with-nul.txt:2: bad target \"10.0.0.2\\x00junk\": an IPv4 address"},
      {"HostsFileEscape",
       {"--hosts-file", "{dir}/escape.txt", "read-all"},
       "{dir}/escape.txt:2: bad target \"\\x1b[2J10.0.0.2\": an IPv4 address"},
      {"HostsFileLongLine",
       {"--hosts-file", "{dir}/long-line.txt", "read-all"},
       "{dir}/long-line.txt:2: bad target \"rack-" + eighteenNuls +
           "\"... (10000005 bytes): " + nameForm + " ("},
      {"HostsFileWithoutValue", {"read-all", "--hosts-file"}, "--hosts-file wants a file"},
      {"LogDash",
       {"--log", "-", "read-all"},
       "--log wants a file, not \"-\" (for standard error, --log /dev/stderr)"},
      {"LogUnopenable",
       {"--log", "{dir}/no/such/folder/dio.log", "read-all"},
       "cannot open log file {dir}/no/such/folder/dio.log",
       false},
  };
}

// panel's own.
inline std::vector<UsageRow> panelUsageRows() {
  const std::string webForm =
      "--web wants [ADDR:]PORT, an IP address (IPv6 in brackets) or "
      "localhost and a port 0-65535, not ";
  return {
      {"PanelWithoutWeb", {"panel"}, "panel wants --web [ADDR:]PORT"},
      {"PanelArgument", {"panel", "now", "--web", "0"}, "panel takes no argument, not \"now\""},
      {"WebOutsidePanel", {"--web", "8080", "watch"}, "--web is for panel only"},
      {"WebAllowRemoteOutsidePanel",
       {"--web-allow-remote", "read-all"},
       "--web-allow-remote is for panel only"},
      {"OrderedPanel", {"--ordered", "panel", "--web", "0"}, "--ordered is not for panel"},
      {"CountPanel", {"--count", "3", "panel", "--web", "0"}, "--count is for watch only"},
      {"WebPortTooHigh", {"panel", "--web", "70000"}, webForm + "\"70000\""},
      {"WebPortWord", {"panel", "--web", "127.0.0.1:http"}, webForm + "\"127.0.0.1:http\""},
      {"WebIPv6WithoutBrackets", {"panel", "--web", "::1:8080"}, webForm + "\"::1:8080\""},
      {"WebWithoutValue", {"panel", "--web"}, webForm + "\"\""},
      // Found as the page's server starts, before any device is read.
      {"WebNotLoopback",
       {"panel", "--web", "192.0.2.1:8080"},
       "--web: the panel would listen on 192.0.2.1, which other machines may reach",
       false},
      {"WebNotAnAddress",
       {"panel", "--web", "panel.invalid:8080"},
       "--web: panel.invalid is not an IP address",
       false},
  };
}

// `text` with {dir} replaced.
inline std::string inDir(std::string text, const std::string& dir) {
  for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at))
    text.replace(at, 5, dir);
  return text;
}

}  // namespace clitest
