#pragma once
// The bounded wait for a device reply on the non-blocking socket.

#include <cstddef>

#include "dio/frame.h"
#include "net/socket_api.h"

namespace dio {

// A wait gives up after this many receives, each short one followed by a pause.
inline constexpr int REPLY_TIMEOUT_POLLS = 100;

// Receives into the start of the frame until one receive alone returns at least leastBytes;
// a shorter receive is thrown away (the next one writes over it). True when the reply stands at
// the start of the frame, false after REPLY_TIMEOUT_POLLS receives and as many pauses.
// Nothing is drained first: bytes left from an earlier exchange are taken as this reply.
bool AwaitResponse(net::SocketApi& api, net::SOCKET sock, DioFrame& frame, std::size_t leastBytes);

}  // namespace dio
