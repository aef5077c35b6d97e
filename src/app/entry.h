#pragma once

#include <functional>

namespace app {

// The entry's steps after the application object exists: initialise it, create the main window
// and run the message loop. Whatever escapes is shown as an error box; the result is always 0.
int runEntry(const std::function<void()>& createMainWindow);

}  // namespace app
