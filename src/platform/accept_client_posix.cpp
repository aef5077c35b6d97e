#include <cerrno>
#include <cstring>

#include "platform/accept_client.h"

namespace platform {

Accepted acceptClient(SocketHandle listener) {
  Accepted accepted;
  socklen_t length = sizeof accepted.peer;
  accepted.socket = ::accept4(listener, reinterpret_cast<sockaddr*>(&accepted.peer), &length,
                              SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (accepted.socket >= 0) {
    accepted.outcome = Accepted::Outcome::Taken;
    return accepted;
  }
  const int error = errno;
  accepted.error = error;
  if (error == EAGAIN || error == EWOULDBLOCK)
    accepted.outcome = Accepted::Outcome::NoneWaiting;
  else if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
    accepted.outcome = Accepted::Outcome::OutOfResources;
  else if (error == EBADF || error == EINVAL || error == ENOTSOCK)
    accepted.outcome = Accepted::Outcome::ListenerGone;
  else
    accepted.outcome = Accepted::Outcome::ClientGone;
  return accepted;
}

int prepareListener(SocketHandle listener) {
  const int on = 1;
  return ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

std::string acceptErrorText(int error) {
  return std::strerror(error);
}

}  // namespace platform
