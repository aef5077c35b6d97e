#pragma once
// A connect to a port of this host on which nothing listens can meet itself: when the system
// picks that very port as the socket's own, TCP's simultaneous open connects the socket to itself
// and every request comes back as its own "reply". Both engines count such a connect as refused.

#include <asio/ip/tcp.hpp>

#include "platform/sockets.h"

namespace client {

// For a socket whose connect to `peer` is done or under way: a refused connect's error number
// when the socket's own address is `peer`, else 0 (also when the system cannot say: the
// exchange that follows meets whatever is wrong).
int selfConnectError(platform::SocketHandle socket, const asio::ip::tcp::endpoint& peer);

}  // namespace client
