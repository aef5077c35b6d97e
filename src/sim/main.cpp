// corvane-dio-sim: Corvane DIO devices on TCP ports, for running and testing the tester and its
// tools without hardware, driven from outside through the control interface.

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/stop_requests.h"
#include "sim/options.h"
#include "sim/simulator.h"
#ifdef CORVANE_WEB
#include "web/sim_panel.h"
#endif

namespace {

constexpr int EXIT_LISTEN_FAILED = 1;
constexpr int EXIT_BAD_OPTIONS = 2;

// One line on standard output, flushed at once, so that a script or a test that reads it sees
// each line as it happens. A reader that has gone away must not stop the devices: failures here
// are ignored.
void printLine(std::string_view line) {
  std::string whole = std::string(line) + '\n';
  for (std::string_view left = whole; !left.empty();) {
    const long written = platform::writeSome(platform::STANDARD_OUTPUT, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(written));
  }
}

int badOptions(const std::string& message) {
  std::fprintf(stderr, "corvane-dio-sim: %s\nTry 'corvane-dio-sim --help' for more information.\n",
               message.c_str());
  return EXIT_BAD_OPTIONS;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A client that closes while a reply is on its way must not end the devices.
  platform::ignoreBrokenPipes();
  platform::prepareStandardStreams();

  std::vector<std::string> arguments = platform::programArguments(argc, argv);
  if (!arguments.empty()) arguments.erase(arguments.begin());  // the program
  sim::ParsedOptions parsed = sim::parseOptions(arguments);
  switch (parsed.outcome) {
    case sim::ParsedOptions::Outcome::Help:
      std::fputs(sim::helpText().c_str(), stdout);
      return 0;
    case sim::ParsedOptions::Outcome::Version:
      std::puts(sim::versionText().c_str());
      return 0;
    case sim::ParsedOptions::Outcome::Error:
      return badOptions(parsed.error);
    case sim::ParsedOptions::Outcome::Run:
      break;
  }

  // Set up before anything listens: a stop asked for as soon as the first line is out is heard.
  asio::io_context signals;
  std::error_code error;
  asio::signal_set stopSignals(signals);
  for (const int signal : platform::serverStopSignals())
    if (!error) stopSignals.add(signal, error);
  if (error) {
    std::fprintf(stderr, "corvane-dio-sim: cannot handle SIGINT and SIGTERM: %s\n",
                 error.message().c_str());
    return EXIT_LISTEN_FAILED;
  }

  sim::SimulatorConfig& config = parsed.config;
  config.output = printLine;
  sim::StartResult started = sim::Simulator::start(config);
  if (!started.simulator) {
    if (started.failure == sim::StartResult::Failure::BadConfig)
      return badOptions(started.error + ".");
    if (started.failure == sim::StartResult::Failure::Descriptors)
      std::fprintf(stderr, "corvane-dio-sim: %s\n", started.error.c_str());
    else
      std::fprintf(stderr, "corvane-dio-sim: cannot listen on %s\n", started.error.c_str());
    return EXIT_LISTEN_FAILED;
  }
  sim::Simulator& simulator = *started.simulator;
  printLine("corvane-dio-sim listening on " + simulator.where());
  if (simulator.controlWhere()) {
    if (simulator.controlIsRemote())
      std::fprintf(stderr,
                   "corvane-dio-sim: warning: the control interface on %s can be reached from "
                   "other machines; whoever reaches it can drive every device\n",
                   simulator.controlWhere()->c_str());
    printLine("corvane-dio-sim control on " + *simulator.controlWhere());
  }

#ifdef CORVANE_WEB
  std::unique_ptr<web::SimPanel> panel;
  if (parsed.web) {
    web::WebConfig webConfig;
    webConfig.host = parsed.web->host;
    webConfig.port = parsed.web->port;
    webConfig.allowRemote = parsed.web->allowRemote;
    web::SimPanelStart served = web::SimPanel::start(simulator, webConfig);
    if (!served.panel) {
      simulator.stop();
      if (served.failure == web::WebStart::Failure::BadConfig)
        return badOptions(served.error + ".");
      std::fprintf(stderr, "corvane-dio-sim: cannot serve the panel on %s\n", served.error.c_str());
      return EXIT_LISTEN_FAILED;
    }
    panel = std::move(served.panel);
    if (panel->server().isRemote())
      std::fprintf(stderr,
                   "corvane-dio-sim: warning: the panel on %s can be reached from other "
                   "machines; whoever has its address and token can drive every device\n",
                   panel->server().where().c_str());
    printLine("corvane-dio-sim panel on " + panel->server().url());
  }
#else
  if (parsed.web) {
    simulator.stop();
    return badOptions("--web: this build has no panel.");
  }
#endif

  stopSignals.async_wait([](const std::error_code&, int) {});
  signals.run();
  // The panel after the simulator: the simulator's thread hands the panel its last replies.
  simulator.stop();
#ifdef CORVANE_WEB
  panel.reset();
#endif
  return 0;
}
