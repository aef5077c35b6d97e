#include "app/tform1.h"

#include <utility>

namespace {
const char* const WINSOCK_LOAD_FAIL = "Winsock load fail !";
const char* const WINSOCK_LOAD_FAIL_CAPTION = "Corvane Tester";
// Where the window opens on the screen. The description holds the client size; Designer keeps
// no place for a top-level window.
const QPoint WINDOW_PLACE(72, 143);
}  // namespace

TForm1* Form1 = nullptr;

TForm1::TForm1(vcl::TComponent* Owner, net::SocketApi& sockets)
    : vcl::TForm(qobject_cast<QWidget*>(Owner)),
      sockets_(sockets),
      connection_(sockets, [this](std::string_view text) { AddLog(text); }),
      commands_(connection_, [this](std::string_view text) { AddLog(text); }),
      Connected(connection_.Connected),
      Sock(connection_.Sock) {
  setupUi(this);
  setWindowIcon(QIcon(QStringLiteral(":/corvane-dio-tester.svg")));
  move(WINDOW_PLACE);
  Loaded();
  bindHandlers();
  rowModes_ = {IO0, IO1, IO2, IO3, IO4, IO5, IO6, IO7};
  rowLevels_ = {LH0, LH1, LH2, LH3, LH4, LH5, LH6, LH7};

  Connected = 0;
  net::WSADATA wsaData;
  if (sockets_.WSAStartup(net::WINSOCK_VERSION_2_2, &wsaData) != 0) {
    vcl::MessageBoxA(nullptr, WINSOCK_LOAD_FAIL, WINSOCK_LOAD_FAIL_CAPTION, vcl::MB_OK);
    sockets_.WSACleanup();
    return;
  }
  IOBox = {IO0, IO1, IO2, IO3, IO4, IO5, IO6, IO7};
  LHBox = {LH0, LH1, LH2, LH3, LH4, LH5, LH6, LH7};
}

TForm1::~TForm1() {
  OnDestroy(this);
}

void TForm1::bindHandlers() {
  const std::pair<vcl::TButton*, void (TForm1::*)(vcl::TObject*)> handlers[] = {
      {CTOS, &TForm1::CTOSClick}, {discon, &TForm1::disconClick}, {W0, &TForm1::W0Click},
      {W1, &TForm1::W1Click},     {W2, &TForm1::W2Click},         {W3, &TForm1::W3Click},
      {W4, &TForm1::W4Click},     {W5, &TForm1::W5Click},         {W6, &TForm1::W6Click},
      {W7, &TForm1::W7Click},     {R0, &TForm1::R0Click},         {R1, &TForm1::R1Click},
      {R2, &TForm1::R2Click},     {R3, &TForm1::R3Click},         {R4, &TForm1::R4Click},
      {R5, &TForm1::R5Click},     {R6, &TForm1::R6Click},         {R7, &TForm1::R7Click},
      {WAll, &TForm1::WAllClick}, {RAll, &TForm1::RAllClick},
  };
  for (const auto& [button, handler] : handlers) {
    button->OnClick = [this, handler = handler](vcl::TObject* sender) { (this->*handler)(sender); };
  }
}

void TForm1::AddLog(std::string_view text) {
  Memo1->ReplaceSel(text);
}

void TForm1::CTOSClick(vcl::TObject*) {
  connection_.connect(NEIP->Text(), TCPPort->Text());
}
void TForm1::disconClick(vcl::TObject*) {
  connection_.disconnect();
}

void TForm1::W0Click(vcl::TObject*) {
  commands_.writeRow(0, rowLists_);
}
void TForm1::W1Click(vcl::TObject*) {
  commands_.writeRow(1, rowLists_);
}
void TForm1::W2Click(vcl::TObject*) {
  commands_.writeRow(2, rowLists_);
}
void TForm1::W3Click(vcl::TObject*) {
  commands_.writeRow(3, rowLists_);
}
void TForm1::W4Click(vcl::TObject*) {
  commands_.writeRow(4, rowLists_);
}
void TForm1::W5Click(vcl::TObject*) {
  commands_.writeRow(5, rowLists_);
}
void TForm1::W6Click(vcl::TObject*) {
  commands_.writeRow(6, rowLists_);
}
void TForm1::W7Click(vcl::TObject*) {
  commands_.writeRow(7, rowLists_);
}
void TForm1::R0Click(vcl::TObject*) {
  commands_.readRow(0, rowLists_);
}
void TForm1::R1Click(vcl::TObject*) {
  commands_.readRow(1, rowLists_);
}
void TForm1::R2Click(vcl::TObject*) {
  commands_.readRow(2, rowLists_);
}
void TForm1::R3Click(vcl::TObject*) {
  commands_.readRow(3, rowLists_);
}
void TForm1::R4Click(vcl::TObject*) {
  commands_.readRow(4, rowLists_);
}
void TForm1::R5Click(vcl::TObject*) {
  commands_.readRow(5, rowLists_);
}
void TForm1::R6Click(vcl::TObject*) {
  commands_.readRow(6, rowLists_);
}
void TForm1::R7Click(vcl::TObject*) {
  commands_.readRow(7, rowLists_);
}
void TForm1::WAllClick(vcl::TObject*) {
  commands_.writeAll(channelLists_);
}
void TForm1::RAllClick(vcl::TObject*) {
  commands_.readAll(channelLists_);
}

void TForm1::OnDestroy(vcl::TObject*) {
  sockets_.WSACleanup();
  connection_.closeOnShutdown();
}
