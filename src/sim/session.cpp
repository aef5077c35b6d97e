#include "sim/session.h"

#include <algorithm>

namespace sim {

std::optional<Exchange> ClientSession::receive(std::span<const std::uint8_t>& bytes) {
  Answered answered;
  if (!answerNext(bytes, answered)) return std::nullopt;
  Exchange exchange;
  std::copy(answered.request.begin(), answered.request.end(), exchange.request.bytes.begin());
  exchange.request.size = answered.request.size();
  if (answered.replied) exchange.reply = answered.reply;
  return exchange;
}

std::vector<Exchange> ClientSession::receiveAll(std::span<const std::uint8_t> bytes) {
  std::vector<Exchange> exchanges;
  while (!bytes.empty() && !closed()) {
    if (auto exchange = receive(bytes)) exchanges.push_back(std::move(*exchange));
  }
  return exchanges;
}

}  // namespace sim
