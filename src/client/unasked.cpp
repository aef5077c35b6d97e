#include "client/unasked.h"

#include <array>

#include "client/command_run.h"
#include "platform/socket_ops.h"
#include "protocol/hex.h"

namespace client {

namespace sockets = platform::sockets;

Unasked throwAwayUnasked(platform::SocketHandle socket, const Tracer& trace) {
  std::array<std::uint8_t, RECEIVE_CHUNK> buffer;
  std::size_t thrownAway = 0;
  for (;;) {
    int error = 0;
    const long got = sockets::receiveSome(socket, buffer, false, error);
    if (got > 0) {
      const auto bytes = std::span(buffer).first(static_cast<std::size_t>(got));
      trace.received(bytes);
      trace.event([&] {
        return "discarding " + std::to_string(got) +
               " bytes that came unasked: " + protocol::hexBytes(bytes);
      });
      thrownAway += bytes.size();
      if (thrownAway > UNASKED_LIMIT) return Unasked::Flooded;
      continue;
    }
    if (got < 0 && sockets::wouldBlock(error)) return Unasked::None;
    trace.event([&] {
      return "connection ended by the device: " +
             (got == 0 ? std::string("the device closed the connection")
                       : sockets::errorText(error));
    });
    return Unasked::PeerEnded;
  }
}

}  // namespace client
