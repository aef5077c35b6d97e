#include "cli/device_link.h"

#include <QHostInfo>
#include <QNetworkProxy>
#include <QTcpSocket>

#include "cli/command.h"

namespace cli {

DeviceLink::DeviceLink(Target target, LinkSettings settings, LinkTrace* trace, QObject* parent)
    : QObject(parent), target_(std::move(target)), settings_(settings), trace_(trace) {
  deadline_.setSingleShot(true);
  deadline_.setTimerType(Qt::PreciseTimer);
  connect(&deadline_, &QTimer::timeout, this, &DeviceLink::onDeadline);
}

DeviceLink::~DeviceLink() {
  close();
}

void DeviceLink::exchange(QByteArray request, qsizetype leastBytes, Done done) {
  request_ = std::move(request);
  leastBytes_ = leastBytes;
  done_ = std::move(done);
  if (state_ == State::Open) {
    send();
  } else {
    startConnecting();
  }
}

void DeviceLink::close() {
  deadline_.stop();
  if (lookupId_ >= 0) QHostInfo::abortHostLookup(lookupId_);
  lookupId_ = -1;
  if (state_ == State::Open || state_ == State::Awaiting) trace(QStringLiteral("closing"));
  dropSocket();
  state_ = State::Gone;
  done_ = nullptr;
}

void DeviceLink::startConnecting() {
  state_ = State::Resolving;
  deadline_.start(settings_.connectTimeoutMs);
  lastConnectError_.clear();
  // An address needs no lookup (and QHostInfo would look its name up in reverse).
  if (QHostAddress literal; literal.setAddress(target_.host)) {
    addresses_ = {literal};
    connectToNextAddress();
    return;
  }
  trace(QStringLiteral("looking up %1").arg(target_.host));
  lookupId_ = QHostInfo::lookupHost(target_.host, this, &DeviceLink::onLookedUp);
}

void DeviceLink::onLookedUp(const QHostInfo& info) {
  if (state_ != State::Resolving) return;
  lookupId_ = -1;
  if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
    finish(ExchangeEnd::How::ConnectFailed, info.error() != QHostInfo::NoError
                                                ? info.errorString()
                                                : QStringLiteral("the name has no address"));
    return;
  }
  addresses_ = info.addresses();
  connectToNextAddress();
}

void DeviceLink::connectToNextAddress() {
  if (addresses_.isEmpty()) {
    finish(ExchangeEnd::How::ConnectFailed, lastConnectError_);
    return;
  }
  const QHostAddress address = addresses_.takeFirst();
  state_ = State::Connecting;
  socket_ = new QTcpSocket(this);
  // Devices are reached directly, never through a proxy the environment may name.
  socket_->setProxy(QNetworkProxy::NoProxy);
  connect(socket_, &QTcpSocket::connected, this, &DeviceLink::onConnected);
  connect(socket_, &QTcpSocket::readyRead, this, &DeviceLink::onReadyRead);
  connect(socket_, &QTcpSocket::errorOccurred, this, &DeviceLink::onSocketEnded);
  connect(socket_, &QTcpSocket::disconnected, this, &DeviceLink::onSocketEnded);
  trace(QStringLiteral("connecting to %1 port %2").arg(address.toString()).arg(target_.port));
  // Last: a connect that fails at once reports it from inside this call.
  socket_->connectToHost(address, target_.port);
}

void DeviceLink::onConnected() {
  if (state_ != State::Connecting) return;
  // Requests are a few bytes each and must not wait for coalescing.
  socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  addresses_.clear();
  state_ = State::Open;
  trace(QStringLiteral("connected"));
  send();
}

void DeviceLink::send() {
  // Nothing asked is owed: whatever stands in the socket now answers no request of ours.
  if (socket_->bytesAvailable() > 0) {
    const QByteArray stale = socket_->readAll();
    trace(QStringLiteral("discarding %1 bytes that came unasked: %2")
              .arg(stale.size())
              .arg(hexBytes(stale)));
  }
  received_.clear();
  state_ = State::Awaiting;
  deadline_.start(settings_.replyTimeoutMs);
  if (trace_ != nullptr) trace_->sent(target_, request_);
  socket_->write(request_);
  // Out now rather than when the loop next turns; a failure here is reported as the end of the
  // connection, from inside this call, so nothing may follow it.
  socket_->flush();
}

void DeviceLink::onReadyRead() {
  const QByteArray bytes = socket_->readAll();
  if (bytes.isEmpty()) return;
  if (trace_ != nullptr) trace_->received(target_, bytes);
  switch (state_) {
    case State::Awaiting:
      received_ += bytes;
      if (received_.size() >= leastBytes_) finish(ExchangeEnd::How::Reply);
      break;
    case State::Open:
      // Nothing was asked: these answer nothing, and must not answer the next request.
      trace(QStringLiteral("discarding %1 bytes that came unasked").arg(bytes.size()));
      break;
    default:
      break;
  }
}

void DeviceLink::onSocketEnded() {
  const QString why = socket_->errorString();
  switch (state_) {
    case State::Connecting:
      lastConnectError_ = why;
      trace(QStringLiteral("could not connect: %1").arg(why));
      dropSocket();
      connectToNextAddress();
      break;
    case State::Open:
      trace(QStringLiteral("connection ended by the device: %1").arg(why));
      dropSocket();
      state_ = State::Gone;
      break;
    case State::Awaiting: {
      // What came with the end still counts.
      const QByteArray last = socket_->readAll();
      if (!last.isEmpty() && trace_ != nullptr) trace_->received(target_, last);
      received_ += last;
      if (received_.size() >= leastBytes_) {
        dropSocket();
        finish(ExchangeEnd::How::Reply);
        break;
      }
      trace(QStringLiteral("connection ended while waiting: %1").arg(why));
      finish(ExchangeEnd::How::Closed, why);
      break;
    }
    default:
      break;
  }
}

void DeviceLink::onDeadline() {
  switch (state_) {
    case State::Resolving:
    case State::Connecting:
      finish(ExchangeEnd::How::ConnectFailed,
             QStringLiteral("no connection within %1 ms").arg(settings_.connectTimeoutMs));
      break;
    case State::Awaiting:
      trace(QStringLiteral("no whole reply within %1 ms: ending the connection")
                .arg(settings_.replyTimeoutMs));
      finish(ExchangeEnd::How::TimedOut);
      break;
    default:
      break;
  }
}

void DeviceLink::finish(ExchangeEnd::How how, const QString& reason) {
  deadline_.stop();
  if (how == ExchangeEnd::How::Reply) {
    // A reply that came with the connection's end leaves no connection behind.
    state_ = socket_ != nullptr ? State::Open : State::Gone;
  } else {
    if (lookupId_ >= 0) QHostInfo::abortHostLookup(lookupId_);
    lookupId_ = -1;
    addresses_.clear();
    dropSocket();
    state_ = State::Gone;
  }
  ExchangeEnd end{how, reason, std::move(received_)};
  received_.clear();
  // Moved out first: `done` may start the next exchange on this link.
  const Done done = std::move(done_);
  done_ = nullptr;
  if (done) done(end);
}

void DeviceLink::dropSocket() {
  if (socket_ == nullptr) return;
  // No more of its signals: each end is handled once.
  socket_->disconnect(this);
  socket_->abort();
  socket_->deleteLater();
  socket_ = nullptr;
}

void DeviceLink::trace(const QString& what) const {
  if (trace_ != nullptr) trace_->event(target_, what);
}

}  // namespace cli
