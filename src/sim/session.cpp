#include "sim/session.h"

#include <algorithm>

namespace sim {

bool RequestFramer::junk() const {
  return size_ >= dio::HEADER_SIZE && bytes_[dio::OFFSET_DATA_LENGTH] > MAX_FRAMED_DATA_LENGTH;
}

std::size_t RequestFramer::missing() const {
  if (size_ < dio::HEADER_SIZE) return dio::HEADER_SIZE - size_;
  if (junk()) return 0;
  const std::size_t wireSize =
      dio::requestWireSize(bytes_[dio::OFFSET_COMMAND], bytes_[dio::OFFSET_DATA_LENGTH]);
  return wireSize - size_;
}

std::size_t RequestFramer::take(std::span<const std::uint8_t> bytes) {
  // Header first, so that the length of the rest is known before any of it is taken.
  std::size_t taken = 0;
  while (taken < bytes.size() && missing() > 0) {
    const std::size_t count = std::min(missing(), bytes.size() - taken);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(taken), count,
                bytes_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += count;
    taken += count;
  }
  return taken;
}

std::optional<Exchange> ClientSession::receive(std::span<const std::uint8_t>& bytes) {
  if (closed()) return std::nullopt;
  bytes = bytes.subspan(framer_.take(bytes));
  if (!framer_.complete()) return std::nullopt;
  const auto request = framer_.gathered();
  Exchange exchange{Bytes(request.begin(), request.end()), device_.answer(request, faults_)};
  framer_.next();
  if (exchange.reply) ++replies_;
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
