#include "sim/server.h"

#include <QTcpSocket>
#include <array>
#include <string>

namespace sim {

namespace {

// What one client may hold of the simulator's memory. Beyond these, its bytes wait in the kernel
// (TCP flow control) until it reads its replies and the owed ones have gone out.
constexpr qint64 READ_BUFFER_BYTES = 4096;
constexpr std::size_t MAX_OWED_REPLIES = 16;
constexpr qint64 MAX_UNSENT_BYTES = 4096;

std::string endpoint(const QHostAddress& address, quint16 port) {
  return address.toString().toStdString() + ":" + std::to_string(port);
}

}  // namespace

SimServer::SimServer(const SimOptions& options, const Console& console, QObject* parent)
    : QObject(parent), options_(options), console_(console) {
  connect(&server_, &QTcpServer::newConnection, this, &SimServer::acceptClients);
}

bool SimServer::listen(QString& error) {
  if (server_.listen(options_.address, options_.port)) return true;
  error = server_.errorString();
  return false;
}

void SimServer::acceptClients() {
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    new ClientConnection(nextClientId_++, socket, device_, options_, console_, this);
  }
}

ClientConnection::ClientConnection(quint64 id, QTcpSocket* socket, DeviceState& device,
                                   const SimOptions& options, const Console& console,
                                   QObject* parent)
    : QObject(parent),
      id_(id),
      socket_(socket),
      options_(options),
      console_(console),
      session_(device, options.faults, options.closeAfterReplies) {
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
    console_.traffic(prefix() + "disconnected");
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

  console_.traffic(prefix() + "connected from " +
                   endpoint(socket_->peerAddress(), socket_->peerPort()));
  readRequests();
}

std::string ClientConnection::prefix() const {
  return "client " + std::to_string(id_) + " ";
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
    console_.traffic(prefix() + "request: " + toHex(exchange->request));
    if (exchange->reply) {
      replies_.push_back(std::move(*exchange->reply));
      startNextReply();
    }
  }
  reading_ = false;
  if (session_.dropped() && !dropReported_) {
    dropReported_ = true;
    const auto header = session_.junkHeader();
    console_.notice(prefix() + "dropped: its bytes can never be a request (header " +
                    toHex(header) + " declares " + std::to_string(header[dio::OFFSET_DATA_LENGTH]) +
                    " data bytes, at most " + std::to_string(MAX_FRAMED_DATA_LENGTH) +
                    " frame a request)");
  }
  closeWhenDone();
}

void ClientConnection::startNextReply() {
  while (!busy_ && !replies_.empty()) {
    busy_ = true;
    if (options_.delayMs > 0) {
      delayTimer_.start(options_.delayMs);
      return;
    }
    sendFirstPiece();
  }
}

void ClientConnection::sendFirstPiece() {
  const Bytes& reply = replies_.front();
  if (options_.splitGapMs) {
    console_.traffic(prefix() + "reply: " + toHex(reply) + " (in two pieces)");
    write(reply, 0, reply.size() / 2);
    splitTimer_.start(*options_.splitGapMs);
    return;
  }
  console_.traffic(prefix() + "reply: " + toHex(reply));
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
    console_.traffic(prefix() + "closing after " + std::to_string(options_.closeAfterReplies) +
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
