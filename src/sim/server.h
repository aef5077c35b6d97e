#pragma once
// The network side of the simulator: one or more devices, each listening on its own port and
// accepting clients, whose connections carry their bytes to the device and the replies back.

#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/console.h"
#include "sim/device.h"
#include "sim/options.h"

namespace sim {

// "127.0.0.1:5001", "[::1]:5001".
std::string endpointText(const QHostAddress& address, quint16 port);

// One simulated device: its channels, its port, and the clients of that port.
//
// QTcpServer binds and listens, but the device accepts by itself: out of descriptors (EMFILE),
// Qt 6.4's QTcpServer either retries at once without end, spinning, or pauses and never
// resumes. Here a failed accept pauses every device's accepting for a short while instead (see
// SimServer).
class SimDevice : public QObject {
 public:
  // Called with errno when accepting fails for any reason but "none waiting".
  using AcceptFailed = std::function<void(int error)>;

  SimDevice(int index, const SimOptions& options, const Console& console, ThrottledNotice& refusals,
            AcceptFailed acceptFailed, QObject* parent = nullptr);
  // On failure, `error` names the address and port, and why.
  bool listen(const QHostAddress& address, quint16 port, std::string& error);
  void close();
  quint16 port() const { return listener_.serverPort(); }
  void setAccepting(bool accepting);

 private:
  void acceptClients();

  const SimOptions& options_;
  const Faults& faults_;
  const Console& console_;
  ThrottledNotice& refusals_;
  const AcceptFailed acceptFailed_;
  std::string name_;  // how its lines begin: "device K " in a fleet, nothing for one device
  DeviceState state_;
  QTcpServer listener_;
  std::unique_ptr<QSocketNotifier> clientWaiting_;  // on the listening descriptor
  quint64 nextClientId_ = 1;
  int clients_ = 0;
};

// A few descriptors held back from clients for the process itself (its libraries; a sanitizer's
// checks open a pipe) while clients take all the others: given back when accepting fails for
// want of descriptors, taken again before accepting resumes.
class DescriptorReserve {
 public:
  DescriptorReserve() = default;
  ~DescriptorReserve() { release(); }
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;
  // Whether it holds them all (it holds none when it cannot).
  bool take();
  void release();

 private:
  std::array<int, 4> held_{-1, -1, -1, -1};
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
  void pauseAccepting(int error);
  void resumeAccepting();

  const SimOptions& options_;
  ThrottledNotice refusals_;
  ThrottledNotice pauses_;
  DescriptorReserve reserve_;
  QTimer acceptPause_;
  std::vector<std::unique_ptr<SimDevice>> devices_;
};

}  // namespace sim
