#pragma once
// Taking one waiting client off a listening socket, as the simulator's devices do by themselves:
// without blocking, and with the new socket kept from any program the host process starts, so
// that a child never inherits a client's connection.

#include <string>

#include "platform/sockets.h"

namespace platform {

struct Accepted {
  enum class Outcome {
    Taken,           // `socket` is the client's, non-blocking
    NoneWaiting,     // no client waits now
    OutOfResources,  // descriptors or memory ran out: waiting for one to come free may help
    ListenerGone,    // the listening socket is closed
    ClientGone,      // that client failed (it left, its network went down): the next may be taken
  };
  Outcome outcome = Outcome::NoneWaiting;
  SocketHandle socket = NO_SOCKET;
  sockaddr_storage peer{};
  int error = 0;  // the system's error number when not Taken
};

Accepted acceptClient(SocketHandle listener);

// Set on a listening socket before it is bound: 0, or the system's error number. On Linux a
// port whose last connections are in TIME_WAIT can be listened on again at once (SO_REUSEADDR);
// on Windows, where SO_REUSEADDR would let another program listen on the same port beside it,
// no one else may (SO_EXCLUSIVEADDRUSE), and TIME_WAIT does not stand in the way.
int prepareListener(SocketHandle listener);

// The system's words for an error number that acceptClient gave: "Too many open files".
std::string acceptErrorText(int error);

}  // namespace platform
