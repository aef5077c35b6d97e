#include "sim/simulator.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <future>
#include <limits>
#include <utility>

#include "platform/descriptor_limit.h"
#include "platform/loop_calls.h"
#include "sim/control_core.h"
#include "sim/server.h"

namespace sim {

using nlohmann::json;

namespace {

// An IP address as it is, or a name's first IPv4 address, else its first IPv6 one.
std::optional<asio::ip::address> findAddress(asio::io_context& io, const std::string& host,
                                             std::string& error) {
  std::error_code failure;
  const asio::ip::address literal = asio::ip::make_address(host, failure);
  if (!failure) return literal;
  asio::ip::tcp::resolver resolver(io);
  // No flags: "localhost" is found on a machine with no other address too.
  const auto found = resolver.resolve(host, "", asio::ip::resolver_base::flags(), failure);
  if (failure || found.empty()) {
    error = host + ": " + (failure ? failure.message() : "no address");
    return std::nullopt;
  }
  for (const auto& entry : found)
    if (entry.endpoint().address().is_v4()) return entry.endpoint().address();
  return found.begin()->endpoint().address();
}

// When the limit on open descriptors leaves too few for the rack: why, in words that say how to
// raise it. Said before listening, so that a port search does not take the shortage for busy
// ports.
std::optional<std::string> descriptorShortage(const SimulatorConfig& config) {
  const long limit = platform::raiseDescriptorLimit();
  const long held = std::max(platform::openDescriptorCount(), 3L);
  const long needed = config.devices + (config.controlHost ? 1L : 0L) + held + DESCRIPTOR_MARGIN;
  if (limit < 0 || needed <= limit) return std::nullopt;
  return "descriptors are short: a rack of " + std::to_string(config.devices) +
         " devices needs at least " + std::to_string(needed) + " open files (one a device" +
         (config.controlHost ? ", one for the control interface, " : ", ") + std::to_string(held) +
         " held already and " + std::to_string(DESCRIPTOR_MARGIN) +
         " for the process and its clients), and the limit is " + std::to_string(limit) +
         " even raised to its hard limit; raise it (ulimit -n) or simulate fewer devices";
}

}  // namespace

std::optional<std::string> checkConfig(const SimulatorConfig& config) {
  if (auto error = rangeError("devices", config.devices, 1, MAX_DEVICES)) return error;
  const long long lastPort = static_cast<long long>(config.port) + config.devices - 1;
  if (config.port != 0 && lastPort > std::numeric_limits<std::uint16_t>::max())
    return std::to_string(config.devices) + " devices from port " + std::to_string(config.port) +
           " would need ports up to " + std::to_string(lastPort) + ", beyond 65535";
  if (auto error = rangeError("max clients", config.maxClients, 1, MAX_CLIENTS_LIMIT)) return error;
  if (auto error = rangeError("idle timeout", config.idleTimeoutS, 0, MAX_IDLE_TIMEOUT_S))
    return error;
  if (auto error = checkFaults(config.faults)) return error;
  Rack rack(config.devices);
  if (config.faultDevice) {
    if (auto error = rack.checkDevice(*config.faultDevice)) return "fault device: " + *error;
  }
  for (const Wire& wire : config.wires) {
    if (auto error = rack.wire(wire)) return "wire " + wire.text() + ": " + *error;
  }
  for (const ToggleSetting& toggle : config.toggles) {
    if (auto error = rack.checkToggle(toggle))
      return "toggle " + toggle.channel.text() + ": " + *error;
  }
  return std::nullopt;
}

// One thread runs the loop; requests made in process reach it through `calls`, so that the loop
// takes no lock of its own around each turn.
struct Simulator::Engine {
  asio::io_context io{platform::oneThreadLoopHint()};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  platform::LoopCalls calls{io};
  std::unique_ptr<ControlCore> core;  // its toggles' timers need `io`
  std::unique_ptr<Server> server;     // destroyed first: it serves `core`, its sockets need `io`
};

Simulator::Simulator() = default;

Simulator::~Simulator() {
  stop();
}

StartResult Simulator::start(const SimulatorConfig& config) {
  StartResult result;
  if (auto error = checkConfig(config)) {
    result.failure = StartResult::Failure::BadConfig;
    result.error = *error;
    return result;
  }
  std::unique_ptr<Simulator> simulator(new Simulator());
  simulator->engine_ = std::make_unique<Engine>();
  Engine& engine = *simulator->engine_;
  const auto fail = [&](StartResult::Failure failure, std::string error) {
    result.failure = failure;
    result.error = std::move(error);
    return std::move(result);
  };

  if (const std::error_code failure = engine.calls.failure())
    return fail(
        StartResult::Failure::Descriptors,
        "cannot make the descriptor that wakes the simulator's thread: " + failure.message());
  // A listener per device: as many descriptors as the system allows.
  if (auto shortage = descriptorShortage(config))
    return fail(StartResult::Failure::Descriptors, *shortage);
  std::string error;
  const auto address = findAddress(engine.io, config.host, error);
  if (!address) return fail(StartResult::Failure::Listen, error);
  std::optional<asio::ip::address> controlAddress;
  if (config.controlHost) {
    controlAddress = findAddress(engine.io, *config.controlHost, error);
    if (!controlAddress) return fail(StartResult::Failure::Listen, error);
    if (!controlAddress->is_loopback() && !config.controlAllowRemote)
      return fail(StartResult::Failure::BadConfig,
                  "the control interface would listen on " + controlAddress->to_string() +
                      ", which other machines may reach: it takes a loopback address (127.0.0.0/8, "
                      "::1) unless remote control is allowed (--control-allow-remote)");
  }
  engine.core = std::make_unique<ControlCore>(engine.io, config);
  engine.server = std::make_unique<Server>(engine.io, config, *engine.core);
  if (!engine.server->listen(*address, controlAddress, error))
    return fail(StartResult::Failure::Listen, error);
  if (auto refused = engine.core->setUp()) return fail(StartResult::Failure::Listen, *refused);

  simulator->host_ = address->to_string();
  simulator->devices_ = config.devices;
  simulator->firstPort_ = engine.server->port(0);
  simulator->where_ = engine.server->where();
  simulator->controlWhere_ = engine.server->controlWhere();
  simulator->controlPort_ = engine.server->controlPort();
  simulator->controlIsRemote_ = controlAddress && !controlAddress->is_loopback();
  simulator->running_ = true;
  simulator->thread_ = std::thread([&engine] { engine.io.run(); });
  result.simulator = std::move(simulator);
  return result;
}

void Simulator::stop() {
  std::unique_lock lock(mutex_);
  if (running_) {
    running_ = false;
    Engine& engine = *engine_;
    engine.calls.post([&engine] {
      engine.server->shutdown();
      engine.core->shutdown();
      engine.io.stop();
    });
  }
  lock.unlock();
  // From a subscriber's handler the thread cannot wait for itself: it stops once the handler
  // returns, and the destructor, called elsewhere, joins it.
  if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) return;
  thread_.join();
  engine_.reset();
}

