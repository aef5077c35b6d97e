#include "cli/run.h"

#include <algorithm>
#include <optional>

#include "cli/run_detail.h"
#include "platform/stop_requests.h"

namespace cli {

namespace detail {

dio::Options deviceOptions(const CliOptions& options, Output& output) {
  dio::Options device;
  device.replyTimeout = std::chrono::milliseconds(options.timeoutMs);
  device.connectTimeout = std::chrono::milliseconds(options.connectTimeoutMs);
  if (options.verbose)
    device.trace = [&output](const dio::TraceEvent& event) { output.trace(event); };
  // A stop signal or an output that can take no more ends every wait.
  device.interrupted = [&output] {
    return platform::stopRequest() != 0 || output.failed() || output.readerGone();
  };
  return device;
}

// What the run came to, once it has ended or been stopped.
int exitStatus(const Output& output, dio::Outcome worst) {
  if (output.failed()) return OUTPUT_FAILED_STATUS;
  if (platform::stopRequest() != 0) return SIGNALLED + platform::stopRequest();
  return static_cast<int>(worst);
}

bool stoppedBy(const dio::Result& result) {
  return platform::stopRequest() != 0 && result.interrupted;
}

ResultOrder::ResultOrder(const std::vector<dio::Target>& targets, bool ordered)
    : ordered_(ordered), taken_(targets.size(), false), held_(ordered ? targets.size() : 0) {
  for (std::size_t place = targets.size(); place-- > 0;)
    places_[targets[place].name()].push_back(place);
}

std::optional<std::size_t> ResultOrder::placeOf(const dio::Target& target) {
  const auto found = places_.find(target.name());
  if (found == places_.end() || found->second.empty()) return std::nullopt;
  const std::size_t place = found->second.back();
  found->second.pop_back();
  return place;
}

void ResultOrder::put(std::size_t place, std::function<void()> print) {
  taken_.at(place) = true;
  if (!ordered_) {
    print();
    return;
  }
  held_[place] = std::move(print);
  for (; next_ < held_.size() && held_[next_]; ++next_) {
    held_[next_]();
    held_[next_] = nullptr;
  }
}

void ResultOrder::flush() {
  for (; next_ < held_.size(); ++next_) {
    if (held_[next_]) held_[next_]();
    held_[next_] = nullptr;
  }
}

}  // namespace detail

namespace {

using detail::deviceOptions;
using detail::exitStatus;
using detail::stoppedBy;

// The requests the command makes of each target, in turn: one, or a read per listed channel.
std::vector<dio::Request> requestsOf(const CliOptions& options) {
  dio::Request request;
  request.setting = options.setting;
  request.settings = options.settings;
  switch (options.command) {
    case CommandKind::Read: {
      std::vector<dio::Request> reads;
      request.command = dio::Command::Read;
      for (const int channel : options.channels) {
        request.channel = channel;
        reads.push_back(request);
      }
      return reads;
    }
    case CommandKind::Write:
      request.command = dio::Command::Write;
      request.channel = options.channels.front();
      break;
    case CommandKind::ReadAll:
    case CommandKind::Watch:
    case CommandKind::Wait:
    case CommandKind::Pulse:
    case CommandKind::Panel:
      request.command = dio::Command::ReadAll;
      break;
    case CommandKind::WriteAll:
      request.command = dio::Command::WriteAll;
      break;
  }
  return {request};
}

bool stopped(const Output& output) {
  return platform::stopRequest() != 0 || output.failed();
}

int runOnDevice(const CliOptions& options, Output& output) {
  dio::Device device(options.targets.front(), deviceOptions(options, output));
  dio::Outcome worst = dio::Outcome::Ok;
  for (const dio::Request& request : requestsOf(options)) {
    if (stopped(output)) break;
    dio::Result result;
    switch (request.command) {
      case dio::Command::Read:
        result = device.read(request.channel);
        break;
      case dio::Command::Write:
        result = device.write(request.channel, request.setting);
        break;
      case dio::Command::ReadAll:
        result = device.readAll();
        break;
      case dio::Command::WriteAll:
        result = device.writeAll(request.settings);
        break;
    }
    if (stoppedBy(result)) break;
    worst = std::max(worst, result.outcome);
    output.result(result);
  }
  return exitStatus(output, worst);
}

// A Fleet whose output is held through each turn of its loop and written at the turn's end: one
// write for what many targets answered at once, still as they answer. A write that fails stops
// it.
class GatheringFleet {
 public:
  GatheringFleet(const CliOptions& options, Output& output)
      : output_(output), fleet_(options.targets, fleetOptions(options, output)) {
    output_.hold(true);
  }
  ~GatheringFleet() { output_.hold(false); }
  GatheringFleet(const GatheringFleet&) = delete;
  GatheringFleet& operator=(const GatheringFleet&) = delete;
  dio::Fleet& operator*() { return fleet_; }
  dio::Fleet* operator->() { return &fleet_; }

