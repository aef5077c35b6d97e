#include "protocol/request.h"

#include <algorithm>

namespace protocol {

namespace {

bool isChannel(std::uint8_t value) {
  return value < CHANNEL_COUNT;
}

}  // namespace

std::size_t RequestFramer::take(std::span<const std::uint8_t> bytes) {
  // Header first, so that the length of the rest is known before any of it is taken.
  std::size_t taken = 0;
  const auto copy = [&](std::size_t wanted) {
    const std::size_t count = std::min(wanted, bytes.size() - taken);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(taken), count,
                bytes_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += count;
    taken += count;
  };
  if (size_ < HEADER_SIZE) {
    copy(HEADER_SIZE - size_);
    if (size_ < HEADER_SIZE) return taken;
  }
  copy(missing());
  return taken;
}

ParsedRequest parseRequest(std::span<const std::uint8_t> request) {
  ParsedRequest parsed;
  if (request.empty()) return parsed;
  parsed.command = request[OFFSET_COMMAND];
  if (request.size() < HEADER_SIZE) return parsed;
  const std::uint8_t dataLength = request[OFFSET_DATA_LENGTH];
  if (request.size() != requestWireSize(parsed.command, dataLength)) return parsed;

  using Kind = ParsedRequest::Kind;
  switch (parsed.command) {
    case DIO_CMD_WRITE_MODE:
    case DIO_CMD_WRITE_STATUS:
      if (dataLength != WRITE_DATA_LENGTH || !isChannel(request[OFFSET_REQUEST_CHANNEL]) ||
          !isBit(request[OFFSET_REQUEST_VALUE]))
        return parsed;
      parsed.channel = request[OFFSET_REQUEST_CHANNEL];
      parsed.value = request[OFFSET_REQUEST_VALUE];
      parsed.kind = parsed.command == DIO_CMD_WRITE_MODE ? Kind::WriteMode : Kind::WriteStatus;
      return parsed;
    case DIO_CMD_READ_SINGLE:
      if (dataLength != READ_DATA_LENGTH || !isChannel(request[OFFSET_REQUEST_CHANNEL]))
        return parsed;
      parsed.channel = request[OFFSET_REQUEST_CHANNEL];
      parsed.kind = Kind::ReadSingle;
      return parsed;
    case DIO_CMD_READ_BYTE:
      if (dataLength != READ_DATA_LENGTH) return parsed;
      parsed.kind = Kind::ReadByte;
      return parsed;
    default:
      return parsed;
  }
}

}  // namespace protocol
