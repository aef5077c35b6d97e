#include "sim/server.h"

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/accept_client.h"
#include "platform/socket_ops.h"
#include "sim/connection.h"
#include "sim/control_connection.h"

namespace sim {

using nlohmann::json;

namespace {

// A fleet on port 0 tries at most this many ports before it gives up: every port there is.
constexpr std::size_t MAX_FLEET_PORT_TRIES = 65536;
// Clients one listener takes before the others have their turn.
constexpr int ACCEPTS_PER_TURN = 64;
// Accepting resumes as soon as one of the simulator's own descriptors is closed. A descriptor
// given back by anyone else in the process (a host program around the library) is noticed by
// trying again after this long.
constexpr std::chrono::seconds RETRY_WITHOUT_NEWS{1};

asio::ip::tcp::endpoint endpointOf(const sockaddr_storage& peer) {
  asio::ip::tcp::endpoint endpoint;
  const std::size_t size = peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::memcpy(endpoint.data(), &peer, size);
  endpoint.resize(size);
  return endpoint;
}

}  // namespace

std::string endpointText(const asio::ip::address& address, std::uint16_t port) {
  const std::string host = address.to_string();
  return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// --- Listener ----------------------------------------------------------------------------------

Listener::Listener(Server& server, TakeClient take)
    : server_(server), acceptor_(server.io()), take_(std::move(take)) {}

bool Listener::open(const asio::ip::address& address, std::uint16_t port, std::string& error) {
  const asio::ip::tcp::endpoint endpoint(address, port);
  std::error_code failure;
  acceptor_.open(endpoint.protocol(), failure);
  // A port whose last connections are in TIME_WAIT can be listened on again at once.
  if (!failure) {
    if (const int refused = platform::prepareListener(acceptor_.native_handle()))
      failure = std::error_code(refused, asio::error::get_system_category());
  }
  if (!failure) acceptor_.bind(endpoint, failure);
  if (!failure) acceptor_.listen(asio::socket_base::max_listen_connections, failure);
  if (!failure) acceptor_.non_blocking(true, failure);
  if (!failure) port_ = acceptor_.local_endpoint(failure).port();
  if (failure) {
    // The system's words in the same form on Windows as on Linux ("Address already in use").
    error = endpointText(address, port) + ": " +
            (failure.category() == asio::error::get_system_category()
                 ? platform::sockets::errorText(failure.value())
                 : failure.message());
    close();
    return false;
  }
  wait();
  return true;
}

void Listener::close() {
  std::error_code ignored;
  acceptor_.close(ignored);
  waiting_ = false;
}

void Listener::wait() {
  if (waiting_ || !acceptor_.is_open()) return;
  waiting_ = true;
  acceptor_.async_wait(asio::socket_base::wait_read, [this](const std::error_code& error) {
    if (error) return;  // closed: this may be gone
    waiting_ = false;
    acceptNow();
  });
}

void Listener::acceptNow() {
  for (int taken = 0; taken < ACCEPTS_PER_TURN; ++taken) {
    if (server_.paused()) {
      server_.waitForDescriptors(*this);
      return;
    }
    const platform::Accepted accepted = platform::acceptClient(acceptor_.native_handle());
    switch (accepted.outcome) {
      case platform::Accepted::Outcome::Taken:
        take_(accepted.socket, accepted.peer);
        continue;
      case platform::Accepted::Outcome::NoneWaiting:
        break;
      case platform::Accepted::Outcome::OutOfResources:
        server_.acceptFailed(*this, accepted.error);
        return;
      case platform::Accepted::Outcome::ListenerGone:
        return;  // closed
      case platform::Accepted::Outcome::ClientGone:
        // The waiting connection's own failure (it left, its network went down): that one is
        // gone, the next may be taken.
        continue;
    }
    break;
  }
  wait();
}

// --- Server ------------------------------------------------------------------------------------

Server::Server(asio::io_context& io, const SimulatorConfig& config, ControlCore& core)
    : io_(io),
      config_(config),
      core_(core),
      console_(config.output, config.quiet, config.timeStyle),
      refusals_(io, console_, "more clients refused (--max-clients)"),
      controlRefusals_(io, console_, "more control clients refused"),
      pauses_(io, console_, "more pauses for want of descriptors"),
      retry_(io) {
  reserve_.take();  // a limit too low for it is no reason not to run
  devices_.resize(static_cast<std::size_t>(config.devices));
  for (int index = 0; index < config.devices; ++index) {
    Device& device = devices_[static_cast<std::size_t>(index)];
    device.name = config.devices > 1 ? "device " + std::to_string(index) + " " : "";
    device.listener = std::make_unique<Listener>(
        *this, [this, index](platform::SocketHandle accepted, const sockaddr_storage& peer) {
          takeClient(index, accepted, peer);
        });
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
  const bool opened = config_.port != 0 || devices_.size() == 1
                          ? listenFrom(address, config_.port, error) == devices_.size()
                          : listenFleet(address, error);
  if (!opened) return false;
  if (controlAddress) {
    controlAddress_ = controlAddress;
    control_ = std::make_unique<Listener>(
        *this, [this](platform::SocketHandle accepted, const sockaddr_storage& peer) {
          takeControlClient(accepted, peer);
        });
    if (!control_->open(*controlAddress, config_.controlPort, error)) return false;
  }
  return true;
}

// Port 0 for a fleet: the system picks the first port; past a port that is taken (by a listener,
// or by a client's connection in TIME_WAIT) the search goes on from the port after it, and from
// a new pick once it runs past the last port.
bool Server::listenFleet(const asio::ip::address& address, std::string& error) {
  const std::size_t count = devices_.size();
  Listener& probe = *devices_.front().listener;
  std::size_t first = 0;
  for (std::size_t tries = 0; tries < MAX_FLEET_PORT_TRIES;) {
    if (first == 0 || first + count - 1 > std::numeric_limits<std::uint16_t>::max()) {
      if (!probe.open(address, 0, error)) return false;
      first = probe.port();
      probe.close();
      ++tries;
      continue;
    }
    const std::size_t opened = listenFrom(address, static_cast<std::uint16_t>(first), error);
    if (opened == count) return true;
    tries += opened + 1;
    first += opened + 1;
  }
  error =
      endpointText(address, 0) + ": found no " + std::to_string(count) + " consecutive free ports";
  return false;
}

// Listens with every device from `firstPort` on; how many it opened: all of them or, when one
// failed, its index (none of those before it are left open).
std::size_t Server::listenFrom(const asio::ip::address& address, std::uint16_t firstPort,
                               std::string& error) {
  for (std::size_t index = 0; index < devices_.size(); ++index) {
    const auto port = static_cast<std::uint16_t>(firstPort == 0 ? 0 : firstPort + index);
    if (!devices_[index].listener->open(address, port, error)) {
      for (std::size_t opened = 0; opened < index; ++opened) devices_[opened].listener->close();
      return index;
    }
  }
  return devices_.size();
}

void Server::shutdown() {
  if (stopping_) return;
  stopping_ = true;
  retry_.cancel();
  refusals_.cancel();
  controlRefusals_.cancel();
  pauses_.cancel();
  if (control_) control_->close();
  for (Device& device : devices_) device.listener->close();
  const auto controlClients = controlClients_;
  for (const auto& client : controlClients) client->close("stopped");
  for (Device& device : devices_) {
    const auto clients = device.clients;
    for (const auto& client : clients) client->close("stopped");
  }
  reserve_.release();
}

std::string Server::where() const {
  const std::string first = endpointText(address_, port(0));
  if (devices_.size() == 1) return first;
  return first + "-" + std::to_string(port(static_cast<int>(devices_.size()) - 1)) + " (" +
         std::to_string(devices_.size()) + " devices)";
}

std::optional<std::string> Server::controlWhere() const {
  if (!control_) return std::nullopt;
  return endpointText(*controlAddress_, control_->port());
}

std::uint16_t Server::port(int device) const {
  return devices_[static_cast<std::size_t>(device)].listener->port();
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
  if (!control_) return std::nullopt;
  return control_->port();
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
  descriptorFreed();
}

void Server::controlClosed(ControlConnection& client) {
  const auto it = std::find_if(controlClients_.begin(), controlClients_.end(),
                               [&](const auto& held) { return held.get() == &client; });
  if (it != controlClients_.end()) controlClients_.erase(it);
  descriptorFreed();
}

// Descriptors are the process's, not a device's: every device waits.
void Server::acceptFailed(Listener& listener, int error) {
  if (!paused_) {
    paused_ = true;
    reserve_.release();
    pauses_.notice([&] {
      return "cannot accept a client: " + platform::acceptErrorText(error) +
             "; accepting again as soon as a descriptor is free, serving the clients already "
             "connected";
    });
    retryAfterAWhile();
  }
  waitForDescriptors(listener);
}

void Server::waitForDescriptors(Listener& listener) {
  if (std::find(starved_.begin(), starved_.end(), &listener) == starved_.end())
    starved_.push_back(&listener);
}

void Server::descriptorFreed() {
  if (paused_ && !stopping_) resumeAccepting();
}

void Server::retryAfterAWhile() {
  retry_.expires_after(RETRY_WITHOUT_NEWS);
  retry_.async_wait([this](const std::error_code& error) {
    if (error || stopping_ || !paused_) return;
    resumeAccepting();
    if (paused_) retryAfterAWhile();
  });
}

void Server::resumeAccepting() {
  // Not before clients have left enough descriptors for the reserve as well.
  if (!reserve_.take()) return;
  paused_ = false;
  retry_.cancel();
  std::vector<Listener*> waiting;
  waiting.swap(starved_);
  for (Listener* listener : waiting) listener->acceptNow();
}

}  // namespace sim
