#pragma once
// The simulator's command line: read into the configuration a simulator starts with, or a help
// text, the version, or one line saying what is wrong.

#include <string>
#include <vector>

#include "sim/config.h"

namespace sim {

// Where the panel is served (--web), and whether other machines may reach it.
struct WebOption {
  std::string host = DEFAULT_HOST;
  std::uint16_t port = 0;
  bool allowRemote = false;
};

struct ParsedOptions {
  enum class Outcome { Run, Help, Version, Error };
  Outcome outcome = Outcome::Error;
  SimulatorConfig config;  // for Run; its output, quiet and time style included
  std::optional<WebOption> web;
  std::string error;  // for Error: one line, without the program's name
};

// `arguments` without the program's name.
ParsedOptions parseOptions(const std::vector<std::string>& arguments);

std::string helpText();
std::string versionText();

// "ADDR:PORT", "[IPV6]:PORT", "NAME:PORT" or ":PORT" (the default address): the host and the
// port, or nothing when it is none of these.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<HostPort> parseHostPort(std::string_view text);

}  // namespace sim
