#pragma once
// A device in the test's own process on a loopback port, answering each request as the test
// says: late, in pieces, with bytes nobody asked for. For what the simulator cannot be asked.

#include <QByteArray>
#include <QObject>
#include <QTcpServer>
#include <functional>

class QTcpSocket;

namespace clitest {

class ScriptedPeer : public QObject {
 public:
  // Called for every whole request, framed by its header as the device frames it: the
  // connection's number and the request's number on it, both from 1.
  using Answer =
      std::function<void(QTcpSocket& socket, int connection, int request, const QByteArray& bytes)>;

  explicit ScriptedPeer(Answer answer, const QHostAddress& address = QHostAddress::LocalHost);
  bool listening() const { return server_.isListening(); }
  quint16 port() const { return server_.serverPort(); }
  int connections() const { return connections_; }

  // Writes `bytes` to `socket` after `ms` milliseconds, unless the socket is gone by then.
  static void sendLater(QTcpSocket& socket, const QByteArray& bytes, int ms);

 private:
  void accept();

  Answer answer_;
  QTcpServer server_;
  int connections_ = 0;
};

}  // namespace clitest
