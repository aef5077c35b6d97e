// libFuzzer target: the first bytes choose the faults and how the rest is cut into reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sim/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t faultBits = data[0];
  const std::size_t pieceLimit = data[1] % 32 + 1;
  sim::ReplyFaults faults;
  faults.silent = (faultBits & 1) != 0;
  faults.badDataLength = (faultBits & 2) != 0;
  faults.badMode = (faultBits & 4) != 0;
  faults.badLevel = (faultBits & 8) != 0;
  if ((faultBits & 16) != 0) faults.failCommand = static_cast<std::uint8_t>(faultBits >> 5);
  sim::DeviceState device;
  sim::ClientSession session(device, faults, (faultBits & 0x80) != 0 ? 3 : 0);

  std::span<const std::uint8_t> input(data + 2, size - 2);
  while (!input.empty() && !session.closed()) {
    const std::size_t piece = std::min(pieceLimit, input.size());
    for (const sim::Exchange& exchange : session.receiveAll(input.first(piece))) {
      if (exchange.request.size() > sim::MAX_REQUEST_WIRE_SIZE) std::abort();
      if (exchange.reply && exchange.reply->size() > dio::READ_BYTE_REPLY_SIZE) std::abort();
    }
    if (session.buffered() > sim::MAX_REQUEST_WIRE_SIZE) std::abort();
    input = input.subspan(piece);
  }
  for (int channel = 0; channel < dio::CHANNEL_COUNT; ++channel) {
    if (device.mode(channel) > 1 || device.level(channel) > 1) std::abort();
  }
  return 0;
}
