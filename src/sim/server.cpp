#include "sim/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "sim/connection.h"

namespace sim {

namespace {

// A fleet on port 0 tries at most this many ports before it gives up: every port there is.
constexpr std::size_t MAX_FLEET_PORT_TRIES = 65536;
// How long accepting stops when it fails (out of descriptors, most likely): long enough that a
// listener that stays ready costs nothing, short enough that a client who comes once a
// descriptor is free waits little.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{250};

std::string peerText(const sockaddr_storage& peer) {
  quint16 port = 0;
  if (peer.ss_family == AF_INET)
    port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
  else if (peer.ss_family == AF_INET6)
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
  return endpointText(QHostAddress(reinterpret_cast<const sockaddr*>(&peer)), port);
}

}  // namespace

std::string endpointText(const QHostAddress& address, quint16 port) {
  const std::string host = address.toString().toStdString();
  return (address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

SimDevice::SimDevice(int index, const SimOptions& options, const Console& console,
                     ThrottledNotice& refusals, AcceptFailed acceptFailed, QObject* parent)
    : QObject(parent),
      options_(options),
      faults_(options.faultsOf(index)),
      console_(console),
      refusals_(refusals),
      acceptFailed_(std::move(acceptFailed)),
      name_(options.devices > 1 ? "device " + std::to_string(index) + " " : "") {}

bool SimDevice::listen(const QHostAddress& address, quint16 port, std::string& error) {
  if (!listener_.listen(address, port)) {
    error = endpointText(address, port) + ": " + listener_.errorString().toStdString();
    return false;
  }
  listener_.pauseAccepting();  // for good: accepting is ours
  clientWaiting_ =
      std::make_unique<QSocketNotifier>(listener_.socketDescriptor(), QSocketNotifier::Read);
  connect(clientWaiting_.get(), &QSocketNotifier::activated, this, &SimDevice::acceptClients);
  return true;
}

void SimDevice::close() {
  clientWaiting_.reset();
  listener_.close();
}

void SimDevice::setAccepting(bool accepting) {
  if (clientWaiting_) clientWaiting_->setEnabled(accepting);
}

void SimDevice::acceptClients() {
  const int listening = static_cast<int>(listener_.socketDescriptor());
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // A client that left before it was taken is no failure.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) acceptFailed_(errno);
      return;
    }
    const std::string name = name_ + "client " + std::to_string(nextClientId_++) + " ";
    if (clients_ >= options_.maxClients) {
      ::close(fd);
      refusals_.notice([&] {
        return name + "refused: " + std::to_string(clients_) + " clients already (--max-clients " +
               std::to_string(options_.maxClients) + ")";
      });
      continue;
    }
    // Replies are small and a split reply must leave as two pieces: no coalescing.
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    console_.traffic([&] { return name + "connected from " + peerText(peer); });
    ++clients_;
    new ClientConnection(
        fd, name, state_, faults_, options_.idleTimeoutS, console_, [this] { --clients_; }, this);
  }
}

bool DescriptorReserve::take() {
  for (int& fd : held_) {
    if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      release();
      return false;
    }
  }
  return true;
}

void DescriptorReserve::release() {
  for (int& fd : held_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

SimServer::SimServer(const SimOptions& options, const Console& console, QObject* parent)
    : QObject(parent),
      options_(options),
      refusals_(console, "more clients refused (--max-clients)"),
      pauses_(console, "more pauses for want of descriptors") {
  acceptPause_.setSingleShot(true);
  acceptPause_.setInterval(ACCEPT_PAUSE);
  connect(&acceptPause_, &QTimer::timeout, this, &SimServer::resumeAccepting);
  reserve_.take();  // a limit too low for it is no reason not to run
  for (int index = 0; index < options.devices; ++index)
    devices_.push_back(std::make_unique<SimDevice>(
        index, options, console, refusals_, [this](int error) { pauseAccepting(error); }, this));
}

bool SimServer::listen(std::string& error) {
  if (options_.port != 0 || devices_.size() == 1)
    return listenFrom(options_.port, error) == devices_.size();
  // Port 0 for a fleet: the system picks the first port; past a port that is taken (by a
  // listener, or by a client's connection in TIME_WAIT) the search goes on from the port after
  // it, and from a new pick once it runs past the last port.
  const std::size_t count = devices_.size();
  std::size_t first = 0;
  for (std::size_t tries = 0; tries < MAX_FLEET_PORT_TRIES;) {
    if (first == 0 || first + count - 1 > std::numeric_limits<quint16>::max()) {
      if (!devices_.front()->listen(options_.address, 0, error)) return false;
      first = devices_.front()->port();
      devices_.front()->close();
      ++tries;
      continue;
    }
    const std::size_t opened = listenFrom(static_cast<quint16>(first), error);
    if (opened == count) return true;
    tries += opened + 1;
    first += opened + 1;
  }
  error = endpointText(options_.address, 0) + ": found no " + std::to_string(count) +
          " consecutive free ports";
  return false;
}

std::size_t SimServer::listenFrom(quint16 firstPort, std::string& error) {
  for (std::size_t index = 0; index < devices_.size(); ++index) {
    if (!devices_[index]->listen(options_.address, static_cast<quint16>(firstPort + index),
                                 error)) {
      for (std::size_t opened = 0; opened < index; ++opened) devices_[opened]->close();
      return index;
    }
  }
  return devices_.size();
}

// Descriptors are the process's, not a device's: every device waits.
void SimServer::pauseAccepting(int error) {
  if (acceptPause_.isActive()) return;
  reserve_.release();
  for (const auto& device : devices_) device->setAccepting(false);
  acceptPause_.start();
  pauses_.notice([&] {
    return std::string("cannot accept a client: ") + std::strerror(error) +
           "; accepting again in " + std::to_string(ACCEPT_PAUSE.count()) +
           " ms, serving the clients already connected";
  });
}

void SimServer::resumeAccepting() {
  // Not before clients have left enough descriptors for the reserve as well.
  if (!reserve_.take()) {
    acceptPause_.start();
    return;
  }
  for (const auto& device : devices_) device->setAccepting(true);
}

std::string SimServer::where() const {
  const std::string first = endpointText(options_.address, firstPort());
  if (devices_.size() == 1) return first;
  return first + "-" + std::to_string(lastPort()) + " (" + std::to_string(devices_.size()) +
         " devices)";
}

}  // namespace sim
