#pragma once
// The rack's control core: the devices with their faults, the wires and the toggles, and every
// control request carried out in one place, one handler a request. The control interface's
// connections and the in-process API (with the Python module on it) call this and nothing else;
// the server holds the devices' sockets, and the core asks it only where a device listens, how
// many clients it has, and to close them. Everything here runs on the simulator's thread.
//
// Whoever sends requests is a ControlCaller: it may subscribe to the rack's events (requests,
// replies, levels, clients in and out), which the core delivers to it until it leaves. A new way
// in (a panel) is one more caller.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "sim/asio_io.h"
#include "sim/config.h"
#include "sim/control.h"
#include "sim/rack.h"

namespace sim {

// What the core asks of whoever holds the devices' sockets.
class DeviceSockets {
 public:
  virtual std::uint16_t port(int device) const = 0;
  virtual std::size_t clients(int device) const = 0;
  // Closes every client of the device now; how many there were.
  virtual std::size_t dropClients(int device) = 0;

 protected:
  ~DeviceSockets() = default;
};

// One who sends control requests. Its events go to `deliver`; a caller without one (a request
// made in process) cannot subscribe this way.
struct ControlCaller {
  EventHandler deliver;
  std::optional<SubscriberId> subscription;
};

class ControlCore {
 public:
  // The rack as `config` describes it; its wires and toggles are set up by setUp().
  ControlCore(asio::io_context& io, const SimulatorConfig& config);
  ~ControlCore();
  ControlCore(const ControlCore&) = delete;
  ControlCore& operator=(const ControlCore&) = delete;

  // The sockets' side; until it is attached every port reads 0 and no device has clients.
  void attach(DeviceSockets* sockets) { sockets_ = sockets; }
  // The configuration's wires and toggles, once the devices listen; why one cannot be set up.
  std::optional<std::string> setUp();
  // Stops every toggle; requests from now on are refused.
  void shutdown();

  // Carries out one request; its reply, with `id` when not null.
  nlohmann::json execute(const ControlRequest& request, const nlohmann::json& id = nullptr,
                         ControlCaller* caller = nullptr);
  // A line read, or refused with its reason.
  nlohmann::json execute(const ParsedControlLine& parsed, ControlCaller* caller = nullptr);
  nlohmann::json execute(std::string_view line, ControlCaller* caller = nullptr);
  // The caller has gone: its subscription ends.
  void leave(ControlCaller& caller);

  Rack& rack() { return rack_; }
  const Rack& rack() const { return rack_; }

 private:
  struct Toggle {
    explicit Toggle(asio::io_context& io) : timer(io) {}
    Timer timer;
    std::uint64_t id = 0;  // a timer that fired for a toggle since replaced does nothing
    ChannelRef channel;
    long long periodMs = 0;
    std::optional<long long> left;  // level changes still to come; none: until stopped
  };
  // What a handler is given besides its request.
  struct Asked {
    std::string_view name;
    const nlohmann::json& id;
    ControlCaller* caller;
    nlohmann::json ok() const;
    nlohmann::json fail(std::string_view reason) const;
  };

  nlohmann::json handle(const SetRequest& request, const Asked& asked);
  nlohmann::json handle(const ReleaseRequest& request, const Asked& asked);
  nlohmann::json handle(const GetRequest& request, const Asked& asked);
  nlohmann::json handle(const FaultRequest& request, const Asked& asked);
  nlohmann::json handle(const WireRequest& request, const Asked& asked);
  nlohmann::json handle(const UnwireRequest& request, const Asked& asked);
  nlohmann::json handle(const ToggleRequest& request, const Asked& asked);
  nlohmann::json handle(const DropRequest& request, const Asked& asked);
  nlohmann::json handle(const SubscribeRequest& request, const Asked& asked);
  nlohmann::json handle(const UnsubscribeRequest& request, const Asked& asked);

  // The device a request names, or the only one when it names none.
  std::optional<std::string> resolveDevice(const std::optional<long long>& given,
                                           int& device) const;
  nlohmann::json deviceJson(int device) const;
  nlohmann::json wireReply(const Wire& wire, const Asked& asked) const;
  std::optional<std::string> startToggle(const ToggleSetting& setting);
  void scheduleToggle(Toggle& toggle);
  void onToggleDue(std::size_t slot, std::uint64_t id);
  bool stopToggle(ChannelRef channel);

  asio::io_context& io_;
  const SimulatorConfig config_;
  Rack rack_;
  DeviceSockets* sockets_ = nullptr;
  std::map<std::size_t, std::unique_ptr<Toggle>> toggles_;  // by device * 8 + channel
  std::uint64_t nextToggleId_ = 1;
  bool stopping_ = false;
};

}  // namespace sim
