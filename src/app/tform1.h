#pragma once
// The tester's one window: its controls come from tform1.ui; its handlers bind them to the
// connection and the DIO commands.

#include <array>
#include <memory>
#include <string_view>

#include "net/connection.h"
#include "net/socket_api.h"
#include "ui_tform1.h"
#include "vcl/controls.h"

class TForm1 : public vcl::TForm, public Ui_TForm1 {
  // First, so that the names below can refer into the connection.
  net::SocketApi& sockets_;
  net::Connection connection_;

 public:
  // The socket layer is the caller's and must outlive the window.
  TForm1(vcl::TComponent* Owner, net::SocketApi& sockets);
  ~TForm1() override;

  // The connection state lives in the connection, under the window's names.
  int& Connected;
  net::SOCKET& Sock;
  std::array<vcl::TComboBox*, 8> IOBox{};
  std::array<vcl::TComboBox*, 8> LHBox{};

  void AddLog(std::string_view text);

  void CTOSClick(vcl::TObject* Sender);
  void disconClick(vcl::TObject* Sender);
  void W0Click(vcl::TObject* Sender);
  void W1Click(vcl::TObject* Sender);
  void W2Click(vcl::TObject* Sender);
  void W3Click(vcl::TObject* Sender);
  void W4Click(vcl::TObject* Sender);
  void W5Click(vcl::TObject* Sender);
  void W6Click(vcl::TObject* Sender);
  void W7Click(vcl::TObject* Sender);
  void R0Click(vcl::TObject* Sender);
  void R1Click(vcl::TObject* Sender);
  void R2Click(vcl::TObject* Sender);
  void R3Click(vcl::TObject* Sender);
  void R4Click(vcl::TObject* Sender);
  void R5Click(vcl::TObject* Sender);
  void R6Click(vcl::TObject* Sender);
  void R7Click(vcl::TObject* Sender);
  void WAllClick(vcl::TObject* Sender);
  void RAllClick(vcl::TObject* Sender);
  void OnDestroy(vcl::TObject* Sender);

  net::Connection& connection() { return connection_; }

 private:
  void bindHandlers();
};

// The one main window, from its creation to the end of the program.
extern TForm1* Form1;
