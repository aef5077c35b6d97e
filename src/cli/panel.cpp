// corvane-dio panel: watch's run with the rack shown live in a browser (web/rack_panel.h). The
// watch's readings, the page's actions and the trace come on different threads; they reach the
// one Output through a lock.

#include <mutex>
#include <nlohmann/json.hpp>

#include "cli/input_files.h"
#include "cli/run_detail.h"
#include "client/text_detail.h"
#include "platform/stop_requests.h"
#include "web/rack_panel.h"

namespace cli {

namespace detail {

namespace {

// What read-all prints for one device: a save that write-all @FILE takes back.
std::string stateText(const dio::Result& result) {
  std::string text;
  for (const dio::ChannelValue& value : result.values) {
    dio::detail::appendChannelText(text, value.channel, value.state);
    text += '\n';
  }
  return text;
}

}  // namespace

int runPanel(const CliOptions& options, Output& output) {
  std::mutex printing;
  const auto print = [&](auto&& write) {
    const std::lock_guard lock(printing);
    if (!output.failed()) write();
  };

  web::RackPanelConfig config;
  config.targets = options.targets;
  config.fleet = {deviceOptions(options, output), options.parallel};
  // As watch's: a stop signal, or an output that can take no more.
  config.fleet.device.interrupted = [&] {
    if (platform::stopRequest() != 0) return true;
    const std::lock_guard lock(printing);
    return output.failed() || output.readerGone();
  };
  if (options.verbose)
    config.fleet.device.trace = [&](const dio::TraceEvent& event) {
      print([&] { output.trace(event); });
    };
  config.interval = std::chrono::milliseconds(options.intervalMs);
  config.web.host = options.web.host;
  config.web.port = options.web.port;
  config.web.allowRemote = options.web.allowRemote;
  config.stateText = stateText;
  config.settingsFrom = [](std::string_view text, std::string& error) {
    return parseSettingsFile("the restored state", text, error);
  };
  config.acted = [&](const dio::Result& result) { print([&] { output.result(result); }); };

  web::RackPanelStart started = web::RackPanel::start(std::move(config));
  if (!started.panel) {
    // An address refused is a usage error, worded as the command line's are.
    if (started.failure == web::WebStart::Failure::BadConfig) {
      output.note("corvane-dio: --web: " + started.error + " (see corvane-dio --help)", true);
      return static_cast<int>(dio::Outcome::Usage);
    }
    output.note("corvane-dio: panel: cannot serve the page on " + started.error, true);
    return static_cast<int>(dio::Outcome::Connect);
  }
  web::RackPanel& panel = *started.panel;
  if (panel.server().isRemote())
    output.note("corvane-dio: warning: the panel on " + panel.server().where() +
                    " can be reached from other machines; whoever has its URL can write to "
                    "every device",
                true);
  // Where to open it: with --json a JSON line, as every other line of standard output is then.
  output.note(options.json
                  ? nlohmann::json{{"command", "panel"}, {"url", panel.server().url()}}.dump()
                  : "corvane-dio panel on " + panel.server().url());

  const std::vector<dio::WatchSummary> summaries = panel.watch(
      [&](const dio::WatchReading& reading) { print([&] { output.reading(reading); }); });
  panel.stop();
  return watchStatus(summaries, output);
}

}  // namespace detail

}  // namespace cli
