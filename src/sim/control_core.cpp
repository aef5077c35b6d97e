/*
 * Carries out control requests on the rack and answers each with one JSON reply. A line is parsed
 * into a request and dispatched by its type to a handler, which checks it, acts on the rack or its
 * sockets, and builds the reply. Running toggles sit in a map, at most one a channel; their timers
 * run on the io_context and change levels through the same rack call as a set. setUp() installs
 * the configured wires and toggles, and shutdown() ends the toggles and makes later requests fail.
 */
#include "sim/control_core.h"

#include <chrono>
#include <utility>
#include <variant>

#include "sim/fault_table.h"

namespace sim {

using nlohmann::json;

namespace {

// Device 2, channel 3 gives 2 * 8 + 3 = 19. Slots are distinct only while the channel is 0 to 7:
// device 0, channel 8 would land on device 1, channel 0.
std::size_t slotOf(ChannelRef channel) {
  return static_cast<std::size_t>(channel.device) * protocol::CHANNEL_COUNT +
         static_cast<std::size_t>(channel.channel);
}

std::string_view driveName(Drive drive) {
  switch (drive) {
    case Drive::Set:
      return "set";
    case Drive::Toggle:
      return "toggle";
    case Drive::Wire:
      return "wire";
    case Drive::None:
      break;
  }
  return "none";
}

}  // namespace

json ControlCore::Asked::ok() const {
  return okReply(name, id);
}

json ControlCore::Asked::fail(std::string_view reason) const {
  return errorReply(name, id, reason);
}

ControlCore::ControlCore(asio::io_context& io, const SimulatorConfig& config)
    : io_(io), config_(config), rack_(config.devices, config.faults, config.faultDevice) {}

ControlCore::~ControlCore() {
  shutdown();
}

std::optional<std::string> ControlCore::setUp() {
  // Wires go in first, so each toggle is checked against the rack as wired. The first refusal ends
  // the set-up, and whatever was installed before it stays.
  for (const Wire& wire : config_.wires) {
    if (auto refused = rack_.wire(wire)) return "wire " + wire.text() + ": " + *refused;
  }
  for (const ToggleSetting& toggle : config_.toggles) {
    if (auto refused = startToggle(toggle))
      return "toggle " + toggle.channel.text() + ": " + *refused;
  }
  return std::nullopt;
}

void ControlCore::shutdown() {
  // A wait that completed before the cancel still runs its handler without an error; this flag is
  // what turns it away.
  stopping_ = true;
  for (auto& [slot, toggle] : toggles_) toggle->timer.cancel();
  toggles_.clear();
}

// --- The one dispatch ---------------------------------------------------------------------------

json ControlCore::execute(const ControlRequest& request, const json& id, ControlCaller* caller) {
  const Asked asked{requestName(request), id, caller};
  if (stopping_) return asked.fail("the simulator is stopping");
  // Overload resolution on the request's type picks the handler, so a request type that no
  // handle() accepts does not compile.
  return std::visit([&](const auto& known) { return handle(known, asked); }, request);
}

json ControlCore::execute(const ParsedControlLine& parsed, ControlCaller* caller) {
  if (!parsed.request) return errorReply(parsed.name, parsed.id, parsed.error);
  return execute(*parsed.request, parsed.id, caller);
}

json ControlCore::execute(std::string_view line, ControlCaller* caller) {
  return execute(parseControlLine(line), caller);
}

void ControlCore::leave(ControlCaller& caller) {
  if (caller.subscription) rack_.unsubscribe(*caller.subscription);
  caller.subscription.reset();
}

// --- One handler a request ----------------------------------------------------------------------

json ControlCore::handle(const SetRequest& request, const Asked& asked) {
  int device = 0;
  if (auto error = resolveDevice(request.device, device)) return asked.fail(*error);
  if (auto error = rack_.checkChannel(device, request.channel)) return asked.fail(*error);
  // Tested at full width, before the cast to a byte: 256 would otherwise become 0 and pass as low.
  if (request.level != 0 && request.level != 1)
    return asked.fail("level wants 0, 1, \"low\" or \"high\", not " +
                      std::to_string(request.level));
  const ChannelRef channel{device, static_cast<int>(request.channel)};
  if (const auto from = rack_.wiredFrom(channel))
    return asked.fail(channel.text() + " is wired from " + from->text() + ": unwire it first");
  // A toggle left running would flip the new level at its next due time, so it ends before the
  // level is held.
  stopToggle(channel);
  if (auto error = rack_.hold(channel, static_cast<std::uint8_t>(request.level), Cause::Set))
    return asked.fail(*error);
  json reply = asked.ok();
  reply["device"] = device;
  reply["channel"] = channel.channel;
  reply["level"] = levelName(static_cast<std::uint8_t>(request.level));
  return reply;
}

json ControlCore::handle(const ReleaseRequest& request, const Asked& asked) {
  int device = 0;
  if (auto error = resolveDevice(request.device, device)) return asked.fail(*error);
  if (auto error = rack_.checkChannel(device, request.channel)) return asked.fail(*error);
  const ChannelRef channel{device, static_cast<int>(request.channel)};
  if (const auto from = rack_.wiredFrom(channel))
    return asked.fail(channel.text() + " is wired from " + from->text() + ": unwire it first");
  // Must come before the release: a toggle still in the map would hold the channel again when its
  // timer next fired.
  stopToggle(channel);
  rack_.release(channel);
  json reply = asked.ok();
  reply["device"] = device;
  reply["channel"] = channel.channel;
  return reply;
}

json ControlCore::handle(const GetRequest& request, const Asked& asked) {
  json devices = json::array();
  if (request.device) {
    if (auto error = rack_.checkDevice(*request.device)) return asked.fail(*error);
    devices.push_back(deviceJson(static_cast<int>(*request.device)));
  } else {
    for (int device = 0; device < rack_.size(); ++device) devices.push_back(deviceJson(device));
  }
  json reply = asked.ok();
  reply["devices"] = std::move(devices);
  return reply;
}

json ControlCore::handle(const FaultRequest& request, const Asked& asked) {
  int device = 0;
  if (auto error = resolveDevice(request.device, device)) return asked.fail(*error);
  // Every value is checked before any is changed: a refused request changes nothing.
  if (auto error = checkFaultChanges(request.changes)) return asked.fail(*error);
  Faults& faults = rack_.faults(device);
  applyFaultChanges(request.changes, faults);
  json reply = asked.ok();
  reply["device"] = device;
  reply["faults"] = faultsJson(faults);
  return reply;
}

json ControlCore::handle(const WireRequest& request, const Asked& asked) {
  // The rack decides first, so a refused wire leaves a running toggle as it was.
  if (auto error = rack_.wire(request.wire)) return asked.fail(*error);
  stopToggle(request.wire.to);  // the wire drives the input now
  return wireReply(request.wire, asked);
}

json ControlCore::handle(const UnwireRequest& request, const Asked& asked) {
  // The request names only the input; unwire() fills this in so that the reply can also say where
  // the wire came from.
  Wire removed;
  if (auto error = rack_.unwire(request.to, &removed)) return asked.fail(*error);
  return wireReply(removed, asked);
}

json ControlCore::handle(const ToggleRequest& request, const Asked& asked) {
  int device = 0;
  if (auto error = resolveDevice(request.device, device)) return asked.fail(*error);
  if (auto error = rack_.checkChannel(device, request.channel)) return asked.fail(*error);
  const ChannelRef channel{device, static_cast<int>(request.channel)};
  json reply = asked.ok();
  reply["device"] = device;
  reply["channel"] = channel.channel;
  if (request.stop) {
    if (!stopToggle(channel)) return asked.fail(channel.text() + " is not toggling");
    reply["stopped"] = true;
  } else {
    if (auto error = startToggle({channel, request.periodMs, request.count}))
      return asked.fail(*error);
    reply["period_ms"] = request.periodMs;
    reply["count"] = request.count ? json(*request.count) : json(nullptr);
  }
  reply["level"] = levelName(rack_.device(device).level(channel.channel));
  return reply;
}

json ControlCore::handle(const DropRequest& request, const Asked& asked) {
  int device = 0;
  if (auto error = resolveDevice(request.device, device)) return asked.fail(*error);
  const std::size_t dropped = sockets_ != nullptr ? sockets_->dropClients(device) : 0;
  json reply = asked.ok();
  reply["device"] = device;
  reply["clients"] = dropped;
  return reply;
}

json ControlCore::handle(const SubscribeRequest& request, const Asked& asked) {
  if (asked.caller == nullptr || !asked.caller->deliver)
    return asked.fail(std::string(asked.name) + " is a control connection's own request");
  if (request.device) {
    if (auto error = rack_.checkDevice(*request.device)) return asked.fail(*error);
  }
  ControlCaller& caller = *asked.caller;
  // A caller has one subscription at a time. Without this, the new id would overwrite the old one,
  // whose events would keep coming with nothing left to end them by. It follows the device check,
  // so a refused request keeps the current subscription.
  leave(caller);
  const std::optional<int> device =
      request.device ? std::optional(static_cast<int>(*request.device)) : std::nullopt;
  caller.subscription = rack_.subscribe(device, caller.deliver);
  json reply = asked.ok();
  reply["device"] = device ? json(*device) : json(nullptr);
  return reply;
}

json ControlCore::handle(const UnsubscribeRequest&, const Asked& asked) {
  if (asked.caller == nullptr || !asked.caller->deliver)
    return asked.fail(std::string(asked.name) + " is a control connection's own request");
  leave(*asked.caller);
  return asked.ok();
}

// --- What the handlers share --------------------------------------------------------------------

std::optional<std::string> ControlCore::resolveDevice(const std::optional<long long>& given,
                                                      int& device) const {
  // Leaving the device out works only in a rack of one. With three devices the request is refused,
  // naming 0 to 2, and `device` is left untouched.
  if (!given) {
    if (rack_.size() == 1) {
      device = 0;
      return std::nullopt;
    }
    return "device wants a number: the devices are 0 to " + std::to_string(rack_.size() - 1);
  }
  if (auto error = rack_.checkDevice(*given)) return error;
  // Narrowed only after the check: 4294967296 cast to a 32-bit int first would pass as device 0.
  device = static_cast<int>(*given);
  return std::nullopt;
}

// The wire, and the level its input reads now.
json ControlCore::wireReply(const Wire& wire, const Asked& asked) const {
  json reply = asked.ok();
  reply["from"] = wire.from.text();
  reply["to"] = wire.to.text();
  reply["level"] = levelName(rack_.device(wire.to.device).level(wire.to.channel));
  return reply;
}

json ControlCore::deviceJson(int device) const {
  const DeviceState& state = rack_.device(device);
  json channels = json::array();
  for (int channel = 0; channel < protocol::CHANNEL_COUNT; ++channel) {
    json entry = {{"channel", channel},
                  {"mode", modeName(state.mode(channel))},
                  {"level", levelName(state.level(channel))},
                  {"drive", driveName(state.drive(channel))}};
    const ChannelRef ref{device, channel};
    if (const auto from = rack_.wiredFrom(ref)) entry["from"] = from->text();
    if (const auto toggle = toggles_.find(slotOf(ref)); toggle != toggles_.end()) {
      entry["period_ms"] = toggle->second->periodMs;
      entry["left"] = toggle->second->left ? json(*toggle->second->left) : json(nullptr);
    }
    channels.push_back(std::move(entry));
  }
  return {{"device", device},
          {"port", sockets_ != nullptr ? sockets_->port(device) : 0},
          {"clients", sockets_ != nullptr ? sockets_->clients(device) : 0},
          {"channels", std::move(channels)},
          {"faults", faultsJson(rack_.faults(device))}};
}

// --- Toggles ------------------------------------------------------------------------------------

std::optional<std::string> ControlCore::startToggle(const ToggleSetting& setting) {
  // Checked before the old toggle is stopped, so a setting refused here leaves that toggle
  // running.
  if (auto error = rack_.checkToggle(setting)) return error;
  stopToggle(setting.channel);
  const DeviceState& state = rack_.device(setting.channel.device);
  // Held where it stands; the first change comes one period from now.
  if (auto error = rack_.hold(setting.channel, state.level(setting.channel.channel), Cause::Toggle))
    return error;
  auto toggle = std::make_unique<Toggle>(io_);
  toggle->id = nextToggleId_++;
  toggle->channel = setting.channel;
  toggle->periodMs = setting.periodMs;
  toggle->left = setting.count;
  toggle->timer.expires_after(std::chrono::milliseconds(setting.periodMs));
  // Taken before the move, which leaves `toggle` null. The object itself stays where it is on the
  // heap, so the reference holds once the map owns it.
  Toggle& started = *toggle;
  toggles_[slotOf(setting.channel)] = std::move(toggle);
  scheduleToggle(started);
  return std::nullopt;
}

// The handler carries the slot and id rather than the toggle, which may be destroyed before the
// handler runs. A cancelled wait arrives with an error and is dropped.
void ControlCore::scheduleToggle(Toggle& toggle) {
  toggle.timer.async_wait(
      [this, slot = slotOf(toggle.channel), id = toggle.id](const std::error_code& error) {
        if (!error && !stopping_) onToggleDue(slot, id);
      });
}

void ControlCore::onToggleDue(std::size_t slot, std::uint64_t id) {
  // A toggle stopped after its timer fired, or replaced since, is not this one.
  const auto it = toggles_.find(slot);
  if (it == toggles_.end() || it->second->id != id) return;
  Toggle& toggle = *it->second;
  const ChannelRef channel = toggle.channel;
  DeviceState& state = rack_.device(channel.device);
  // Flips the held level, not the reported one: while a client has the channel as an output, the
  // reported level is what was written to it, and the alternation must not follow that.
  const auto level = static_cast<std::uint8_t>(1 - state.drivenLevel(channel.channel));
  rack_.hold(channel, level, Cause::Toggle);
  // Counts level changes, this one included. From low with a count of 3 and a period of 100 ms,
  // the input goes high at 100, low at 200 and high at 300, then stays high. Without a count it
  // runs until stopped.
  if (toggle.left && --*toggle.left == 0) {
    // Done: the input stays at its last level, as if set there.
    state.drive(channel.channel, Drive::Set, level);
    // Destroys what `toggle` refers to, so nothing may use it afterwards.
    toggles_.erase(it);
    return;
  }
  // From the time it was due, not the time it ran: no drift over a long run.
  toggle.timer.expires_at(toggle.timer.expiry() + std::chrono::milliseconds(toggle.periodMs));
  // The expiry has to be moved before this new wait. With a 100 ms period, a change due at 500 ms
  // but run at 530 is followed by one at 600. One run at 750 is followed at once by those due at
  // 600 and 700, so late changes are caught up, not skipped.
  scheduleToggle(toggle);
}

bool ControlCore::stopToggle(ChannelRef channel) {
  const auto it = toggles_.find(slotOf(channel));
  if (it == toggles_.end()) return false;
  // Cannot recall a handler already queued; that one finds its id gone from the map and does
  // nothing.
  it->second->timer.cancel();
  DeviceState& state = rack_.device(channel.device);
  // The input keeps its last level, now as a plain set. When something else has taken the channel
  // over, as after a wire request, its drive must not be overwritten.
  if (state.drive(channel.channel) == Drive::Toggle)
    state.drive(channel.channel, Drive::Set, state.drivenLevel(channel.channel));
  toggles_.erase(it);
  return true;
}

}  // namespace sim
