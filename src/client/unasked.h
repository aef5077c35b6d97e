#pragma once
// Bytes that stand in a socket before a request answer nothing asked: both engines throw them
// away before they send, up to UNASKED_LIMIT, so that a device that floods ends the exchange
// instead of holding the client past its deadline.

#include "client/trace.h"
#include "platform/sockets.h"

namespace client {

enum class Unasked {
  None,       // the socket has nothing more: the request may go out
  Flooded,    // more than UNASKED_LIMIT bytes came
  PeerEnded,  // the device has ended the connection (traced): open a new one
};

// Reads the socket until it has nothing more, tracing what it throws away.
Unasked throwAwayUnasked(platform::SocketHandle socket, const Tracer& trace);

}  // namespace client
