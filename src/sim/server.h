#pragma once
// The simulator's sockets on Asio: the clients its listeners take, one or more devices' whose
// connections carry their bytes to the device and the replies back, and the control interface's,
// which hand every request to the control core. Where it listens, and the pause in accepting
// while descriptors run out, are its Listeners'; the rack and every control request are the
// core's. Everything here runs on the one thread that runs the io_context.

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/sockets.h"
#include "sim/asio_io.h"
#include "sim/config.h"
#include "sim/connection.h"
#include "sim/console.h"
#include "sim/control.h"
#include "sim/control_connection.h"
#include "sim/control_core.h"
#include "sim/listener.h"
#include "sim/rack.h"

namespace sim {

class Server final : public DeviceSockets, public ClientHost, public ControlHost {
 public:
  // Serves the devices of `core`, which must outlive it.
  Server(asio::io_context& io, const SimulatorConfig& config, ControlCore& core);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens every listener: the devices', then the control interface's when it has an address. On
  // failure, `error` says what failed.
  bool listen(const asio::ip::address& address,
              const std::optional<asio::ip::address>& controlAddress, std::string& error);
  // Closes every listener and connection and stops every timer of its own.
  void shutdown();

  // Where it listens, as the program's first lines say: "127.0.0.1:5001" for one device,
  // "127.0.0.1:5001-5256 (256 devices)" for a fleet; the control interface's address.
  std::string where() const;
  std::optional<std::string> controlWhere() const;
  std::uint16_t port(int device) const override;
  std::size_t clients(int device) const override;
  std::size_t dropClients(int device) override;
  std::optional<std::uint16_t> controlPort() const;
  const asio::ip::address& address() const { return address_; }

  // For the connections.
  ControlCore& core() override { return core_; }
  Rack& rack() override { return core_.rack(); }
  const Console& console() const override { return console_; }
  const SimulatorConfig& config() const override { return config_; }
  void clientClosed(int device, ClientConnection& client) override;
  void controlClosed(ControlConnection& client) override;

 private:
  struct Device {
    std::string name;  // how its lines begin: "device K " in a fleet, nothing for one device
    std::uint64_t nextClientId = 1;
    std::list<std::shared_ptr<ClientConnection>> clients;
  };
  // A socket on the accepted descriptor, or nothing (and the descriptor closed).
  std::optional<Socket> adopt(platform::SocketHandle socket, const asio::ip::tcp::endpoint& peer);
  void takeClient(int device, platform::SocketHandle socket, const sockaddr_storage& peer);
  void takeControlClient(platform::SocketHandle socket, const sockaddr_storage& peer);

  asio::io_context& io_;
  const SimulatorConfig config_;
  ControlCore& core_;
  Console console_;
  ThrottledNotice refusals_;
  ThrottledNotice controlRefusals_;
  Listeners listeners_;
  asio::ip::address address_;
  std::vector<Device> devices_;
  std::optional<asio::ip::address> controlAddress_;
  std::uint64_t nextControlId_ = 1;
  std::list<std::shared_ptr<ControlConnection>> controlClients_;
  bool stopping_ = false;
};

}  // namespace sim
