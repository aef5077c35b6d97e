#include "sim/session.h"

#include <algorithm>

namespace sim {

std::optional<Exchange> ClientSession::receive(std::span<const std::uint8_t>& bytes) {
  Answered answered;
  if (!answerNext(bytes, answered)) return std::nullopt;
  Exchange exchange;
  std::copy(answered.request.begin(), answered.request.end(), exchange.request.bytes.begin());
  exchange.request.size = answered.request.size();
  exchange.reply = answered.reply;
  return exchange;
}

bool ClientSession::answerNext(std::span<const std::uint8_t>& bytes, Answered& out) {
  if (closed()) return false;
  // A request that came whole in one read is answered where it lies.
  if (const std::size_t whole =
          framer_.empty() ? protocol::RequestFramer::wholeAtFront(bytes) : 0) {
    out.request = bytes.first(whole);
    bytes = bytes.subspan(whole);
  } else {
    bytes = bytes.subspan(framer_.take(bytes));
    if (!framer_.complete()) return false;
    out.request = framer_.gathered();
    framer_.next();  // the bytes stay where they are until the next take
  }
  out.reply = device_.answer(out.request, faults_);
  if (out.reply) ++replies_;
  return true;
}

std::vector<Exchange> ClientSession::receiveAll(std::span<const std::uint8_t> bytes) {
  std::vector<Exchange> exchanges;
  while (!bytes.empty() && !closed()) {
    if (auto exchange = receive(bytes)) exchanges.push_back(std::move(*exchange));
  }
  return exchanges;
}

}  // namespace sim
