#include "sim/server.h"

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>
#include <utility>

#include "platform/socket_ops.h"

namespace sim {

using nlohmann::json;

namespace {

asio::ip::tcp::endpoint endpointOf(const sockaddr_storage& peer) {
  asio::ip::tcp::endpoint endpoint;
  const std::size_t size = peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::memcpy(endpoint.data(), &peer, size);
  endpoint.resize(size);
  return endpoint;
}

}  // namespace

Server::Server(asio::io_context& io, const SimulatorConfig& config, ControlCore& core)
    : io_(io),
      config_(config),
      core_(core),
      console_(config.output, config.quiet, config.timeStyle),
      refusals_(io, console_, "more clients refused (--max-clients)"),
      controlRefusals_(io, console_, "more control clients refused"),
      listeners_(io, console_, config.devices,
                 [this](int device, platform::SocketHandle accepted, const sockaddr_storage& peer) {
                   takeClient(device, accepted, peer);
                 }) {
  devices_.resize(static_cast<std::size_t>(config.devices));
  for (int index = 0; index < config.devices; ++index) {
    devices_[static_cast<std::size_t>(index)].name =
        config.devices > 1 ? "device " + std::to_string(index) + " " : "";
  }
  core_.attach(this);
}

Server::~Server() {
  shutdown();
  core_.attach(nullptr);
}

bool Server::listen(const asio::ip::address& address,
                    const std::optional<asio::ip::address>& controlAddress, std::string& error) {
  address_ = address;
  if (!listeners_.openDevices(address, config_.port, error)) return false;
  if (controlAddress) {
    controlAddress_ = controlAddress;
    return listeners_.openControl(
        *controlAddress, config_.controlPort,
        [this](platform::SocketHandle accepted, const sockaddr_storage& peer) {
          takeControlClient(accepted, peer);
        },
        error);
  }
  return true;
}

void Server::shutdown() {
  if (stopping_) return;
  stopping_ = true;
  refusals_.cancel();
  controlRefusals_.cancel();
  listeners_.close();
  const auto controlClients = controlClients_;
  for (const auto& client : controlClients) client->close("stopped");
  for (Device& device : devices_) {
    const auto clients = device.clients;
    for (const auto& client : clients) client->close("stopped");
  }
}

std::string Server::where() const {
  const std::string first = endpointText(address_, port(0));
  if (devices_.size() == 1) return first;
  return first + "-" + std::to_string(port(static_cast<int>(devices_.size()) - 1)) + " (" +
         std::to_string(devices_.size()) + " devices)";
}

std::optional<std::string> Server::controlWhere() const {
  const auto port = listeners_.controlPort();
  if (!port) return std::nullopt;
  return endpointText(*controlAddress_, *port);
}

std::uint16_t Server::port(int device) const {
  return listeners_.port(device);
}

std::size_t Server::clients(int device) const {
  return devices_[static_cast<std::size_t>(device)].clients.size();
}

std::size_t Server::dropClients(int device) {
  const Device& owner = devices_[static_cast<std::size_t>(device)];
  // Each client leaves the list as it closes.
  const auto clients = owner.clients;
  for (const auto& client : clients) {
    console_.traffic([&] {
      return owner.name + "client " + std::to_string(client->id()) +
             " closed by the control interface (drop)";
    });
    client->close("dropped by the control interface");
  }
  return clients.size();
}

std::optional<std::uint16_t> Server::controlPort() const {
  return listeners_.controlPort();
}

std::optional<Socket> Server::adopt(platform::SocketHandle accepted,
                                    const asio::ip::tcp::endpoint& peer) {
  Socket socket(io_);
  std::error_code error;
  socket.assign(peer.protocol(), accepted, error);
  if (error) {
    platform::sockets::closeSocket(accepted);
    return std::nullopt;
  }
  // Replies are small and a split reply must leave as two pieces: no coalescing.
  socket.set_option(asio::ip::tcp::no_delay(true), error);
  return socket;
}

void Server::takeClient(int device, platform::SocketHandle accepted, const sockaddr_storage& peer) {
  Device& owner = devices_[static_cast<std::size_t>(device)];
  const std::uint64_t id = owner.nextClientId++;
  const std::string name = owner.name + "client " + std::to_string(id) + " ";
  if (owner.clients.size() >= static_cast<std::size_t>(config_.maxClients)) {
    platform::sockets::closeSocket(accepted);
    refusals_.notice([&] {
      return name + "refused: " + std::to_string(owner.clients.size()) +
             " clients already (--max-clients " + std::to_string(config_.maxClients) + ")";
    });
    return;
  }
  const asio::ip::tcp::endpoint from = endpointOf(peer);
  auto socket = adopt(accepted, from);
  if (!socket) return;
  console_.traffic(
      [&] { return name + "connected from " + endpointText(from.address(), from.port()); });
  if (rack().watched()) {
    Event event;
    event.kind = EventKind::ClientIn;
    event.monotonicNs = monotonicNow();
    event.device = device;
    event.client = id;
    event.text = endpointText(from.address(), from.port());
    rack().publish(event);
  }
  auto client = std::make_shared<ClientConnection>(*this, device, id, name, std::move(*socket));
  owner.clients.push_back(client);
  client->start();
}

void Server::takeControlClient(platform::SocketHandle accepted, const sockaddr_storage& peer) {
  const asio::ip::tcp::endpoint from = endpointOf(peer);
  auto socket = adopt(accepted, from);
  if (!socket) return;
  const std::uint64_t id = nextControlId_++;
  auto client = std::make_shared<ControlConnection>(*this, id, std::move(*socket));
  controlClients_.push_back(client);
  if (controlClients_.size() > static_cast<std::size_t>(MAX_CONTROL_CLIENTS)) {
    controlRefusals_.notice([&] {
      return "control client " + std::to_string(id) +
             " refused: " + std::to_string(MAX_CONTROL_CLIENTS) + " control clients already";
    });
    client->refuse(errorReply("", nullptr,
                              "too many control clients (" + std::to_string(MAX_CONTROL_CLIENTS) +
                                  " at once); try again once one has left"));
    return;
  }
  console_.traffic([&] {
    return "control client " + std::to_string(id) + " connected from " +
           endpointText(from.address(), from.port());
  });
  client->start();
}

void Server::clientClosed(int device, ClientConnection& client) {
  auto& clients = devices_[static_cast<std::size_t>(device)].clients;
  const auto it = std::find_if(clients.begin(), clients.end(),
                               [&](const auto& held) { return held.get() == &client; });
  if (it != clients.end()) clients.erase(it);
  listeners_.descriptorFreed();
}

void Server::controlClosed(ControlConnection& client) {
  const auto it = std::find_if(controlClients_.begin(), controlClients_.end(),
                               [&](const auto& held) { return held.get() == &client; });
  if (it != controlClients_.end()) controlClients_.erase(it);
  listeners_.descriptorFreed();
}

}  // namespace sim
