// wait and pulse: the two commands that are about time, built from the library's reads and
// writes. wait reads every target on a Fleet's watch loop until each has shown the level or the
// bound runs out; pulse times each target's hold from that target's own acknowledgement, so each
// target is pulsed on a Device of its own, up to --parallel of them on threads at once.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "cli/run_detail.h"
#include "platform/stop_requests.h"

namespace cli::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// How often wait looks at its bound (and for a stop request) while readings are under way.
constexpr milliseconds WAIT_LOOKS_EVERY{10};
// The longest sleep of a hold between two looks for a stop request.
constexpr milliseconds HOLD_LOOKS_EVERY{20};

std::string millisText(Clock::duration duration) {
  return fmt::format("{:.1f} ms", std::chrono::duration<double, std::milli>(duration).count());
}

std::string channelText(int channel, dio::ChannelState state) {
  return fmt::format("ch{} {} {}", channel, dio::modeName(state.mode), dio::levelName(state.level));
}

dio::Result resultFor(const dio::Target& target, int channel) {
  dio::Result result;
  result.target = target;
  result.command = dio::Command::Read;
  result.channel = channel;
  return result;
}

const dio::ChannelValue* valueOf(const dio::Result& result, int channel) {
  const auto found =
      std::find_if(result.values.begin(), result.values.end(),
                   [channel](const dio::ChannelValue& value) { return value.channel == channel; });
  return found == result.values.end() ? nullptr : &*found;
}

// What a target that never read the level is reported with: what it read last, or its last
// failure; a failed exchange is no sign of the level.
dio::Result notReached(const dio::Target& target, const CliOptions& options,
                       const dio::Result* last) {
  const int channel = options.channels.front();
  dio::Result result = resultFor(target, channel);
  result.outcome = dio::Outcome::Timeout;
  result.message =
      fmt::format("not {} within {} ms", dio::levelName(options.setting.level), options.withinMs);
  if (last == nullptr) {
    result.message += " (no reading ended)";
  } else if (const dio::ChannelValue* value = valueOf(*last, channel); last->ok() && value) {
    result.message += " (last read: " + channelText(channel, value->state) + ")";
  } else {
    result.message += " (last reading: " + last->message + ")";
    result.reply = last->reply;
  }
  return result;
}

}  // namespace

int runWait(const CliOptions& options, Output& output) {
  const int channel = options.channels.front();
  const dio::Level level = options.setting.level;
  const Clock::time_point start = Clock::now();
  const Clock::time_point bound = start + milliseconds(options.withinMs);

  dio::Options device = deviceOptions(options, output);
  device.interrupted = [bound, stopped = device.interrupted] {
    return Clock::now() >= bound || stopped();
  };
  device.interruptEvery = WAIT_LOOKS_EVERY;
  dio::Fleet fleet(options.targets, {device, options.parallel});
  dio::WatchOptions watch;
  watch.interval = milliseconds(options.intervalMs);

  ResultOrder order(options.targets, options.ordered);
  std::size_t reached = 0;
  std::unordered_map<std::string, dio::Result> lastReading;  // by target name
  // A watch hands on the first reading and each that changes something or fails anew: a target
  // reaches the level on one of those.
  fleet.watch(watch, [&](const dio::WatchReading& reading) {
    const dio::Result& read = reading.result;
    const dio::ChannelValue* value = read.ok() ? valueOf(read, channel) : nullptr;
    if (value == nullptr || value->state.level != level) {
      lastReading[read.target.name()] = read;
      return;
    }
    const std::optional<std::size_t> place = order.placeOf(read.target);
    if (!place) return;  // there already, and left it since
    dio::Result result = resultFor(read.target, channel);
    const Clock::duration after = Clock::now() - start;
    result.message = fmt::format("{} after {} ms", channelText(channel, value->state),
                                 std::chrono::duration_cast<milliseconds>(after).count());
    result.values = {*value};
    result.reply = read.reply;
    result.elapsed = std::chrono::duration_cast<microseconds>(after);
    ResultExtras extras;
    extras.time = reading.time;
    order.put(*place, [&output, result, extras] {
      output.result(result, commandName(CommandKind::Wait), extras);
    });
    if (++reached == options.targets.size() || output.failed()) fleet.stop();
  });
  if (output.failed() || platform::stopRequest() != 0) {
    order.flush();
    return exitStatus(output, dio::Outcome::Ok);
  }

  dio::Outcome worst = dio::Outcome::Ok;
  for (std::size_t place = 0; place < options.targets.size(); ++place) {
    if (order.taken(place)) continue;
    const dio::Target& target = options.targets[place];
    const auto last = lastReading.find(target.name());
    const dio::Result result =
        notReached(target, options, last == lastReading.end() ? nullptr : &last->second);
    worst = std::max(worst, result.outcome);
    order.put(place,
              [&output, result] { output.result(result, commandName(CommandKind::Wait), {}); });
  }
  return exitStatus(output, worst);
}

