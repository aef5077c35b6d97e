#include "app/entry.h"

#include "vcl/application.h"

namespace app {

int runEntry(const std::function<void()>& createMainWindow) {
  try {
    vcl::Application->Initialize();
    createMainWindow();
    vcl::Application->Run();
  } catch (const vcl::Exception& e) {
    vcl::Application->ShowException(e);
  } catch (...) {
    // Anything else is shown as an exception with no message.
    try {
      throw vcl::Exception("");
    } catch (const vcl::Exception& e) {
      vcl::Application->ShowException(e);
    }
  }
  return 0;
}

}  // namespace app