bool Simulator::onThread(const std::function<void()>& work) {
  if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) {
    work();
    return true;
  }
  std::unique_lock lock(mutex_);
  if (!running_) return false;
  std::promise<void> done;
  // Posted while holding the lock that stop() takes: it runs before the shutdown is posted.
  engine_->calls.post([&] {
    work();
    done.set_value();
  });
  lock.unlock();
  done.get_future().wait();
  return true;
}

json Simulator::request(const ControlRequest& request) {
  json reply;
  if (!onThread([&] { reply = engine_->core->execute(request); }))
    return errorReply(requestName(request), nullptr, "the simulator has stopped");
  return reply;
}

std::string Simulator::request(std::string_view line) {
  const ParsedControlLine parsed = parseControlLine(line);
  if (!parsed.request) return jsonLine(errorReply(parsed.name, parsed.id, parsed.error));
  json reply;
  if (!onThread([&] { reply = engine_->core->execute(parsed); }))
    reply = errorReply(parsed.name, parsed.id, "the simulator has stopped");
  return jsonLine(reply);
}

void Simulator::requestLater(std::string_view line, std::function<void(std::string reply)> done) {
  const ParsedControlLine parsed = parseControlLine(line);
  if (!parsed.request) return done(jsonLine(errorReply(parsed.name, parsed.id, parsed.error)));
  std::unique_lock lock(mutex_);
  if (!running_) {
    lock.unlock();
    return done(jsonLine(errorReply(parsed.name, parsed.id, "the simulator has stopped")));
  }
  engine_->calls.post(
      [this, parsed, done = std::move(done)] { done(jsonLine(engine_->core->execute(parsed))); });
}

json Simulator::set(int device, int channel, int level) {
  return request(SetRequest{device, channel, level});
}

json Simulator::get(std::optional<int> device) {
  return request(GetRequest{device ? std::optional<long long>(*device) : std::nullopt});
}

json Simulator::fault(int device, const FaultChanges& changes) {
  return request(FaultRequest{device, changes});
}

json Simulator::wire(ChannelRef from, ChannelRef to) {
  return request(WireRequest{{from, to}});
}

json Simulator::unwire(ChannelRef to) {
  return request(UnwireRequest{to});
}

json Simulator::toggle(int device, int channel, long long periodMs,
                       std::optional<long long> count) {
  return request(ToggleRequest{device, channel, false, periodMs, count});
}

json Simulator::stopToggle(int device, int channel) {
  return request(ToggleRequest{device, channel, true, 0, std::nullopt});
}

json Simulator::drop(int device) {
  return request(DropRequest{device});
}

// Through the core's one dispatch, as a control client's subscribe: the subscription outlives
// this caller, and is ended by its id.
SubscriberId Simulator::subscribe(EventHandler handler, std::optional<int> device) {
  SubscriberId id = 0;
  onThread([&] {
    ControlCaller caller{std::move(handler), std::nullopt};
    engine_->core->execute(SubscribeRequest{device}, nullptr, &caller);
    if (caller.subscription) id = *caller.subscription;
  });
  return id;
}

void Simulator::unsubscribe(SubscriberId id) {
  onThread([&] {
    ControlCaller caller{nullptr, id};
    engine_->core->leave(caller);
  });
}

}  // namespace sim