 private:
  dio::FleetOptions fleetOptions(const CliOptions& options, Output& output) {
    dio::FleetOptions fleet{deviceOptions(options, output), options.parallel};
    fleet.settled = [this] {
      output_.flush();
      if (output_.failed()) fleet_.stop();
    };
    return fleet;
  }
  Output& output_;
  dio::Fleet fleet_;
};

int runOnFleet(const CliOptions& options, Output& output) {
  GatheringFleet fleet(options, output);
  dio::Outcome worst = dio::Outcome::Ok;
  for (const dio::Request& request : requestsOf(options)) {
    if (stopped(output)) break;
    // Only --ordered holds results back; else each is printed as it comes, with no copy kept.
    std::optional<detail::ResultOrder> order;
    if (options.ordered) order.emplace(options.targets, true);
    fleet->run(request, [&](const dio::Result& result) {
      worst = std::max(worst, result.outcome);
      if (order)
        order->put(order->placeOf(result.target).value_or(0),
                   [&output, result] { output.result(result); });
      else
        output.result(result);
    });
    if (order) order->flush();
    output.flush();
  }
  return exitStatus(output, worst);
}

int runWatch(const CliOptions& options, Output& output) {
  GatheringFleet fleet(options, output);
  dio::WatchOptions watch;
  watch.interval = std::chrono::milliseconds(options.intervalMs);
  watch.count = options.count;
  const std::vector<dio::WatchSummary> summaries =
      fleet->watch(watch, [&](const dio::WatchReading& reading) { output.reading(reading); });
  // The summaries come all at once: still held, they leave in a few writes, not one a target.
  return detail::watchStatus(summaries, output);
}

}  // namespace

namespace detail {

int watchStatus(const std::vector<dio::WatchSummary>& summaries, Output& output) {
  if (output.failed()) return OUTPUT_FAILED_STATUS;
  dio::Outcome worst = dio::Outcome::Ok;
  for (const dio::WatchSummary& summary : summaries) {
    output.summary(summary);
    if (platform::stopRequest() == 0) {
      worst = std::max(worst, summary.worst);
    } else if (summary.exchanges == summary.failures) {
      // Stopped by the user, as ping is: only a target that never read well fails the run.
      worst = std::max(worst, summary.exchanges == 0 ? dio::Outcome::Timeout : summary.worst);
    }
  }
  output.flush();
  if (output.failed()) return OUTPUT_FAILED_STATUS;
  return static_cast<int>(worst);
}

}  // namespace detail

int runCommand(const CliOptions& options, Output& output) {
  if (options.command == CommandKind::Watch) return runWatch(options, output);
  if (options.command == CommandKind::Wait) return detail::runWait(options, output);
  if (options.command == CommandKind::Pulse) return detail::runPulse(options, output);
  if (options.command == CommandKind::Panel) return detail::runPanel(options, output);
  if (options.targets.size() == 1) return runOnDevice(options, output);
  return runOnFleet(options, output);
}

}  // namespace cli
