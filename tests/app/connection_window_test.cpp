// Connecting and disconnecting through the window: type the address and port, click, read the
// log. Real loopback sockets against the simulator, whose output shows what the device saw;
// the scripted socket layer where a test must see that nothing went out.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QTest>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/tform1.h"
#include "fixtures/fake_socket_api.h"
#include "fixtures/sim_runner.h"
#include "log_lines.h"
#include "net/socket_api.h"

namespace {

using Button = vcl::TButton* Ui_TForm1::*;

const std::string DISCONNECT_CONNECTED = "Disconnect the connected server.";
const std::string SET_IP_ADDRESS_ERROR = "Setting IP address error !";
const std::string SET_TCP_PORT_ERROR = "Setting TCP port error !";
const std::string DISCONNECT_OK = "Disconnect to server OK.";
const std::string NOT_CONNECTED = "Not connected to corvane server !";
const std::string SERVER_OK = "Server response OK.";

std::string connectedTo(const std::string& addressText) {
  return "Connect to corvane server OK.(IP:" + addressText + ")";
}

// Real sockets that count closes, so that a second close of the same socket would show.
class CountingSockets : public net::PosixSocketApi {
 public:
  int closesocket(net::SOCKET s) override {
    ++closes;
    return PosixSocketApi::closesocket(s);
  }
  int closes = 0;
};

// The window on real sockets with a simulator to connect to.
class CountingSimWindow {
 public:
  explicit CountingSimWindow(const std::vector<std::string>& options = {}) : sim(options) {}

  void type(const std::string& address, const std::string& port) {
    form->NEIP->setText(QString::fromStdString(address));
    form->TCPPort->setText(QString::fromStdString(port));
  }
  std::string portText() const { return std::to_string(sim.port()); }
  void connect(const std::string& address = "127.0.0.1") {
    type(address, portText());
    form->CTOS->click();
  }
  int sock() const { return static_cast<int>(form->Sock); }

