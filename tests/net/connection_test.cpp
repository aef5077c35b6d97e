#include "net/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/fake_socket_api.h"

namespace {

using net::INVALID_SOCKET;
using net::SOCKET;
using net::WSAEALREADY;
using net::WSAECONNREFUSED;
using net::WSAEISCONN;
using net::WSAEWOULDBLOCK;
using Events = std::vector<std::string>;

// The scripted socket layer, with connect attempts and pauses also put in the event list, so
// that a test sees the order of attempts, pauses, closes and log lines in one place.
class RecordingSocketApi : public fixtures::FakeSocketApi {
 public:
  int connect(SOCKET s, const sockaddr_in* address, int length) override {
    events.push_back("connect");
    return FakeSocketApi::connect(s, address, length);
  }
  void Sleep(std::uint32_t milliseconds) override {
    events.push_back("Sleep " + std::to_string(milliseconds));
    FakeSocketApi::Sleep(milliseconds);
  }
};

std::string logged(std::string_view text) {
  return "log " + std::string(text);
}

class ConnectionTest : public testing::Test {
 protected:
  static constexpr SOCKET FIRST_SOCKET = 7;

  // Connected through the fake on its first connect call, with the record of it cleared.
  void connectFirst() {
    api.socketResult = FIRST_SOCKET;
    api.connectScript = {0};
    connection.connect("10.0.0.1", "5001");
    ASSERT_EQ(connection.Connected, 1);
    api.events.clear();
    log.clear();
  }

