#include "dio/await_response.h"

#include <utility>

#include "net/timing.h"

namespace dio {

bool AwaitResponse(net::SocketApi& api, net::SOCKET sock, DioFrame& frame, std::size_t leastBytes) {
  for (int attempt = 0; attempt < REPLY_TIMEOUT_POLLS; ++attempt) {
    const int received = api.recv(sock, frame.data(), static_cast<int>(RECEIVE_LIMIT), 0);
    // 0 (peer closed) and SOCKET_ERROR (no data yet, or any error) count as short.
    if (std::cmp_greater_equal(received, leastBytes)) return true;
    api.Sleep(net::POLL_INTERVAL_MS);
  }
  return false;
}

}  // namespace dio