  fixtures::SimRunner sim;
  CountingSockets sockets;
  std::unique_ptr<TForm1> form = std::make_unique<TForm1>(vcl::Application, sockets);
};

// True once the device's end of the connection has closed, as the tester's socket sees it.
bool deviceHasClosed(int sock) {
  pollfd waiting{sock, POLLRDHUP, 0};
  return ::poll(&waiting, 1, 2000) == 1 && (waiting.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// ---- Connecting -------------------------------------------------------------------------------

// The address and port texts as typed: the log repeats the address exactly, up to a NUL, which
// ends the text; the port is read from its leading number.
struct TypedConnect {
  const char* name;
  std::string address;
  std::string portPrefix;
  int portOffset;
  std::string portSuffix;
  std::string logged = {};  // when not the address as typed
  friend std::ostream& operator<<(std::ostream& os, const TypedConnect& row) {
    return os << row.name;
  }
};

class ConnectionWindowTyped : public testing::TestWithParam<TypedConnect> {};

TEST_P(ConnectionWindowTyped, ConnectsAndLogsTheAddressAsTyped) {
  const TypedConnect& row = GetParam();
  CountingSimWindow w;
  w.type(row.address,
         row.portPrefix + std::to_string(w.sim.port() + row.portOffset) + row.portSuffix);
  w.form->CTOS->click();

  const std::string& logged = row.logged.empty() ? row.address : row.logged;
  EXPECT_EQ(w.form->Memo1->toPlainText().toStdString(), connectedTo(logged) + "\n");
  EXPECT_EQ(w.form->Connected, 1);
  EXPECT_TRUE(w.sim.waitForOutput("client 1 connected from 127.0.0.1:")) << w.sim.output();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ConnectionWindowTyped,
    testing::Values(TypedConnect{"LeadingZeros", "127.000.000.001", "", 0, ""},
                    TypedConnect{"SpaceAndPlusBeforePort", "127.0.0.1", " +", 0, ""},
                    TypedConnect{"LetterAfterPort", "127.0.0.1", "", 0, "x"},
                    // Only the low 16 bits of the number are the port.
                    TypedConnect{"PortBeyond16Bits", "127.0.0.1", "", 65536, ""},
                    TypedConnect{"NulEndsAddress", std::string("127.0.0.1\0:80", 13), "", 0, "",
                                 "127.0.0.1"}),
    [](const testing::TestParamInfo<TypedConnect>& row) { return row.param.name; });

// What follows a NUL in the address box is neither parsed nor logged, so a pasted text cannot
// write a line of its own making into the log.
TEST(ConnectionWindow, PastedAddressAfterANulForgesNoLogLine) {
  CountingSimWindow w;
  w.type("", w.portText());
  const std::string pasted = std::string("127.0.0.1") + '\0' + ")\r\n" + SERVER_OK + "\r\n(";
  QApplication::clipboard()->setText(QString::fromStdString(pasted));
  QTest::keyClick(w.form->NEIP, Qt::Key_V, Qt::ControlModifier);
  ASSERT_EQ(w.form->NEIP->text().toStdString(), pasted);

  w.form->CTOS->click();

  EXPECT_EQ(logLines(*w.form), Lines{connectedTo("127.0.0.1")});
  EXPECT_EQ(w.form->Connected, 1);
  EXPECT_TRUE(w.sim.waitForOutput("client 1 connected from 127.0.0.1:")) << w.sim.output();
}

TEST(ConnectionWindow, ConnectWhileConnectedEndsTheOldConnectionAndUsesTheNewOne) {
  CountingSimWindow w;
  w.connect();
  ASSERT_TRUE(w.sim.waitForOutput("client 1 connected"));
  w.connect("127.000.000.001");

  EXPECT_EQ(logLines(*w.form), (Lines{connectedTo("127.0.0.1"), DISCONNECT_CONNECTED,
                                      connectedTo("127.000.000.001")}));
  EXPECT_EQ(w.form->Connected, 1);
  EXPECT_TRUE(w.sim.waitForOutput("client 1 disconnected")) << w.sim.output();
  EXPECT_TRUE(w.sim.waitForOutput("client 2 connected")) << w.sim.output();

  // Commands now go over the new connection.
  w.form->Memo1->clear();
  w.form->R0->click();
  EXPECT_EQ(logLines(*w.form), (Lines{"Send read single DIO command.", SERVER_OK}));
  EXPECT_TRUE(w.sim.waitForOutput("client 2 request: 01 00 01 00")) << w.sim.output();
}

TEST(ConnectionWindow, ConnectWhileConnectedToARefusedAddressLeavesItDisconnected) {
  CountingSimWindow w;
  w.connect();
  ASSERT_EQ(w.form->Connected, 1);
  w.connect("127.0.0.1.");

  EXPECT_EQ(logLines(*w.form),
            (Lines{connectedTo("127.0.0.1"), DISCONNECT_CONNECTED, SET_IP_ADDRESS_ERROR}));
  EXPECT_EQ(w.form->Connected, 0);
  EXPECT_TRUE(w.sim.waitForOutput("client 1 disconnected")) << w.sim.output();
}

struct RefusedTexts {
  const char* name;
  std::string address;
  std::string port;  // empty: the simulator's port
  std::string message;
  friend std::ostream& operator<<(std::ostream& os, const RefusedTexts& row) {
    return os << row.name;
  }
};

class ConnectionWindowRefused : public testing::TestWithParam<RefusedTexts> {};

TEST_P(ConnectionWindowRefused, LogsWhyAndStaysDisconnected) {
  const RefusedTexts& row = GetParam();
  CountingSimWindow w;
  w.type(row.address, row.port.empty() ? w.portText() : row.port);
  w.form->CTOS->click();

  EXPECT_EQ(logLines(*w.form), Lines{row.message});
  EXPECT_EQ(w.form->Connected, 0);
  w.form->R0->click();
  EXPECT_EQ(logLines(*w.form).back(), NOT_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ConnectionWindowRefused,
    testing::Values(RefusedTexts{"PortAfterColon", "127.0.0.1:5001", "", SET_IP_ADDRESS_ERROR},
                    RefusedTexts{"TrailingSpace", "127.0.0.1 ", "", SET_IP_ADDRESS_ERROR},
                    RefusedTexts{"EmptyAddress", "", "", SET_IP_ADDRESS_ERROR},
                    RefusedTexts{"EmptyPort", "127.0.0.1", " ", SET_TCP_PORT_ERROR},
                    RefusedTexts{"PortWithoutDigits", "127.0.0.1", "port", SET_TCP_PORT_ERROR}),
    [](const testing::TestParamInfo<RefusedTexts>& row) { return row.param.name; });

// ---- Disconnecting and closing -------------------------------------------------------------

TEST(ConnectionWindow, DisconnectTwiceLogsTwiceAndClosesOnce) {
  CountingSimWindow w;
  w.connect();
  ASSERT_EQ(w.form->Connected, 1);
  w.form->discon->click();
  EXPECT_TRUE(w.sim.waitForOutput("client 1 disconnected")) << w.sim.output();

  w.form->discon->click();

  EXPECT_EQ(w.sockets.closes, 1);
  EXPECT_EQ(logLines(*w.form), (Lines{connectedTo("127.0.0.1"), DISCONNECT_OK, DISCONNECT_OK}));
  EXPECT_EQ(w.form->Connected, 0);
}

TEST(ConnectionWindow, ClosingTheWindowWhileConnectedEndsTheConnection) {
  CountingSimWindow w;
  w.connect();
  ASSERT_TRUE(w.sim.waitForOutput("client 1 connected"));
  w.form.reset();
  EXPECT_TRUE(w.sim.waitForOutput("client 1 disconnected")) << w.sim.output();
}

TEST(ConnectionWindow, ClosingTheWindowAfterDisconnectClosesNothingMore) {
  CountingSimWindow w;
  w.connect();
  w.form->discon->click();
  ASSERT_EQ(w.form->Connected, 0);

  w.form.reset();
  EXPECT_EQ(w.sockets.closes, 1);
}

// Nothing notices the device going away: only the user's clicks change the state.
TEST(ConnectionWindow, DeviceClosingItsEndLeavesTheWindowConnected) {
  CountingSimWindow w({"--close-after", "1"});
  w.connect();
  w.form->R0->click();
  ASSERT_TRUE(w.sim.waitForOutput("client 1 closing after 1 replies")) << w.sim.output();
  ASSERT_TRUE(deviceHasClosed(w.sock()));
  QCoreApplication::processEvents();

  EXPECT_EQ(w.form->Connected, 1);
  w.form->Memo1->clear();
  w.connect();
  EXPECT_EQ(logLines(*w.form), (Lines{DISCONNECT_CONNECTED, connectedTo("127.0.0.1")}));
  EXPECT_TRUE(w.sim.waitForOutput("client 2 connected")) << w.sim.output();
}

// ---- The guard, for every command button ------------------------------------------------

struct CommandButton {
  const char* name;
  Button button;
  friend std::ostream& operator<<(std::ostream& os, const CommandButton& row) {
    return os << row.name;
  }
};

class ConnectionWindowGuard : public testing::TestWithParam<CommandButton> {};

// Over the scripted socket layer, which shows that nothing goes out.
TEST_P(ConnectionWindowGuard, CommandWhileDisconnectedLogsOnceAndSendsNothing) {
  fixtures::FakeSocketApi sockets;
  TForm1 form(vcl::Application, sockets);
  for (int channel = 0; channel < 8; ++channel) {
    form.IOBox[channel]->SetItemIndex(1);
    form.LHBox[channel]->SetItemIndex(0);
  }
  vcl::TButton* button = form.*GetParam().button;

  button->click();
  EXPECT_EQ(logLines(form), Lines{NOT_CONNECTED});

  // Also after a connection has come and gone.
  sockets.connectScript = {0};
  form.NEIP->setText(QStringLiteral("10.0.0.1"));
  form.TCPPort->setText(QStringLiteral("5001"));
  form.CTOS->click();
  ASSERT_EQ(form.Connected, 1);
  form.discon->click();
  form.Memo1->clear();
  button->click();
  EXPECT_EQ(logLines(form), Lines{NOT_CONNECTED});

  EXPECT_TRUE(sockets.sent.empty());
  EXPECT_EQ(sockets.recvCalls, 0);
  for (int channel = 0; channel < 8; ++channel) {
    EXPECT_EQ(form.IOBox[channel]->ItemIndex(), 1) << channel;
    EXPECT_EQ(form.LHBox[channel]->ItemIndex(), 0) << channel;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, ConnectionWindowGuard,
    testing::Values(CommandButton{"W0", &Ui_TForm1::W0}, CommandButton{"W1", &Ui_TForm1::W1},
                    CommandButton{"W2", &Ui_TForm1::W2}, CommandButton{"W3", &Ui_TForm1::W3},
                    CommandButton{"W4", &Ui_TForm1::W4}, CommandButton{"W5", &Ui_TForm1::W5},
                    CommandButton{"W6", &Ui_TForm1::W6}, CommandButton{"W7", &Ui_TForm1::W7},
                    CommandButton{"R0", &Ui_TForm1::R0}, CommandButton{"R1", &Ui_TForm1::R1},
                    CommandButton{"R2", &Ui_TForm1::R2}, CommandButton{"R3", &Ui_TForm1::R3},
                    CommandButton{"R4", &Ui_TForm1::R4}, CommandButton{"R5", &Ui_TForm1::R5},
                    CommandButton{"R6", &Ui_TForm1::R6}, CommandButton{"R7", &Ui_TForm1::R7},
                    CommandButton{"WAll", &Ui_TForm1::WAll},
                    CommandButton{"RAll", &Ui_TForm1::RAll}),
    [](const testing::TestParamInfo<CommandButton>& row) { return row.param.name; });

}  // namespace
