// corvane-dio-tester: the entry. Command-line arguments change nothing.

#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/entry.h"
#include "app/tform1.h"
#include "net/socket_api.h"
#include "vcl/application.h"
#include "vcl/display.h"

int main(int argc, char** argv) {
  // Qt takes options of its own from the arguments it is given (-style, -reverse,
  // -qwindowgeometry, -platform...), so it is given the program's name alone. The count and the
  // list outlive the application object, as Qt requires.
  char noName[] = "";
  int qtArgc = 1;
  char* qtArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : noName, nullptr};

  // Without a display Qt would abort; say what is missing instead.
  if (const auto problem = vcl::displayProblem()) {
    std::fprintf(stderr, "%s: cannot show the window: %s\n",
                 std::filesystem::path(qtArgv[0]).filename().c_str(), problem->c_str());
    return 1;
  }

  vcl::TApplication application(qtArgc, qtArgv);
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
