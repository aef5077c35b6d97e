#pragma once
// A simulated rack in process: the simulator's devices, control and server on a thread of their
// own, for a test, a benchmark or the Python module, as well as the corvane-dio-sim program.
//
//   sim::SimulatorConfig config;
//   config.devices = 8;
//   auto started = sim::Simulator::start(config);
//   if (!started.simulator) fail(started.error);
//   sim::Simulator& rack = *started.simulator;
//   connectTo(rack.host(), rack.port(3));
//   rack.set(3, 0, 1);                        // device 3's input 0 reads high
//   rack.fault(3, sim::FaultChanges().set("silent", true));  // and now it answers nothing
//
// Threads. start() opens every listener on the calling thread, then serves them on a thread of
// its own. Every other call may be made from any thread, at any time: a control request is
// carried out on the simulator's thread and the call returns its reply. Subscribers' handlers
// run on the simulator's thread, one event at a time; from one, control requests may be made,
// but stop() may not. stop(), and the destructor, stop serving, join the thread and close every
// descriptor the simulator opened. Errors are values: nothing here throws.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sim/config.h"
#include "sim/control.h"
#include "sim/events.h"

namespace sim {

class ControlCore;
class Server;
class Simulator;

struct StartResult {
  // Descriptors: the limit of open files, even raised to the hard limit, is too low for the rack.
  enum class Failure { None, BadConfig, Listen, Descriptors };
  std::unique_ptr<Simulator> simulator;  // none on failure
  Failure failure = Failure::None;
  std::string error;  // what failed: a value out of range, the address and port, and why
};

// Why a configuration cannot be started, or nothing: the device count, the limits, the faults,
// the wires and the toggles, checked as the control interface checks them.
std::optional<std::string> checkConfig(const SimulatorConfig& config);

class Simulator {
 public:
  static StartResult start(const SimulatorConfig& config);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Stops serving; later calls do nothing, and control requests are answered with an error.
  void stop();

  // The address the devices listen on ("127.0.0.1", "::1"), and their ports.
  const std::string& host() const { return host_; }
  int devices() const { return devices_; }
  std::uint16_t port(int device = 0) const {
    return firstPort_ + static_cast<std::uint16_t>(device);
  }
  std::uint16_t lastPort() const { return port(devices_ - 1); }
  // "127.0.0.1:5001", or "127.0.0.1:5001-5256 (256 devices)".
  const std::string& where() const { return where_; }
  // The control interface's address and port, when it has one.
  const std::optional<std::string>& controlWhere() const { return controlWhere_; }
  std::optional<std::uint16_t> controlPort() const { return controlPort_; }
  // Whether the control interface listens on an address other machines may reach.
  bool controlIsRemote() const { return controlIsRemote_; }

  // Control requests, each answered as a line of the control interface is:
  // {"ok":true,"request":"set",...} or {"ok":false,"request":"set","reason":"..."}.
  nlohmann::json request(const ControlRequest& request);
  // One line of the control interface in, its reply line out (subscribe is for subscribe()).
  std::string request(std::string_view line);
  // The same without waiting: `done` is given the reply line on the simulator's thread, or on
  // the calling one when the simulator has stopped.
  void requestLater(std::string_view line, std::function<void(std::string reply)> done);
  nlohmann::json set(int device, int channel, int level);
  nlohmann::json get(std::optional<int> device = std::nullopt);
  nlohmann::json fault(int device, const FaultChanges& changes);
  nlohmann::json wire(ChannelRef from, ChannelRef to);
  nlohmann::json unwire(ChannelRef to);
  nlohmann::json toggle(int device, int channel, long long periodMs,
                        std::optional<long long> count = std::nullopt);
  nlohmann::json stopToggle(int device, int channel);
  nlohmann::json drop(int device);

  // Every event of one device, or of all; 0 when stopped.
  SubscriberId subscribe(EventHandler handler, std::optional<int> device = std::nullopt);
  void unsubscribe(SubscriberId id);

 private:
  Simulator();
  // Runs `work` on the simulator's thread and waits for it; false when stopped.
  bool onThread(const std::function<void()>& work);

  struct Engine;  // the loop, the control core and the server on it
  std::unique_ptr<Engine> engine_;
  std::thread thread_;
  std::mutex mutex_;  // held while work is posted and while stopping
  bool running_ = false;
  std::string host_;
  std::string where_;
  std::optional<std::string> controlWhere_;
  std::optional<std::uint16_t> controlPort_;
  bool controlIsRemote_ = false;
  std::uint16_t firstPort_ = 0;
  int devices_ = 0;
};

}  // namespace sim
