/*
 * Keeps a set of simulated devices and the wires between their channels, and reports level changes
 * to subscribers. Requests are checked first and, when refused, come back as a reason with nothing
 * changed. Accepted ones alter a device's drive and then call settle(), which publishes the
 * changed levels and carries outputs along the wires to further devices. Two tables hold the
 * wires, one looked up by input and one by output, and must change together.
 */
#include "sim/rack.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <utility>

namespace sim {

std::string ChannelRef::text() const {
  return std::to_string(device) + ":" + std::to_string(channel);
}

std::string Wire::text() const {
  return from.text() + "=" + to.text();
}

std::optional<std::string> rangeError(std::string_view what, long long value, long long lowest,
                                      long long highest) {
  if (value >= lowest && value <= highest) return std::nullopt;
  return std::string(what) + " wants " + std::to_string(lowest) + " to " + std::to_string(highest) +
         ", not " + std::to_string(value);
}

// With no faultDevice, each device gets the faults. With three devices and faultDevice 1, only
// faults_[1] is filled and the others keep their defaults.
Rack::Rack(int devices, const Faults& faults, std::optional<int> faultDevice)
    : devices_(static_cast<std::size_t>(devices)),
      faults_(static_cast<std::size_t>(devices)),
      wiredFrom_(static_cast<std::size_t>(devices) * protocol::CHANNEL_COUNT),
      wiredTo_(static_cast<std::size_t>(devices) * protocol::CHANNEL_COUNT) {
  for (int index = 0; index < devices; ++index)
    if (!faultDevice || *faultDevice == index) faults_[at(index)] = faults;
}

// The index is a long long, so an oversized number is refused before it is narrowed to int.
std::optional<std::string> Rack::checkDevice(long long index) const {
  if (index >= 0 && index < size()) return std::nullopt;
  if (size() == 1) return "no device " + std::to_string(index) + ": the only device is 0";
  return "no device " + std::to_string(index) + ": the devices are 0 to " +
         std::to_string(size() - 1);
}

// The device is tested first, so a bad device is the error reported even when the channel is bad
// too.
std::optional<std::string> Rack::checkChannel(long long device, long long channel) const {
  if (auto error = checkDevice(device)) return error;
  if (channel >= 0 && channel < protocol::CHANNEL_COUNT) return std::nullopt;
  return "no channel " + std::to_string(channel) + ": the channels are 0 to " +
         std::to_string(protocol::CHANNEL_COUNT - 1);
}

// Flat index into both wire tables: with 8 channels, device 1 channel 3 gives 1 * 8 + 3 = 11.
// Nothing is range-checked here, so callers must have run checkChannel() before.
std::size_t Rack::slot(ChannelRef channel) const {
  return at(channel.device) * protocol::CHANNEL_COUNT + static_cast<std::size_t>(channel.channel);
}

std::uint8_t Rack::wireLevel(ChannelRef from) const {
  const DeviceState& source = device(from.device);
  return source.mode(from.channel) == 1 ? source.level(from.channel) : 0;
}

std::optional<std::string> Rack::hold(ChannelRef channel, std::uint8_t level, Cause cause) {
  if (auto error = checkChannel(channel.device, channel.channel)) return error;
  // This lookup indexes the table directly, so it has to follow the range check.
  if (const auto from = wiredFrom(channel))
    return channel.text() + " is wired from " + from->text() + ": unwire it first";
  // Causes other than Toggle are recorded as a set.
  device(channel.device)
      .drive(channel.channel, cause == Cause::Toggle ? Drive::Toggle : Drive::Set, level);
  settle(channel.device, cause);
  return std::nullopt;
}

std::optional<std::string> Rack::wire(const Wire& wire) {
  if (auto error = checkChannel(wire.from.device, wire.from.channel)) return error;
  if (auto error = checkChannel(wire.to.device, wire.to.channel)) return error;
  if (wire.from == wire.to) return "a channel cannot drive itself (" + wire.text() + ")";
  if (const auto from = wiredFrom(wire.to))
    return wire.to.text() + " is already wired from " + from->text() + ": unwire it first";
  // Both directions are recorded before settling, because settle() finds the inputs to drive
  // through wiredTo_.
  wiredFrom_[slot(wire.to)] = wire.from;
  wiredTo_[slot(wire.from)].push_back(wire.to);
  // The input takes the output's present level at once, rather than waiting for the output's next
  // change.
  device(wire.to.device).drive(wire.to.channel, Drive::Wire, wireLevel(wire.from));
  settle(wire.to.device, Cause::Wire);
  return std::nullopt;
}

std::optional<std::string> Rack::unwire(ChannelRef to, Wire* removed) {
  if (auto error = checkChannel(to.device, to.channel)) return error;
  // This is a copy, so it still names the output after the table entry is reset below.
  const auto from = wiredFrom(to);
  if (!from) return to.text() + " is not wired";
  wiredFrom_[slot(to)].reset();
  auto& targets = wiredTo_[slot(*from)];
  targets.erase(std::remove(targets.begin(), targets.end(), to), targets.end());
  // Written only on success; a refused call leaves the caller's Wire untouched.
  if (removed != nullptr) *removed = Wire{*from, to};
  device(to.device).release(to.channel);
  settle(to.device, Cause::Unwire);
  return std::nullopt;
}

// Neither the range nor a wire is checked here: the caller must pass a valid channel that is not
// wired.
void Rack::release(ChannelRef channel) {
  device(channel.device).release(channel.channel);
  settle(channel.device, Cause::Release);
}

// Changes nothing, so it can be asked before a toggle starts. A period of 0 gives "period_ms wants
// 1 to 3600000, not 0"; an absent count means no limit and skips its check.
std::optional<std::string> Rack::checkToggle(const ToggleSetting& toggle) const {
  if (auto error = checkChannel(toggle.channel.device, toggle.channel.channel)) return error;
  if (auto error = rangeError("period_ms", toggle.periodMs, 1, MAX_DELAY_MS)) return error;
  if (toggle.count) {
    if (auto error = rangeError("count", *toggle.count, 1, MAX_TOGGLE_COUNT)) return error;
  }
  if (const auto from = wiredFrom(toggle.channel))
    return toggle.channel.text() + " is wired from " + from->text() + ": unwire it first";
  return std::nullopt;
}

std::optional<ChannelRef> Rack::wiredFrom(ChannelRef to) const {
  return wiredFrom_[slot(to)];
}

// Ordered by the driven input, device first and then channel, not by when the wires were made.
std::vector<Wire> Rack::wires() const {
  std::vector<Wire> all;
  for (int index = 0; index < size(); ++index) {
    for (int channel = 0; channel < protocol::CHANNEL_COUNT; ++channel) {
      const ChannelRef to{index, channel};
      if (const auto from = wiredFrom(to)) all.push_back({*from, to});
    }
  }
  return all;
}

// A change can only travel from an output to the inputs it is wired to, and an input's level
// drives nothing (a wire from an input carries low): so this ends, loops of wires included,
// once each input has taken its new level.
void Rack::settle(int index, Cause cause) {
  // Devices wait in a first-in, first-out queue, each with its cause: the first keeps the
  // caller's, those reached through a wire get Cause::Wire.
  std::deque<std::pair<int, Cause>> changed{{index, cause}};
  while (!changed.empty()) {
    const auto [current, why] = changed.front();
    changed.pop_front();
    DeviceState& state = device(current);
    // Taken even when nobody is watching. Bit n stands for channel n, so 0b101 reports channels 0
    // and 2.
    const std::uint8_t levels = state.takeLevelChanges();
    if (levels != 0 && watched()) {
      for (int channel = 0; channel < protocol::CHANNEL_COUNT; ++channel) {
        if ((levels & (1u << channel)) == 0) continue;
        Event event;
        event.kind = EventKind::Level;
        event.monotonicNs = monotonicNow();
        event.device = current;
        event.channel = channel;
        event.mode = state.mode(channel);
        event.level = state.level(channel);
        event.cause = why;
        publish(event);
      }
    }
    // Looks at every channel, not just those in the mask, since a change of mode alone can alter
    // what a wire carries: an output at 1 that becomes an input now carries 0.
    for (int channel = 0; channel < protocol::CHANNEL_COUNT; ++channel) {
      const ChannelRef from{current, channel};
      const auto& targets = wiredTo_[slot(from)];
      if (targets.empty()) continue;
      const std::uint8_t level = wireLevel(from);
      for (const ChannelRef& to : targets) {
        DeviceState& target = device(to.device);
        // This test is what stops a loop: an input already driven at this level does not queue its
        // device again. If 0:0 rises to 1 and drives 1:3 at 0, device 1 is queued once for it.
        if (target.drivenLevel(to.channel) == level) continue;
        target.drive(to.channel, Drive::Wire, level);
        changed.emplace_back(to.device, Cause::Wire);
      }
    }
  }
}

SubscriberId Rack::subscribe(std::optional<int> device, EventHandler handler) {
  const SubscriberId id = nextSubscriber_++;
  subscribers_.push_back({id, device, std::move(handler)});
  ++watchers_;
  return id;
}

// Only marks the entry and lowers the count, since a handler may be running. An unknown or already
// removed id has no effect.
void Rack::unsubscribe(SubscriberId id) {
  for (Subscriber& subscriber : subscribers_) {
    if (subscriber.id != id || subscriber.gone) continue;
    subscriber.gone = true;
    --watchers_;
  }
  removeGone();
}

void Rack::publish(const Event& event) {
  if (subscribers_.empty()) return;
  ++publishing_;
  // Only those there at the start: a handler may add subscribers as it runs.
  const auto last = std::prev(subscribers_.end());
  // Handlers can append to the list, so the loop stops after the remembered last entry instead of
  // at end(). That entry cannot vanish meanwhile, because publishing_ holds back removal.
  for (auto it = subscribers_.begin();; ++it) {
    if (!it->gone && (!it->device || *it->device == event.device)) it->handler(event);
    if (it == last) break;
  }
  --publishing_;
  removeGone();
}

void Rack::removeGone() {
  // watchers_ counts only live entries, so a difference means some are marked: 3 entries with 2
  // watchers leaves one to erase. In a nested publish() the outermost call does this.
  if (publishing_ == 0 && watchers_ != subscribers_.size())
    std::erase_if(subscribers_, [](const Subscriber& subscriber) { return subscriber.gone; });
}

}  // namespace sim
