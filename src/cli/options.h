#pragma once
// corvane-dio's command line, read and checked whole before anything is sent: hosts files and a
// SETTINGS file included.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "corvane/dio.h"

namespace cli {

namespace dio = corvane::dio;

inline constexpr int DEFAULT_TIMEOUT_MS = static_cast<int>(dio::DEFAULT_REPLY_TIMEOUT.count());
inline constexpr int DEFAULT_PARALLEL = 64;
inline constexpr int DEFAULT_INTERVAL_MS = 200;
// wait's bound on the whole wait: long enough for a relay, a PLC cycle or a device's boot, short
// enough that a script whose input never comes fails within the minute.
inline constexpr int DEFAULT_WITHIN_MS = 30'000;

enum class CommandKind { Read, Write, ReadAll, WriteAll, Watch, Wait, Pulse, Panel };

// Where panel serves its page: --web [ADDR:]PORT, and --web-allow-remote.
struct WebAddress {
  std::string host = "127.0.0.1";  // an IP address or localhost, checked as the panel starts
  std::uint16_t port = 0;          // 0: a free port
  bool allowRemote = false;
};

struct CliOptions {
  CommandKind command = CommandKind::ReadAll;
  std::vector<int> channels;    // read: one or a list; write, wait, pulse: one
  dio::ChannelState setting;    // write; wait and pulse: the level
  int pulseMs = 0;              // pulse: how long the level is held
  dio::AllChannels settings{};  // write-all
  std::vector<dio::Target> targets;
  int timeoutMs = DEFAULT_TIMEOUT_MS;  // per reply
  int connectTimeoutMs = static_cast<int>(dio::DEFAULT_CONNECT_TIMEOUT.count());
  bool json = false;
  bool verbose = false;
  std::string logPath;  // empty: no log
  int parallel = DEFAULT_PARALLEL;
  int intervalMs = DEFAULT_INTERVAL_MS;  // watch
  int count = 0;                         // watch: readings per target, 0 until stopped
  int withinMs = DEFAULT_WITHIN_MS;      // wait: the bound on the whole wait
  bool ordered = false;                  // results in the targets' order, not as they come
  WebAddress web;                        // panel
};

struct ParsedCommandLine {
  enum class Outcome { Run, Help, Version, Error };
  Outcome outcome = Outcome::Error;
  CliOptions options;
  std::string error;  // for Error: one line naming the problem
};

// `arguments` as main() has them, the program first. Hosts files and a SETTINGS file ("-" for
// standard input) are read here.
ParsedCommandLine parseCommandLine(std::span<const char* const> arguments);

// What --help prints: every line within 80 columns.
std::string helpText();

// "read", "write", "read-all", "write-all", "watch", "wait", "pulse", "panel".
std::string_view commandName(CommandKind kind);

}  // namespace cli
