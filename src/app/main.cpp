// corvane-dio-tester: the entry. Command-line arguments change nothing.

#include <memory>

#include "app/entry.h"
#include "app/tform1.h"
#include "net/socket_api.h"
#include "vcl/application.h"

int main(int argc, char** argv) {
  vcl::TApplication application(argc, argv);
  net::PosixSocketApi sockets;
  std::unique_ptr<TForm1> form;
  const int result = app::runEntry([&] {
    form = std::make_unique<TForm1>(vcl::Application, sockets);
    Form1 = form.get();
    form->show();
  });
  form.reset();
  Form1 = nullptr;
  return result;
}
