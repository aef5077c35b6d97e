#include "client/self_connect.h"

#include "platform/socket_ops.h"

namespace client {

int selfConnectError(platform::SocketHandle socket, const asio::ip::tcp::endpoint& peer) {
  asio::ip::tcp::endpoint local;
  if (platform::sockets::localEndpoint(socket, local) != 0 || local != peer) return 0;
  return platform::sockets::connectionRefused();
}

}  // namespace client
