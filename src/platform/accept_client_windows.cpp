#include <windows.h>

#include "platform/accept_client.h"
#include "platform/socket_ops.h"

namespace platform {

Accepted acceptClient(SocketHandle listener) {
  Accepted accepted;
  int length = sizeof accepted.peer;
  accepted.socket = ::accept(listener, reinterpret_cast<sockaddr*>(&accepted.peer), &length);
  if (accepted.socket != INVALID_SOCKET) {
    // Kept from child processes and non-blocking, as accept4 makes it on Linux.
    (void)::SetHandleInformation(reinterpret_cast<HANDLE>(accepted.socket), HANDLE_FLAG_INHERIT, 0);
    u_long on = 1;
    if (::ioctlsocket(accepted.socket, FIONBIO, &on) == 0) {
      accepted.outcome = Accepted::Outcome::Taken;
      return accepted;
    }
    accepted.error = ::WSAGetLastError();
    ::closesocket(accepted.socket);
    accepted.socket = NO_SOCKET;
    accepted.outcome = Accepted::Outcome::ClientGone;
    return accepted;
  }
  const int error = ::WSAGetLastError();
  accepted.error = error;
  if (error == WSAEWOULDBLOCK)
    accepted.outcome = Accepted::Outcome::NoneWaiting;
  else if (error == WSAEMFILE || error == WSAENOBUFS)
    accepted.outcome = Accepted::Outcome::OutOfResources;
  else if (error == WSAENOTSOCK || error == WSAEINVAL || error == WSANOTINITIALISED)
    accepted.outcome = Accepted::Outcome::ListenerGone;
  else
    accepted.outcome = Accepted::Outcome::ClientGone;
  return accepted;
}

int prepareListener(SocketHandle listener) {
  const BOOL on = TRUE;
  return ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                      sizeof on) == 0
             ? 0
             : ::WSAGetLastError();
}

std::string acceptErrorText(int error) {
  return sockets::errorText(error);
}

}  // namespace platform
