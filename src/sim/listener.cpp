#include "sim/listener.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/accept_client.h"
#include "platform/socket_ops.h"

namespace sim {

namespace {

// A fleet on port 0 tries at most this many ports before it gives up: every port there is.
constexpr std::size_t MAX_FLEET_PORT_TRIES = 65536;
// Clients one listener takes before the others have their turn.
constexpr int ACCEPTS_PER_TURN = 64;
// Accepting resumes as soon as one of the simulator's own descriptors is closed. A descriptor
// given back by anyone else in the process (a host program around the library) is noticed by
// trying again after this long.
constexpr std::chrono::seconds RETRY_WITHOUT_NEWS{1};

}  // namespace

std::string endpointText(const asio::ip::address& address, std::uint16_t port) {
  const std::string host = address.to_string();
  return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// --- Listener ----------------------------------------------------------------------------------

Listener::Listener(asio::io_context& io, Listeners& owner, TakeClient take)
    : owner_(owner), acceptor_(io), take_(std::move(take)) {}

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
    if (owner_.paused()) {
      owner_.waitForDescriptors(*this);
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
        owner_.acceptFailed(*this, accepted.error);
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

// --- Listeners ---------------------------------------------------------------------------------

Listeners::Listeners(asio::io_context& io, const Console& console, int devices,
                     TakeDeviceClient takeDeviceClient)
    : io_(io), pauses_(io, console, "more pauses for want of descriptors"), retry_(io) {
  reserve_.take();  // a limit too low for it is no reason not to run
  for (int index = 0; index < devices; ++index) {
    devices_.push_back(
        std::make_unique<Listener>(io, *this,
                                   [take = takeDeviceClient, index](platform::SocketHandle accepted,
                                                                    const sockaddr_storage& peer) {
                                     take(index, accepted, peer);
                                   }));
  }
}

bool Listeners::openDevices(const asio::ip::address& address, std::uint16_t firstPort,
                            std::string& error) {
  return firstPort != 0 || devices_.size() == 1
             ? listenFrom(address, firstPort, error) == devices_.size()
             : listenFleet(address, error);
}

bool Listeners::openControl(const asio::ip::address& address, std::uint16_t port,
                            Listener::TakeClient take, std::string& error) {
  control_ = std::make_unique<Listener>(io_, *this, std::move(take));
  return control_->open(address, port, error);
}

// Port 0 for a fleet: the system picks the first port; past a port that is taken (by a listener,
// or by a client's connection in TIME_WAIT) the search goes on from the port after it, and from
// a new pick once it runs past the last port.
bool Listeners::listenFleet(const asio::ip::address& address, std::string& error) {
  const std::size_t count = devices_.size();
  Listener& probe = *devices_.front();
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
std::size_t Listeners::listenFrom(const asio::ip::address& address, std::uint16_t firstPort,
                                  std::string& error) {
  for (std::size_t index = 0; index < devices_.size(); ++index) {
    const auto port = static_cast<std::uint16_t>(firstPort == 0 ? 0 : firstPort + index);
    if (!devices_[index]->open(address, port, error)) {
      for (std::size_t opened = 0; opened < index; ++opened) devices_[opened]->close();
      return index;
    }
  }
  return devices_.size();
}

void Listeners::close() {
  if (closed_) return;
  closed_ = true;
  retry_.cancel();
  pauses_.cancel();
  if (control_) control_->close();
  for (const auto& listener : devices_) listener->close();
  reserve_.release();
}

std::uint16_t Listeners::port(int device) const {
  return devices_[static_cast<std::size_t>(device)]->port();
}

std::optional<std::uint16_t> Listeners::controlPort() const {
  if (!control_) return std::nullopt;
  return control_->port();
}

// Descriptors are the process's, not a device's: every device waits.
void Listeners::acceptFailed(Listener& listener, int error) {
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

void Listeners::waitForDescriptors(Listener& listener) {
  if (std::find(starved_.begin(), starved_.end(), &listener) == starved_.end())
    starved_.push_back(&listener);
}

void Listeners::descriptorFreed() {
  if (paused_ && !closed_) resumeAccepting();
}

void Listeners::retryAfterAWhile() {
  retry_.expires_after(RETRY_WITHOUT_NEWS);
  retry_.async_wait([this](const std::error_code& error) {
    if (error || closed_ || !paused_) return;
    resumeAccepting();
    if (paused_) retryAfterAWhile();
  });
}

void Listeners::resumeAccepting() {
  // Not before clients have left enough descriptors for the reserve as well.
  if (!reserve_.take()) return;
  paused_ = false;
  retry_.cancel();
  std::vector<Listener*> waiting;
  waiting.swap(starved_);
  for (Listener* listener : waiting) listener->acceptNow();
}

}  // namespace sim
