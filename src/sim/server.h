#pragma once
// The network side of the simulator: accepts clients and carries each one's bytes to its
// session, and the replies back with the timing faults asked for.

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <deque>

#include "sim/console.h"
#include "sim/device.h"
#include "sim/options.h"
#include "sim/session.h"

class QTcpSocket;

namespace sim {

class SimServer : public QObject {
 public:
  SimServer(const SimOptions& options, const Console& console, QObject* parent = nullptr);
  bool listen(QString& error);
  QHostAddress address() const { return server_.serverAddress(); }
  quint16 port() const { return server_.serverPort(); }

 private:
  void acceptClients();

  const SimOptions& options_;
  const Console& console_;
  DeviceState device_;
  QTcpServer server_;
  quint64 nextClientId_ = 1;
};

class ClientConnection : public QObject {
 public:
  ClientConnection(quint64 id, QTcpSocket* socket, DeviceState& device, const SimOptions& options,
                   const Console& console, QObject* parent);

 private:
  void readRequests();
  void startNextReply();
  void sendFirstPiece();
  void sendSecondPiece();
  void finishReply();
  void afterReply();
  void closeWhenDone();
  void write(const Bytes& bytes, std::size_t from, std::size_t to);
  std::string prefix() const;

  const quint64 id_;
  QTcpSocket* socket_;
  const SimOptions& options_;
  const Console& console_;
  ClientSession session_;
  std::deque<Bytes> replies_;  // owed, in order; the front one is being sent when busy_
  bool busy_ = false;
  bool reading_ = false;
  bool dropReported_ = false;
  bool closing_ = false;
  QTimer delayTimer_;
  QTimer splitTimer_;
};

}  // namespace sim
