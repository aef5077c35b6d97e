#pragma once
// The simulator's sockets on Asio: one or more devices, each listening on its own port and
// accepting clients, whose connections carry their bytes to the device and the replies back; the
// control interface's listener and connections, which hand every request to the control core; a
// pause in accepting while descriptors run out. The rack and every control request are the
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

#include "platform/descriptor_limit.h"
#include "platform/sockets.h"
#include "sim/asio_io.h"
#include "sim/config.h"
#include "sim/console.h"
#include "sim/control.h"
#include "sim/control_core.h"
#include "sim/rack.h"

namespace sim {

class ClientConnection;
class ControlConnection;
class Server;

// "127.0.0.1:5001", "[::1]:5001".
std::string endpointText(const asio::ip::address& address, std::uint16_t port);

// A listening socket that takes its clients by itself. Asio would accept for it, but out of
// descriptors (EMFILE) every listener's accept would fail in turn, and descriptors given back
// for the process's own use would be taken by the next: here a listener only waits until a
// client is there, and the server says when it may take one.
class Listener {
 public:
  using TakeClient =
      std::function<void(platform::SocketHandle socket, const sockaddr_storage& peer)>;

  Listener(Server& server, TakeClient take);
  // On failure, `error` names the address and port, and why.
  bool open(const asio::ip::address& address, std::uint16_t port, std::string& error);
  void close();
  std::uint16_t port() const { return port_; }
  // Takes every client waiting, then waits for the next; stops when the server must pause.
  void acceptNow();

 private:
  void wait();

  Server& server_;
  Acceptor acceptor_;
  TakeClient take_;
  std::uint16_t port_ = 0;
  bool waiting_ = false;
};

class Server final : public DeviceSockets {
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
  ControlCore& core() { return core_; }
  Rack& rack() { return core_.rack(); }
  const Console& console() const { return console_; }
  const SimulatorConfig& config() const { return config_; }
  asio::io_context& io() { return io_; }
  bool stopping() const { return stopping_; }
  void clientClosed(int device, ClientConnection& client);
  void controlClosed(ControlConnection& client);
  // A listener could not take a client for want of descriptors (or of memory): `error`, the
  // system's error number.
  void acceptFailed(Listener& listener, int error);
  // Whether listeners must not take clients now.
  bool paused() const { return paused_; }
  void waitForDescriptors(Listener& listener);

 private:
  struct Device {
    std::unique_ptr<Listener> listener;
    std::string name;  // how its lines begin: "device K " in a fleet, nothing for one device
    std::uint64_t nextClientId = 1;
    std::list<std::shared_ptr<ClientConnection>> clients;
  };
  std::size_t listenFrom(const asio::ip::address& address, std::uint16_t firstPort,
                         std::string& error);
  bool listenFleet(const asio::ip::address& address, std::string& error);
  // A socket on the accepted descriptor, or nothing (and the descriptor closed).
  std::optional<Socket> adopt(platform::SocketHandle socket, const asio::ip::tcp::endpoint& peer);
  void takeClient(int device, platform::SocketHandle socket, const sockaddr_storage& peer);
  void takeControlClient(platform::SocketHandle socket, const sockaddr_storage& peer);
  void descriptorFreed();
  void retryAfterAWhile();
  void resumeAccepting();

  asio::io_context& io_;
  const SimulatorConfig config_;
  ControlCore& core_;
  Console console_;
  ThrottledNotice refusals_;
  ThrottledNotice controlRefusals_;
  ThrottledNotice pauses_;
  platform::DescriptorReserve reserve_;
  Timer retry_;
  asio::ip::address address_;
  std::vector<Device> devices_;
  std::unique_ptr<Listener> control_;
  std::optional<asio::ip::address> controlAddress_;
  std::uint64_t nextControlId_ = 1;
  std::list<std::shared_ptr<ControlConnection>> controlClients_;
  std::vector<Listener*> starved_;  // listeners waiting for a descriptor to be free
  bool paused_ = false;
  bool stopping_ = false;
};

}  // namespace sim
