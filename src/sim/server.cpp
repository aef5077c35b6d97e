#include "sim/server.h"

#include <QTcpSocket>
#include <array>
#include <limits>
#include <string>
#include <utility>

namespace sim {

namespace {

// What one client may hold of the simulator's memory. Beyond these, its bytes wait in the kernel
// (TCP flow control) until it reads its replies and the owed ones have gone out.
constexpr qint64 READ_BUFFER_BYTES = 4096;
constexpr std::size_t MAX_OWED_REPLIES = 16;
constexpr qint64 MAX_UNSENT_BYTES = 4096;

// A fleet on port 0 tries at most this many ports before it gives up: every port there is.
constexpr std::size_t MAX_FLEET_PORT_TRIES = 65536;

}  // namespace

std::string endpointText(const QHostAddress& address, quint16 port) {
  const std::string host = address.toString().toStdString();
  return (address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

SimDevice::SimDevice(int index, const SimOptions& options, const Console& console, QObject* parent)
    : QObject(parent),
      faults_(options.faultsOf(index)),
      console_(console),
      name_(options.devices > 1 ? "device " + std::to_string(index) + " " : "") {
  connect(&server_, &QTcpServer::newConnection, this, &SimDevice::acceptClients);
}

bool SimDevice::listen(const QHostAddress& address, quint16 port, std::string& error) {
  if (server_.listen(address, port)) return true;
  error = endpointText(address, port) + ": " + server_.errorString().toStdString();
  return false;
}

void SimDevice::acceptClients() {
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    new ClientConnection(name_ + "client " + std::to_string(nextClientId_++) + " ", socket, state_,
                         faults_, console_, this);
  }
}

SimServer::SimServer(const SimOptions& options, const Console& console, QObject* parent)
    : QObject(parent), options_(options) {
  for (int index = 0; index < options.devices; ++index)
    devices_.push_back(std::make_unique<SimDevice>(index, options, console, this));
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

std::string SimServer::where() const {
  const std::string first = endpointText(options_.address, firstPort());
  if (devices_.size() == 1) return first;
  return first + "-" + std::to_string(lastPort()) + " (" + std::to_string(devices_.size()) +
         " devices)";
}

ClientConnection::ClientConnection(std::string name, QTcpSocket* socket, DeviceState& device,
                                   const Faults& faults, const Console& console, QObject* parent)
    : QObject(parent),
      name_(std::move(name)),
      socket_(socket),
      faults_(faults),
      console_(console),
      session_(device, faults.reply, faults.closeAfterReplies) {
  socket_->setParent(this);
  socket_->setReadBufferSize(READ_BUFFER_BYTES);
  // Replies are small and a split reply must leave as two pieces: no coalescing.
  socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  delayTimer_.setSingleShot(true);
  delayTimer_.setTimerType(Qt::PreciseTimer);
  splitTimer_.setSingleShot(true);
  splitTimer_.setTimerType(Qt::PreciseTimer);

  connect(socket_, &QTcpSocket::readyRead, this, &ClientConnection::readRequests);
  connect(socket_, &QTcpSocket::bytesWritten, this, &ClientConnection::readRequests);
  connect(socket_, &QTcpSocket::disconnected, this, [this] {
    delayTimer_.stop();
    splitTimer_.stop();
    console_.traffic(name_ + "disconnected");
    deleteLater();
  });
  connect(&delayTimer_, &QTimer::timeout, this, [this] {
    sendFirstPiece();
    afterReply();
  });
  connect(&splitTimer_, &QTimer::timeout, this, [this] {
    sendSecondPiece();
    afterReply();
  });

  console_.traffic(name_ + "connected from " +
                   endpointText(socket_->peerAddress(), socket_->peerPort()));
  readRequests();
}

void ClientConnection::readRequests() {
  // Sending a reply can report bytes written at once, which calls back here: the loop below
  // carries on by itself.
  if (reading_) return;
  reading_ = true;
  // One request at a time, never beyond its end: what is not taken stays in the socket.
  while (!session_.closed() && replies_.size() < MAX_OWED_REPLIES &&
         socket_->bytesToWrite() < MAX_UNSENT_BYTES && socket_->bytesAvailable() > 0) {
    std::array<std::uint8_t, MAX_REQUEST_WIRE_SIZE> chunk{};
    const qint64 got = socket_->read(reinterpret_cast<char*>(chunk.data()),
                                     static_cast<qint64>(session_.wanted()));
    if (got <= 0) break;
    std::span<const std::uint8_t> bytes(chunk.data(), static_cast<std::size_t>(got));
    auto exchange = session_.receive(bytes);
    if (!exchange) continue;
    console_.traffic(name_ + "request: " + toHex(exchange->request));
    if (exchange->reply) {
      replies_.push_back(std::move(*exchange->reply));
      startNextReply();
    }
  }
  reading_ = false;
  if (session_.dropped() && !dropReported_) {
    dropReported_ = true;
    const auto header = session_.junkHeader();
    console_.notice(name_ + "dropped: its bytes can never be a request (header " + toHex(header) +
                    " declares " + std::to_string(header[dio::OFFSET_DATA_LENGTH]) +
                    " data bytes, at most " + std::to_string(MAX_FRAMED_DATA_LENGTH) +
                    " frame a request)");
  }
  closeWhenDone();
}

void ClientConnection::startNextReply() {
  while (!busy_ && !replies_.empty()) {
    busy_ = true;
    if (faults_.delayMs > 0) {
      delayTimer_.start(faults_.delayMs);
      return;
    }
    sendFirstPiece();
  }
}

void ClientConnection::sendFirstPiece() {
  const Bytes& reply = replies_.front();
  if (faults_.splitGapMs) {
    console_.traffic(name_ + "reply: " + toHex(reply) + " (in two pieces)");
    write(reply, 0, reply.size() / 2);
    splitTimer_.start(*faults_.splitGapMs);
    return;
  }
  console_.traffic(name_ + "reply: " + toHex(reply));
  write(reply, 0, reply.size());
  finishReply();
}

void ClientConnection::sendSecondPiece() {
  const Bytes& reply = replies_.front();
  write(reply, reply.size() / 2, reply.size());
  finishReply();
}

void ClientConnection::finishReply() {
  replies_.pop_front();
  busy_ = false;
}

void ClientConnection::afterReply() {
  if (busy_) return;  // the first piece went out; the second is still to come
  startNextReply();
  readRequests();
}

void ClientConnection::closeWhenDone() {
  if (!session_.closed() || busy_ || !replies_.empty() || closing_) return;
  closing_ = true;
  if (session_.replyBudgetSpent())
    console_.traffic(name_ + "closing after " + std::to_string(faults_.closeAfterReplies) +
                     " replies");
  socket_->disconnectFromHost();
}

void ClientConnection::write(const Bytes& bytes, std::size_t from, std::size_t to) {
  socket_->write(reinterpret_cast<const char*>(bytes.data() + from),
                 static_cast<qint64>(to - from));
  // Out now, not whenever the event loop gets to it: the pieces of a split reply stay apart.
  socket_->flush();
}

}  // namespace sim
