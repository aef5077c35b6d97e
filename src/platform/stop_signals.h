#pragma once
// SIGINT and SIGTERM as an event of the Qt event loop, for programs that end cleanly on Ctrl-C.

#include <QObject>
#include <functional>

namespace platform {

// From now on SIGINT and SIGTERM call onStop on the event loop of `context`'s thread, instead of
// ending the process. The handler itself only writes a byte to a pipe that the loop watches.
// False, with errno set, when the pipe or the handlers cannot be set up.
bool installStopSignals(QObject* context, std::function<void()> onStop);

}  // namespace platform