namespace {

struct Pulse {
  dio::Result result;
  ResultExtras extras;
  bool said = true;  // false: stopped before anything was written, nothing to say
};

// Sleeps until `until` in short steps, or until a stop request comes.
void holdUntil(Clock::time_point until) {
  for (;;) {
    if (platform::stopRequest() != 0) return;
    const Clock::time_point now = Clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, HOLD_LOOKS_EVERY));
  }
}

// One target's pulse, on this thread. `restoring` lets the write that puts the level back run
// through a stop request: a relay is never left at the pulse's level for want of it.
Pulse pulseOn(dio::Device& device, const CliOptions& options, std::atomic<bool>& restoring) {
  const Clock::time_point start = Clock::now();
  const int channel = options.channels.front();
  const dio::ChannelState pulsed{dio::Mode::Output, options.setting.level};
  Pulse pulse;
  dio::Result& result = pulse.result;
  result = resultFor(device.target(), channel);
  const auto ended = [&](dio::Outcome outcome, std::string message) {
    result.outcome = outcome;
    result.message = std::move(message);
    result.elapsed = std::chrono::duration_cast<microseconds>(Clock::now() - start);
    return pulse;
  };

  const dio::Result read = device.read(channel);
  if (stoppedBy(read)) {
    pulse.said = false;
    return pulse;
  }
  result.reply = read.reply;
  if (!read.ok()) return ended(read.outcome, read.message);
  const dio::ChannelState before = read.values.front().state;
  if (before.mode != dio::Mode::Output)
    return ended(
        dio::Outcome::Usage,
        fmt::format("ch{} is an input; pulse drives an output only, nothing was written", channel));

  const dio::Result set = device.write(channel, pulsed);
  const Clock::time_point setAt = Clock::now();
  result.reply = set.reply;
  // Refused, or never sent: the channel is as it was.
  if (set.outcome == dio::Outcome::Refused || set.outcome == dio::Outcome::Connect)
    return ended(set.outcome, set.message);
  // A stop request ends the hold early; the level goes back all the same.
  if (set.ok()) holdUntil(setAt + milliseconds(options.pulseMs));

  restoring = true;
  const dio::Result back = device.write(channel, {dio::Mode::Output, before.level});
  const Clock::time_point backAt = Clock::now();
  restoring = false;
  const std::string backTo = fmt::format("back to {}", dio::levelName(before.level));
  const std::string restored =
      back.ok() ? backTo : fmt::format("putting it {} failed: {}", backTo, back.message);
  if (back.ok()) pulse.extras.restored = before.level;
  if (!back.reply.empty()) result.reply = back.reply;

  if (platform::stopRequest() != 0) {
    const std::string how = set.ok() ? "after " + millisText(backAt - setAt) + " by a stop request"
                                     : std::string("by a stop request before it was acknowledged");
    return ended(dio::Outcome::Timeout,
                 fmt::format("{} cut short {}; {}", channelText(channel, pulsed), how, restored));
  }
  if (!set.ok()) return ended(set.outcome, set.message + "; " + restored);
  if (!back.ok())
    return ended(back.outcome, fmt::format("{} for {} ms, but {}", channelText(channel, pulsed),
                                           options.pulseMs, restored));
  pulse.extras.held = std::chrono::duration_cast<microseconds>(backAt - setAt);
  result.values = {{channel, pulsed}};
  return ended(dio::Outcome::Ok,
               fmt::format("{} for {} ms (held {}), {}", channelText(channel, pulsed),
                           options.pulseMs, millisText(backAt - setAt), backTo));
}

}  // namespace

int runPulse(const CliOptions& options, Output& output) {
  std::mutex guard;  // the output, the order and the worst class, for every thread
  ResultOrder order(options.targets, options.ordered);
  dio::Outcome worst = dio::Outcome::Ok;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> outputFailed{false};  // no target more once nothing can be said of it

  const auto serve = [&] {
    std::atomic<bool> restoring{false};
    dio::Options device = deviceOptions(options, output);
    if (device.trace) {
      device.trace = [&](const dio::TraceEvent& event) {
        const std::lock_guard lock(guard);
        output.trace(event);
      };
    }
    device.interrupted = [&restoring] { return !restoring && platform::stopRequest() != 0; };
    while (platform::stopRequest() == 0 && !outputFailed) {
      const std::size_t place = next++;
      if (place >= options.targets.size()) break;
      Pulse pulse;
      {
        dio::Device one(options.targets[place], device);
        pulse = pulseOn(one, options, restoring);
      }
      if (!pulse.said) continue;
      const std::lock_guard lock(guard);
      worst = std::max(worst, pulse.result.outcome);
      order.put(place, [&output, pulse] {
        output.result(pulse.result, commandName(CommandKind::Pulse), pulse.extras);
      });
      outputFailed = output.failed();
    }
  };
  const std::size_t workers =
      std::min(options.targets.size(), static_cast<std::size_t>(options.parallel));
  if (workers <= 1) {
    serve();
  } else {
    std::vector<std::thread> threads;
    for (std::size_t worker = 0; worker < workers; ++worker) threads.emplace_back(serve);
    for (std::thread& thread : threads) thread.join();
  }
  order.flush();
  return exitStatus(output, worst);
}

}  // namespace cli::detail
