#pragma once
// The devices of one simulator, with what drives them from outside: their faults, the levels set
// on their inputs, the wires from outputs to inputs; and the events they give. No sockets and no
// clock of its own: the server carries requests in and out, and times toggles.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device.h"
#include "sim/events.h"

namespace sim {

// One channel of one device, written "K:CH".
struct ChannelRef {
  int device = 0;
  int channel = 0;
  bool operator==(const ChannelRef&) const = default;
  std::string text() const;
};

// An output channel driving an input channel, as a wire on a bench does ("A:CH=B:CH"). A may be
// B: a loopback plug.
struct Wire {
  ChannelRef from;
  ChannelRef to;
  bool operator==(const Wire&) const = default;
  std::string text() const;
};

// Longest delay, gap or toggle period accepted: an hour is beyond any rehearsal.
inline constexpr long long MAX_DELAY_MS = 3'600'000;
inline constexpr long long MAX_TOGGLE_COUNT = 1'000'000'000;

// A channel that changes its level every periodMs, `count` times or until stopped.
struct ToggleSetting {
  ChannelRef channel;
  long long periodMs = 0;
  std::optional<long long> count;
  bool operator==(const ToggleSetting&) const = default;
};

// "<what> wants <lowest> to <highest>, not <value>" when it is not, or nothing.
std::optional<std::string> rangeError(std::string_view what, long long value, long long lowest,
                                      long long highest);

using SubscriberId = std::uint64_t;

class Rack {
 public:
  // `faults` for every device, or only for `faultDevice` when one is named.
  Rack(int devices, const Faults& faults = {}, std::optional<int> faultDevice = std::nullopt);

  int size() const { return static_cast<int>(devices_.size()); }
  DeviceState& device(int index) { return devices_[at(index)]; }
  const DeviceState& device(int index) const { return devices_[at(index)]; }
  Faults& faults(int index) { return faults_[at(index)]; }
  const Faults& faults(int index) const { return faults_[at(index)]; }

  // Why a device or channel is not one of the rack's, or nothing when it is.
  std::optional<std::string> checkDevice(long long index) const;
  std::optional<std::string> checkChannel(long long device, long long channel) const;

  // Holds an input at `level` (by Set or Toggle); refused on a wired input, which follows its
  // wire only. The reason it was refused, or nothing.
  std::optional<std::string> hold(ChannelRef channel, std::uint8_t level, Cause cause);
  // Refused when the channels are out of range, the same channel, or the input already wired.
  // A level set or toggled on the input gives way to the wire.
  std::optional<std::string> wire(const Wire& wire);
  // Takes away the wire into `to`; the input reads again what a client last wrote to it.
  // The wire taken away, or the reason there is none.
  std::optional<std::string> unwire(ChannelRef to, Wire* removed = nullptr);
  // Lets go of an input held by a set or a toggle (not a wire's: unwire that).
  void release(ChannelRef channel);
  // Why the channel cannot toggle so: out of range, or wired.
  std::optional<std::string> checkToggle(const ToggleSetting& toggle) const;
  // The output the input `to` is wired from, if any.
  std::optional<ChannelRef> wiredFrom(ChannelRef to) const;
  std::vector<Wire> wires() const;

  // After a client's request has changed device `index`: the level events and what its wires
  // carry on to the inputs they drive.
  void settle(int index, Cause cause = Cause::Client);

  // Subscribers are called with every event of one device, or of all, in the order they happen.
  // A handler may subscribe and unsubscribe others, or itself, while it runs.
  bool watched() const { return watchers_ > 0; }
  SubscriberId subscribe(std::optional<int> device, EventHandler handler);
  void unsubscribe(SubscriberId id);
  void publish(const Event& event);

 private:
  struct Subscriber {
    SubscriberId id = 0;
    std::optional<int> device;
    EventHandler handler;
    // Unsubscribed, and removed once no event is being delivered: a handler that unsubscribes
    // itself is still running.
    bool gone = false;
  };

  std::size_t at(int index) const { return static_cast<std::size_t>(index); }
  std::size_t slot(ChannelRef channel) const;
  void removeGone();
  // What a wire from this channel carries: its level while it is an output, low otherwise.
  std::uint8_t wireLevel(ChannelRef from) const;

  std::vector<DeviceState> devices_;
  std::vector<Faults> faults_;
  // Per channel (device * 8 + channel): the output it is wired from, and the inputs it drives.
  std::vector<std::optional<ChannelRef>> wiredFrom_;
  std::vector<std::vector<ChannelRef>> wiredTo_;
  // A list: a handler that subscribes another while it runs must not move itself.
  std::list<Subscriber> subscribers_;
  std::size_t watchers_ = 0;
  SubscriberId nextSubscriber_ = 1;
  int publishing_ = 0;  // nesting depth of publish(): subscribers are removed only outside it
};

}  // namespace sim
