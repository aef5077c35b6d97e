#include "cli/device_link.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHostInfo>
#include <QTimerEvent>
#include <array>
#include <cerrno>
#include <cstring>

#include "cli/command.h"

namespace cli {

namespace {

// The system's words for an error number: "Connection refused".
QString systemError(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

bool wouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// A peer's socket address, IPv4 or IPv6, as connect(2) takes it.
struct SocketAddress {
  union {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
  };
  socklen_t length = 0;

  SocketAddress(const QHostAddress& address, quint16 port) : v6{} {
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      v4.sin_addr.s_addr = htonl(address.toIPv4Address());
      length = sizeof v4;
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      const Q_IPV6ADDR bytes = address.toIPv6Address();
      std::memcpy(&v6.sin6_addr, bytes.c, sizeof bytes.c);
      // A link-local address names its interface: "fe80::1%eth0", or its number.
      if (const QString scope = address.scopeId(); !scope.isEmpty()) {
        bool numbered = false;
        const uint index = scope.toUInt(&numbered);
        v6.sin6_scope_id = numbered ? index : ::if_nametoindex(scope.toLocal8Bit().constData());
      }
      length = sizeof v6;
    }
  }
};

}  // namespace

DeviceLink::DeviceLink(Target target, LinkSettings settings, LinkTrace* trace, QObject* parent)
    : QObject(parent), target_(std::move(target)), settings_(settings), trace_(trace) {
  connect(&readable_, &QSocketNotifier::activated, this, &DeviceLink::onReadable);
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
  if (state_ == State::Open || state_ == State::Awaiting)
    trace([] { return QStringLiteral("closing"); });
  dropSocket();
  state_ = State::Gone;
  done_ = nullptr;
}

void DeviceLink::startConnecting() {
  state_ = State::Resolving;
  deadline_.start(settings_.connectTimeoutMs, Qt::PreciseTimer, this);
  lastConnectError_.clear();
  // An address needs no lookup (and QHostInfo would look its name up in reverse).
  if (QHostAddress literal; literal.setAddress(target_.host)) {
    addresses_ = {literal};
    connectToNextAddress();
    return;
  }
  trace([&] { return QStringLiteral("looking up %1").arg(target_.host); });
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

// Tries the addresses left in turn until one connects or is under way; with none left, the
// target cannot be connected to, for the last address's reason.
void DeviceLink::connectToNextAddress() {
  while (!addresses_.isEmpty()) {
    const QHostAddress address = addresses_.takeFirst();
    trace([&] {
      return QStringLiteral("connecting to %1 port %2").arg(address.toString()).arg(target_.port);
    });
    const SocketAddress peer(address, target_.port);
    fd_ = ::socket(peer.any.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      connectFailed(systemError(errno));
      continue;
    }
    // Requests are a few bytes each and must not wait for coalescing. Without it an exchange is
    // only slower, so a refusal is ignored.
    const int on = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int outcome = ::connect(fd_, &peer.any, peer.length) == 0 ? 0 : errno;
    if (outcome == EINPROGRESS || outcome == EINTR) {
      // On loopback or a near device the handshake is through by now, as a rule: asked at once,
      // the socket saves the request a turn of the loop.
      if (pollfd ready{fd_, POLLOUT, 0}; ::poll(&ready, 1, 0) != 1) {
        state_ = State::Connecting;
        // Writable once the connect has ended, either way.
        watchWritable(true);
        return;
      }
      outcome = connectOutcome();
    }
    if (outcome == 0) {
      onConnected();
      return;
    }
    connectFailed(systemError(outcome));
  }
  finish(ExchangeEnd::How::ConnectFailed, lastConnectError_);
}

// The outcome of a connect that has ended: 0, or why it failed.
int DeviceLink::connectOutcome() const {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

void DeviceLink::connectFailed(const QString& why) {
  lastConnectError_ = why;
  trace([&] { return QStringLiteral("could not connect: %1").arg(why); });
  dropSocket();
}

void DeviceLink::onConnected() {
  addresses_.clear();
  watchWritable(false);
  // Watched while connected: bytes nobody asked for, a reply, the peer's end.
  readable_.setSocket(fd_);
  readable_.setEnabled(true);
  state_ = State::Open;
  trace([] { return QStringLiteral("connected"); });
  send();
}

void DeviceLink::onWritable() {
  switch (state_) {
    case State::Connecting:
      if (const int outcome = connectOutcome(); outcome != 0) {
        connectFailed(systemError(outcome));
        connectToNextAddress();
      } else {
        onConnected();
      }
      break;
    case State::Awaiting:
      sendRest();
      break;
    default:
      watchWritable(false);
      break;
  }
}

void DeviceLink::watchWritable(bool on) {
  if (!writable_) {
    if (!on) return;
    writable_.emplace(QSocketNotifier::Write);
    connect(&*writable_, &QSocketNotifier::activated, this, &DeviceLink::onWritable);
  }
  if (on && writable_->socket() != fd_) writable_->setSocket(fd_);
  writable_->setEnabled(on);
}

void DeviceLink::send() {
  // Nothing asked is owed: whatever stands in the socket now answers no request of ours.
  for (;;) {
    const Input stale = readOnce();
    if (!stale.bytes.isEmpty()) {
      trace([&] {
        return QStringLiteral("discarding %1 bytes that came unasked: %2")
            .arg(stale.bytes.size())
            .arg(hexBytes(stale.bytes));
      });
      continue;
    }
    if (!stale.ended) break;
    // The device has ended the connection just now: nothing can be asked of it on this one.
    trace([&] { return QStringLiteral("connection ended by the device: %1").arg(stale.reason); });
    finish(ExchangeEnd::How::Closed, stale.reason);
    return;
  }
  received_.clear();
  state_ = State::Awaiting;
  deadline_.start(settings_.replyTimeoutMs, Qt::PreciseTimer, this);
  if (trace_ != nullptr) trace_->sent(target_, request_);
  requestSent_ = 0;
  sendRest();
}

void DeviceLink::sendRest() {
  const ssize_t sent =
      ::send(fd_, request_.constData() + requestSent_,
             static_cast<std::size_t>(request_.size() - requestSent_), MSG_NOSIGNAL);
  if (sent >= 0) {
    requestSent_ += sent;
  } else if (!wouldBlock(errno)) {
    // The connection has ended: the socket reads as ended next, and that ends the exchange.
    requestSent_ = request_.size();
  }
  watchWritable(requestSent_ < request_.size());
}

DeviceLink::Input DeviceLink::readOnce() {
  Input input;
  std::array<char, 4096> buffer;  // recv fills what it reports
  const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (got > 0) {
    input.bytes = QByteArray(buffer.data(), got);
  } else if (got == 0) {
    input.ended = true;
    input.reason = QStringLiteral("the device closed the connection");
  } else if (!wouldBlock(errno)) {
    input.ended = true;
    input.reason = systemError(errno);
  }
  return input;
}

void DeviceLink::onReadable() {
  const Input input = readOnce();
  if (!input.bytes.isEmpty() && trace_ != nullptr) trace_->received(target_, input.bytes);
  switch (state_) {
    case State::Awaiting:
      received_ += input.bytes;
      if (received_.size() >= leastBytes_) {
        finish(ExchangeEnd::How::Reply);
      } else if (input.ended) {
        trace(
            [&] { return QStringLiteral("connection ended while waiting: %1").arg(input.reason); });
        finish(ExchangeEnd::How::Closed, input.reason);
      }
      break;
    case State::Open:
      if (input.ended) {
        trace(
            [&] { return QStringLiteral("connection ended by the device: %1").arg(input.reason); });
        dropSocket();
        state_ = State::Gone;
      } else if (!input.bytes.isEmpty()) {
        // Nothing was asked: these answer nothing, and must not answer the next request.
        trace([&] {
          return QStringLiteral("discarding %1 bytes that came unasked").arg(input.bytes.size());
        });
      }
      break;
    default:
      break;
  }
}

void DeviceLink::timerEvent(QTimerEvent* event) {
  if (event->timerId() != deadline_.timerId()) {
    QObject::timerEvent(event);
    return;
  }
  deadline_.stop();  // once
  onDeadline();
}

void DeviceLink::onDeadline() {
  switch (state_) {
    case State::Resolving:
    case State::Connecting:
      finish(ExchangeEnd::How::ConnectFailed,
             QStringLiteral("no connection within %1 ms").arg(settings_.connectTimeoutMs));
      break;
    case State::Awaiting:
      trace([&] {
        return QStringLiteral("no whole reply within %1 ms: ending the connection")
            .arg(settings_.replyTimeoutMs);
      });
      finish(ExchangeEnd::How::TimedOut);
      break;
    default:
      break;
  }
}

void DeviceLink::finish(ExchangeEnd::How how, const QString& reason) {
  deadline_.stop();
  if (how == ExchangeEnd::How::Reply) {
    state_ = State::Open;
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
  if (fd_ < 0) return;
  // Unwatched before it is closed: the loop must never wait on a descriptor that is gone.
  readable_.setEnabled(false);
  watchWritable(false);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace cli
