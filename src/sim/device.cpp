#include "sim/device.h"

namespace sim {

namespace {

constexpr std::size_t OFFSET_CHANNEL = dio::OFFSET_DATA;
constexpr std::size_t OFFSET_VALUE = dio::OFFSET_DATA + 1;

bool isChannel(std::uint8_t value) {
  return value < dio::CHANNEL_COUNT;
}
bool isBinary(std::uint8_t value) {
  return value <= 1;
}

}  // namespace

std::optional<Bytes> DeviceState::answer(std::span<const std::uint8_t> request,
                                         const ReplyFaults& faults) {
  if (faults.silent) return std::nullopt;
  const std::uint8_t command = request.empty() ? 0 : request[dio::OFFSET_COMMAND];
  if (!wellFormed(request)) {
    Bytes refusal{command, dio::STATUS_FAIL, 0};
    if (faults.badDataLength) ++refusal[dio::OFFSET_DATA_LENGTH];
    return refusal;
  }
  if (faults.failCommand == command) return reply(request, dio::STATUS_FAIL, faults);
  carryOut(request);
  return reply(request, dio::STATUS_OK, faults);
}

bool DeviceState::wellFormed(std::span<const std::uint8_t> request) const {
  if (request.size() < dio::HEADER_SIZE) return false;
  const std::uint8_t command = request[dio::OFFSET_COMMAND];
  const std::uint8_t dataLength = request[dio::OFFSET_DATA_LENGTH];
  if (request.size() != dio::requestWireSize(command, dataLength)) return false;
  switch (command) {
    case dio::DIO_CMD_WRITE_MODE:
    case dio::DIO_CMD_WRITE_STATUS:
      return dataLength == dio::WRITE_DATA_LENGTH && isChannel(request[OFFSET_CHANNEL]) &&
             isBinary(request[OFFSET_VALUE]);
    case dio::DIO_CMD_READ_SINGLE:
      return dataLength == dio::READ_DATA_LENGTH && isChannel(request[OFFSET_CHANNEL]);
    case dio::DIO_CMD_READ_BYTE:
      // Its one data byte is always 0 from the tester and means nothing: any value will do.
      return dataLength == dio::READ_DATA_LENGTH;
    default:
      return false;
  }
}

void DeviceState::carryOut(std::span<const std::uint8_t> request) {
  const std::size_t channel = request[OFFSET_CHANNEL];
  switch (request[dio::OFFSET_COMMAND]) {
    case dio::DIO_CMD_WRITE_MODE:
      modes_[channel] = request[OFFSET_VALUE];
      break;
    case dio::DIO_CMD_WRITE_STATUS:
      levels_[channel] = request[OFFSET_VALUE];
      break;
    default:
      break;  // the reads change nothing
  }
}

Bytes DeviceState::reply(std::span<const std::uint8_t> request, std::uint8_t status,
                         const ReplyFaults& faults) const {
  const std::uint8_t command = request[dio::OFFSET_COMMAND];
  const auto modeByte = [&](std::size_t channel) {
    return faults.badMode ? BAD_VALUE : modes_[channel];
  };
  const auto levelByte = [&](std::size_t channel) {
    return faults.badLevel ? BAD_VALUE : levels_[channel];
  };
  Bytes out;
  switch (command) {
    case dio::DIO_CMD_READ_SINGLE: {
      const std::uint8_t channel = request[OFFSET_CHANNEL];
      out = {
          command,           status, dio::READ_SINGLE_REPLY_DATA_LENGTH, channel, modeByte(channel),
          levelByte(channel)};
      break;
    }
    case dio::DIO_CMD_READ_BYTE:
      out.assign(dio::READ_BYTE_REPLY_SIZE, 0);
      out[dio::OFFSET_COMMAND] = command;
      out[dio::OFFSET_STATUS] = status;
      out[dio::OFFSET_DATA_LENGTH] = dio::READ_BYTE_REPLY_DATA_LENGTH;
      for (int channel = 0; channel < dio::CHANNEL_COUNT; ++channel) {
        const auto index = static_cast<std::size_t>(channel);
        out[dio::readByteModeOffset(channel)] = modeByte(index);
        out[dio::readByteLevelOffset(channel)] = levelByte(index);
      }
      break;
    default:  // the writes: header only
      out = {command, status, 0};
      break;
  }
  if (faults.badDataLength) ++out[dio::OFFSET_DATA_LENGTH];
  return out;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (const std::uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 0x0F];
  }
  return text;
}

}  // namespace sim