  RecordingSocketApi api;
  std::vector<std::string> log;
  net::Connection connection{api, [this](std::string_view text) {
                               log.emplace_back(text);
                               api.events.push_back(logged(text));
                             }};
};

const std::vector<std::string> SUCCESS_10_0_0_1 = {"Connect to corvane server OK.(IP:", "10.0.0.1",
                                                   ")\r\n"};

TEST_F(ConnectionTest, NeverConnectingGivesUpAfter101CallsAndClosesBeforeTheMessage) {
  api.connectDefault = WSAEWOULDBLOCK;
  connection.connect("10.0.0.1", "5001");

  Events expected = {"socket", "ioctlsocket"};
  for (int pause = 0; pause < 100; ++pause) {
    expected.push_back("connect");
    expected.push_back("Sleep 30");
  }
  expected.push_back("connect");
  expected.push_back("closesocket");
  expected.push_back(logged("Connect to corvane server fail !\r\n"));
  EXPECT_EQ(api.events, expected);
  EXPECT_EQ(api.connectCalls, 101);
  EXPECT_EQ(api.sleepCalls, 100);
  EXPECT_EQ(api.sleptMs, 3000u);
  EXPECT_EQ(connection.Connected, 0);
  EXPECT_EQ(connection.Sock, FIRST_SOCKET);
  EXPECT_EQ(api.closed, std::vector<SOCKET>{FIRST_SOCKET});
}

class ConnectedOnCall : public ConnectionTest, public testing::WithParamInterface<int> {};

TEST_P(ConnectedOnCall, FollowsOnePauseLessThanCalls) {
  const int call = GetParam();
  api.connectScript.assign(static_cast<std::size_t>(call - 1), WSAEWOULDBLOCK);
  api.connectScript.push_back(0);
  connection.connect("10.0.0.1", "5001");

  EXPECT_EQ(api.connectCalls, call);
  EXPECT_EQ(api.sleepCalls, call - 1);
  EXPECT_EQ(connection.Connected, 1);
  EXPECT_EQ(connection.Sock, FIRST_SOCKET);
  EXPECT_TRUE(api.closed.empty());
  EXPECT_EQ(log, SUCCESS_10_0_0_1);
}

INSTANTIATE_TEST_SUITE_P(Calls, ConnectedOnCall, testing::Values(1, 2, 50, 101));

TEST_F(ConnectionTest, AlreadyConnectedErrorCountsAsConnectedAndOtherErrorsDoNot) {
  api.connectScript = {WSAECONNREFUSED, WSAEALREADY, WSAEWOULDBLOCK, WSAEISCONN};
  connection.connect("10.0.0.1", "5001");

  EXPECT_EQ(api.connectCalls, 4);
  EXPECT_EQ(api.sleepCalls, 3);
  EXPECT_EQ(connection.Connected, 1);
  EXPECT_EQ(log, SUCCESS_10_0_0_1);
}

TEST_F(ConnectionTest, SuccessLineShowsTheAddressAsTypedAndTheRecordHoldsItsValue) {
  api.connectScript = {0};
  connection.connect("127.000.000.001", "70000");

  EXPECT_EQ(log, (std::vector<std::string>{"Connect to corvane server OK.(IP:", "127.000.000.001",
                                           ")\r\n"}));
  EXPECT_EQ(api.lastAddress.sin_family, AF_INET);
  EXPECT_EQ(ntohs(api.lastAddress.sin_port), 4464);  // the low 16 bits of 70000
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&api.lastAddress.sin_addr.s_addr);
  EXPECT_EQ((std::vector<std::uint8_t>(bytes, bytes + 4)),
            (std::vector<std::uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(api.events.front(), "socket");
}

TEST_F(ConnectionTest, LongTextsAreReadWhole) {
  const std::string address = std::string(200, '0') + "10.0.0." + std::string(200, '0') + "9";
  api.connectScript = {0};
  connection.connect(address, std::string(200, ' ') + "5001");

  ASSERT_EQ(connection.Connected, 1);
  EXPECT_EQ(log.at(1), address);
  EXPECT_EQ(ntohs(api.lastAddress.sin_port), 5001);
  EXPECT_EQ(ntohl(api.lastAddress.sin_addr.s_addr), 0x0A000009u);
}

struct FailingStep {
  const char* name;
  std::function<void(fixtures::FakeSocketApi&)> script;
  std::string address;
  std::string port;
  Events events;
  SOCKET sockAfter;
  friend std::ostream& operator<<(std::ostream& os, const FailingStep& step) {
    return os << step.name;
  }
};

class ConnectFailure : public ConnectionTest, public testing::WithParamInterface<FailingStep> {};

TEST_P(ConnectFailure, LogsItsLineReleasesTheSocketAndStaysDisconnected) {
  const FailingStep& step = GetParam();
  step.script(api);
  connection.connect(step.address, step.port);

  EXPECT_EQ(api.events, step.events);
  EXPECT_EQ(connection.Sock, step.sockAfter);
  EXPECT_EQ(connection.Connected, 0);
  EXPECT_EQ(api.connectCalls, 0);
  // Whatever was made is closed again.
  const bool made = step.sockAfter != 0 && step.sockAfter != INVALID_SOCKET;
  EXPECT_EQ(api.closed.size(), made ? 1u : 0u);
}

const auto NO_SCRIPT = [](fixtures::FakeSocketApi&) {};

INSTANTIATE_TEST_SUITE_P(
    Steps, ConnectFailure,
    testing::Values(FailingStep{"BadAddress",
                                NO_SCRIPT,
                                "10.0.0",
                                "5001",
                                {logged("Setting IP address error !\r\n")},
                                0},
                    FailingStep{"SentinelAddress",
                                NO_SCRIPT,
                                "255.255.254.255",
                                "5001",
                                {logged("Setting IP address error !\r\n")},
                                0},
                    FailingStep{"SpaceBeforeAddress",
                                NO_SCRIPT,
                                " 10.0.0.1",
                                "5001",
                                {logged("Setting IP address error !\r\n")},
                                0},
                    FailingStep{"Socket",
                                [](fixtures::FakeSocketApi& a) { a.socketResult = INVALID_SOCKET; },
                                "10.0.0.1",
                                "5001",
                                {"socket", logged("Open scoket fail !\r\n")},
                                INVALID_SOCKET},
                    FailingStep{"Ioctl",
                                [](fixtures::FakeSocketApi& a) { a.ioctlResult = -1; },
                                "10.0.0.1",
                                "5001",
                                {"socket", "ioctlsocket", "closesocket",
                                 logged("Ioctl opened socket handle fail !\r\n")},
                                7},
                    FailingStep{"EmptyPort",
                                NO_SCRIPT,
                                "10.0.0.1",
                                "",
                                {"socket", "ioctlsocket", "closesocket",
                                 logged("Setting TCP port error !\r\n")},
                                7},
                    FailingStep{"PortWithoutDigits",
                                NO_SCRIPT,
                                "10.0.0.1",
                                " +x1",
                                {"socket", "ioctlsocket", "closesocket",
                                 logged("Setting TCP port error !\r\n")},
                                7},
                    FailingStep{"PortBeyondInt",
                                NO_SCRIPT,
                                "10.0.0.1",
                                "2147483648",
                                {"socket", "ioctlsocket", "closesocket",
                                 logged("Setting TCP port error !\r\n")},
                                7}),
    [](const testing::TestParamInfo<FailingStep>& row) { return row.param.name; });

TEST_F(ConnectionTest, ConnectWhileConnectedClosesTheOldSocketFirst) {
  connectFirst();
  api.socketResult = 9;
  api.connectScript = {0};
  connection.connect("10.0.0.1", "5001");

  const Events expected = {logged("Disconnect the connected server.\r\n"),
                           "closesocket",
                           "socket",
                           "ioctlsocket",
                           "connect",
                           logged("Connect to corvane server OK.(IP:"),
                           logged("10.0.0.1"),
                           logged(")\r\n")};
  EXPECT_EQ(api.events, expected);
  EXPECT_EQ(api.closed, std::vector<SOCKET>{FIRST_SOCKET});
  EXPECT_EQ(connection.Sock, 9u);
  EXPECT_EQ(connection.Connected, 1);
}

TEST_F(ConnectionTest, ConnectWhileConnectedStaysDisconnectedWhenTheAddressIsRefused) {
  connectFirst();
  connection.connect("10.0.0.1.", "5001");

  const Events expected = {logged("Disconnect the connected server.\r\n"), "closesocket",
                           logged("Setting IP address error !\r\n")};
  EXPECT_EQ(api.events, expected);
  EXPECT_EQ(connection.Connected, 0);
  EXPECT_FALSE(connection.CheckConnected());
}

TEST_F(ConnectionTest, DisconnectTwiceClosesOnceAndLogsTwice) {
  connectFirst();
  connection.disconnect();
  connection.disconnect();

  EXPECT_EQ(api.closed, std::vector<SOCKET>{FIRST_SOCKET});
  EXPECT_EQ(log, (std::vector<std::string>(2, "Disconnect to server OK.\r\n")));
  EXPECT_EQ(connection.Connected, 0);
}

TEST_F(ConnectionTest, GuardPassesOnlyWhileConnectedAndLogsEachRefusal) {
  EXPECT_FALSE(connection.CheckConnected());
  EXPECT_EQ(log, std::vector<std::string>{"Not connected to corvane server !\r\n"});

  connectFirst();
  EXPECT_TRUE(connection.CheckConnected());
  EXPECT_TRUE(log.empty());

  connection.disconnect();
  log.clear();
  EXPECT_FALSE(connection.CheckConnected());
  EXPECT_FALSE(connection.CheckConnected());
  EXPECT_EQ(log, (std::vector<std::string>(2, "Not connected to corvane server !\r\n")));
  EXPECT_TRUE(api.sent.empty());
}

TEST_F(ConnectionTest, ShutdownClosesOnlyAnOpenConnectionAndLogsNothing) {
  connection.closeOnShutdown();
  EXPECT_TRUE(api.closed.empty());

  connectFirst();
  connection.closeOnShutdown();
  EXPECT_EQ(api.closed, std::vector<SOCKET>{FIRST_SOCKET});
  EXPECT_EQ(connection.Connected, 1);

  connection.disconnect();
  api.closed.clear();
  log.clear();
  connection.closeOnShutdown();
  EXPECT_TRUE(api.closed.empty());
  EXPECT_TRUE(log.empty());
}

// Real sockets on the loopback interface.

constexpr int PEER_WAIT_MS = 2000;

// A TCP socket bound to 127.0.0.1 on a port the system picks; listening unless asked not to,
// in which case connects to its port are refused.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (listening && ::listen(fd_, 4) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "loopback socket: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  std::string portText() const { return std::to_string(port_); }

  // The accepted peer of a connection made to this port, or -1 if none came in time.
  int accept() {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, PEER_WAIT_MS) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// True when the peer sees its connection ended (end of stream or reset) within the wait.
bool seesEnd(int peer) {
  pollfd waiting{peer, POLLIN, 0};
  if (::poll(&waiting, 1, PEER_WAIT_MS) != 1) return false;
  char byte = 0;
  const ssize_t received = ::recv(peer, &byte, 1, 0);
  return received == 0 || (received < 0 && errno == ECONNRESET);
}

std::uint16_t localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

std::uint16_t remotePort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Closes an accepted peer at the end of a test.
struct Peer {
  int fd;
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
};

class ConnectionLoopback : public testing::Test {
 protected:
  std::string logText;
  net::PosixSocketApi api;
  net::Connection connection{api, [this](std::string_view text) { logText += text; }};
};

TEST_F(ConnectionLoopback, ConnectsNonBlockingAndThePeerSeesTheDisconnect) {
  LoopbackPort device;
  connection.connect("127.000.000.001", device.portText());

  ASSERT_EQ(connection.Connected, 1);
  EXPECT_EQ(logText, "Connect to corvane server OK.(IP:127.000.000.001)\r\n");
  const Peer peer{device.accept()};
  ASSERT_GE(peer.fd, 0);
  const int sock = static_cast<int>(connection.Sock);
  EXPECT_EQ(remotePort(peer.fd), localPort(sock));
  EXPECT_NE(::fcntl(sock, F_GETFL) & O_NONBLOCK, 0);

  connection.disconnect();
  EXPECT_TRUE(seesEnd(peer.fd));
  EXPECT_EQ(logText,
            "Connect to corvane server OK.(IP:127.000.000.001)\r\nDisconnect to server OK.\r\n");
}

TEST_F(ConnectionLoopback, ConnectWhileConnectedEndsTheOldPeer) {
  LoopbackPort oldDevice;
  LoopbackPort newDevice;
  connection.connect("127.0.0.1", oldDevice.portText());
  const Peer oldPeer{oldDevice.accept()};
  ASSERT_GE(oldPeer.fd, 0);
  logText.clear();

  connection.connect("127.0.0.1", newDevice.portText());
  EXPECT_EQ(logText,
            "Disconnect the connected server.\r\nConnect to corvane server OK.(IP:127.0.0.1)\r\n");
  EXPECT_TRUE(seesEnd(oldPeer.fd));
  const Peer newPeer{newDevice.accept()};
  EXPECT_GE(newPeer.fd, 0);
  EXPECT_EQ(connection.Connected, 1);
  connection.closeOnShutdown();
}

TEST_F(ConnectionLoopback, StaysConnectedWhenTheDeviceHangsUpAndShutdownEndsIt) {
  LoopbackPort device;
  connection.connect("127.0.0.1", device.portText());
  Peer peer{device.accept()};
  ASSERT_GE(peer.fd, 0);

  // Only the user's clicks change the state, not the device going away.
  ::shutdown(peer.fd, SHUT_WR);
  EXPECT_TRUE(connection.CheckConnected());
  EXPECT_EQ(connection.Connected, 1);

  logText.clear();
  connection.closeOnShutdown();
  EXPECT_TRUE(seesEnd(peer.fd));
  EXPECT_EQ(logText, "");
}

// The one test that waits the whole bounded connect: about 3 s.
TEST_F(ConnectionLoopback, RefusedPortFailsAfterTheLastCallAndClosesTheSocket) {
  const LoopbackPort closedPort(/*listening=*/false);
  connection.connect("127.0.0.1", closedPort.portText());

  EXPECT_EQ(logText, "Connect to corvane server fail !\r\n");
  EXPECT_EQ(connection.Connected, 0);
  errno = 0;
  EXPECT_EQ(::fcntl(static_cast<int>(connection.Sock), F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
