#pragma once
// The network side of the simulator: one or more devices, each listening on its own port,
// accepting clients and carrying each one's bytes to its session, and the replies back with the
// timing faults asked for.

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sim/console.h"
#include "sim/device.h"
#include "sim/options.h"
#include "sim/session.h"

class QTcpSocket;

namespace sim {

// "127.0.0.1:5001", "[::1]:5001".
std::string endpointText(const QHostAddress& address, quint16 port);

// One simulated device: its channels, its port, and the clients of that port.
class SimDevice : public QObject {
 public:
  SimDevice(int index, const SimOptions& options, const Console& console,
            QObject* parent = nullptr);
  // On failure, `error` names the address and port, and why.
  bool listen(const QHostAddress& address, quint16 port, std::string& error);
  void close() { server_.close(); }
  quint16 port() const { return server_.serverPort(); }

 private:
  void acceptClients();

  const Faults& faults_;
  const Console& console_;
  std::string name_;  // how its lines begin: "device K " in a fleet, nothing for one device
  DeviceState state_;
  QTcpServer server_;
  quint64 nextClientId_ = 1;
};

// All the devices of one run, on consecutive ports of one address.
class SimServer : public QObject {
 public:
  SimServer(const SimOptions& options, const Console& console, QObject* parent = nullptr);
  // On failure, `error` names the address and port that failed, and why.
  bool listen(std::string& error);
  quint16 firstPort() const { return devices_.front()->port(); }
  quint16 lastPort() const { return devices_.back()->port(); }
  // Where it listens, as its first line says: "127.0.0.1:5001" for one device,
  // "127.0.0.1:5001-5256 (256 devices)" for a fleet.
  std::string where() const;

 private:
  // Listens with every device from `firstPort` on; how many it opened, all of them or, when
  // one failed, none of those are left open and its index is returned.
  std::size_t listenFrom(quint16 firstPort, std::string& error);

  const SimOptions& options_;
  std::vector<std::unique_ptr<SimDevice>> devices_;
};

class ClientConnection : public QObject {
 public:
  ClientConnection(std::string name, QTcpSocket* socket, DeviceState& device, const Faults& faults,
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

  const std::string name_;  // "client N " or "device K client N "
  QTcpSocket* socket_;
  const Faults& faults_;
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
