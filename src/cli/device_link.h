#pragma once
// One target's connection on the Qt event loop. It waits on readiness (the lookup's answer,
// connected, bytes in, the peer's end, its deadline), never on a fixed pause, so an exchange with
// a prompt device costs about one round trip.
//
// A reply may arrive in pieces: the link gathers bytes until the reply's least size has come.
// After a timeout it ends the connection, so that a reply coming late can never be taken for
// the next exchange's; the next exchange opens a new one. Bytes that stand in the socket before
// a request is sent answer nothing that is asked and are thrown away.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

#include "cli/target.h"

class QHostInfo;
class QTcpSocket;

namespace cli {

// What a link does, for --verbose.
class LinkTrace {
 public:
  virtual ~LinkTrace() = default;
  virtual void sent(const Target& target, const QByteArray& bytes) = 0;
  virtual void received(const Target& target, const QByteArray& bytes) = 0;
  virtual void event(const Target& target, const QString& what) = 0;
};

struct LinkSettings {
  int connectTimeoutMs = 3000;  // the lookup and every address tried, together
  int replyTimeoutMs = 3000;
};

struct ExchangeEnd {
  enum class How {
    Reply,          // at least the least size came
    ConnectFailed,  // no connection: `reason` in the resolver's or the socket's words
    TimedOut,       // not enough came in time; the connection has been ended
    Closed,         // the connection ended while waiting: `reason` says how
  };
  How how = How::Reply;
  QString reason;
  QByteArray received;  // the reply, or what came of it before the end
};

class DeviceLink : public QObject {
 public:
  using Done = std::function<void(const ExchangeEnd&)>;

  DeviceLink(Target target, LinkSettings settings, LinkTrace* trace, QObject* parent = nullptr);
  ~DeviceLink() override;
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  const Target& target() const { return target_; }
  const LinkSettings& settings() const { return settings_; }

  // Sends `request` and gathers its reply until `leastBytes` have come, opening the connection
  // first when there is none. `done` is called once, from the event loop; one exchange at a
  // time, so call again only from or after `done`.
  void exchange(QByteArray request, qsizetype leastBytes, Done done);
  // Ends the connection, if any. An exchange in flight is dropped: its `done` is not called.
  void close();

 private:
  enum class State { Gone, Resolving, Connecting, Open, Awaiting };

  void startConnecting();
  void onLookedUp(const QHostInfo& info);
  void connectToNextAddress();
  void onConnected();
  void onReadyRead();
  void onSocketEnded();
  void onDeadline();
  void send();
  void finish(ExchangeEnd::How how, const QString& reason = {});
  void dropSocket();
  void trace(const QString& what) const;

  Target target_;
  LinkSettings settings_;
  LinkTrace* trace_;
  State state_ = State::Gone;
  QTcpSocket* socket_ = nullptr;
  QTimer deadline_;
  int lookupId_ = -1;
  QList<QHostAddress> addresses_;  // still to try
  QString lastConnectError_;
  QByteArray request_;
  qsizetype leastBytes_ = 0;
  QByteArray received_;
  Done done_;
};

}  // namespace cli
