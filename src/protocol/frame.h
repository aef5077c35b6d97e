#pragma once
// The device protocol's frames: one layout for every program that speaks it.
//
// Every request and reply is a 3-byte header followed by data, one byte a field:
//
//   offset 0  command code   (one of DioCommand)
//   offset 1  status         requests: 0; replies: 1 success, anything else failure
//   offset 2  data length    number of data bytes that follow
//   offset 3  data           by command:
//
//   request                  data                       bytes on the wire
//   write single DIO mode    channel, mode              6 (one trailing byte beyond data)
//   write single DIO status  channel, level             6 (one trailing byte beyond data)
//   read single DIO          channel                    4
//   read byte DIO            0                          4
//
//   reply to                 least bytes  data length   data
//   either write             3            (any)         (any)
//   read single DIO          6            3             channel, mode, level
//   read byte DIO            20           17            one byte, then mode and level of
//                                                       channels 0..7 in pairs

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace protocol {

enum DioCommand : std::uint8_t {
  DIO_CMD_READ_SINGLE = 1,
  DIO_CMD_WRITE_MODE = 2,
  DIO_CMD_WRITE_STATUS = 3,
  DIO_CMD_READ_BYTE = 4,
};

inline constexpr int CHANNEL_COUNT = 8;

// A mode or level byte on the wire: 0 or 1, nothing else.
constexpr bool isBit(std::uint8_t value) {
  return value <= 1;
}

inline constexpr std::size_t OFFSET_COMMAND = 0;
inline constexpr std::size_t OFFSET_STATUS = 1;
inline constexpr std::size_t OFFSET_DATA_LENGTH = 2;
inline constexpr std::size_t OFFSET_DATA = 3;
inline constexpr std::size_t HEADER_SIZE = 3;

inline constexpr std::uint8_t STATUS_REQUEST = 0;
inline constexpr std::uint8_t STATUS_OK = 1;
inline constexpr std::uint8_t STATUS_FAIL = 0;

// Write requests: data length 2 but 6 bytes on the wire; the sixth byte carries no value.
inline constexpr std::uint8_t WRITE_DATA_LENGTH = 2;
inline constexpr std::size_t WRITE_TRAILING_BYTES = 1;
inline constexpr std::size_t WRITE_REQUEST_SIZE =
    HEADER_SIZE + WRITE_DATA_LENGTH + WRITE_TRAILING_BYTES;
inline constexpr std::uint8_t READ_DATA_LENGTH = 1;
inline constexpr std::size_t READ_REQUEST_SIZE = HEADER_SIZE + READ_DATA_LENGTH;
// A request's data: the channel, then for the writes the mode or level.
inline constexpr std::size_t OFFSET_REQUEST_CHANNEL = OFFSET_DATA;
inline constexpr std::size_t OFFSET_REQUEST_VALUE = OFFSET_DATA + 1;

inline constexpr std::size_t WRITE_REPLY_SIZE = 3;
inline constexpr std::size_t READ_SINGLE_REPLY_SIZE = 6;
inline constexpr std::uint8_t READ_SINGLE_REPLY_DATA_LENGTH = 3;
inline constexpr std::size_t READ_SINGLE_OFFSET_CHANNEL = 3;
inline constexpr std::size_t READ_SINGLE_OFFSET_MODE = 4;
inline constexpr std::size_t READ_SINGLE_OFFSET_LEVEL = 5;
inline constexpr std::size_t READ_BYTE_REPLY_SIZE = 20;
inline constexpr std::uint8_t READ_BYTE_REPLY_DATA_LENGTH = 17;
inline constexpr std::size_t READ_BYTE_OFFSET_PAIRS = 4;

// Offsets of channel n's mode and level in a read byte DIO reply.
constexpr std::size_t readByteModeOffset(int channel) {
  return READ_BYTE_OFFSET_PAIRS + 2 * static_cast<std::size_t>(channel);
}
constexpr std::size_t readByteLevelOffset(int channel) {
  return readByteModeOffset(channel) + 1;
}

// One channel's mode (0 input, 1 output) and level (0 low, 1 high), as frames carry them.
struct ChannelState {
  std::uint8_t mode = 0;
  std::uint8_t level = 0;
  bool operator==(const ChannelState&) const = default;
};

using ChannelStates = std::array<ChannelState, CHANNEL_COUNT>;

// How many bytes a request with this header occupies on the wire: header and data, plus the
// trailing byte that follows a write request's data.
constexpr std::size_t requestWireSize(std::uint8_t command, std::uint8_t dataLength) {
  const bool isWrite = command == DIO_CMD_WRITE_MODE || command == DIO_CMD_WRITE_STATUS;
  return HEADER_SIZE + dataLength + (isWrite ? WRITE_TRAILING_BYTES : 0);
}

// Writes a request's header and data at the start of `out` (at least WRITE_REQUEST_SIZE bytes)
// and returns how many bytes go on the wire. Bytes beyond the data are left as they are: the
// write requests' trailing byte included. `value` is written for the two writes only.
std::size_t putRequest(std::span<std::uint8_t, WRITE_REQUEST_SIZE> out, DioCommand command,
                       std::uint8_t channel, std::uint8_t value = 0);

// One request as it goes on the wire, for programs that send it from a buffer of its own.
// The write requests' trailing byte is 0.
struct Request {
  std::array<std::uint8_t, WRITE_REQUEST_SIZE> bytes{};
  std::size_t size = 0;

  // Only of a request that outlives the span: a temporary's would dangle.
  std::span<const std::uint8_t> wire() const& { return {bytes.data(), size}; }
  std::span<const std::uint8_t> wire() const&& = delete;
};

Request writeModeRequest(std::uint8_t channel, std::uint8_t mode);
Request writeStatusRequest(std::uint8_t channel, std::uint8_t level);
Request readSingleRequest(std::uint8_t channel);
Request readByteRequest();

// One exchange's buffer as the tester keeps it: requests are built at its start and every
// receive lands there too, so a write status request's trailing byte is whatever the mode reply
// left there.
inline constexpr std::size_t FRAME_BUFFER_SIZE = 260;
inline constexpr std::size_t RECEIVE_LIMIT = 259;

struct DioFrame {
  std::array<std::uint8_t, FRAME_BUFFER_SIZE> bytes{};

  std::uint8_t command() const { return bytes[OFFSET_COMMAND]; }
  std::uint8_t status() const { return bytes[OFFSET_STATUS]; }
  std::uint8_t dataLength() const { return bytes[OFFSET_DATA_LENGTH]; }
  std::uint8_t at(std::size_t offset) const { return bytes[offset]; }
  char* data() { return reinterpret_cast<char*>(bytes.data()); }
  const char* data() const { return reinterpret_cast<const char*>(bytes.data()); }

  // Each builder writes the header and data at the start and returns the bytes to send.
  std::size_t setWriteMode(std::uint8_t channel, std::uint8_t mode) {
    return putRequest(head(), DIO_CMD_WRITE_MODE, channel, mode);
  }
  std::size_t setWriteStatus(std::uint8_t channel, std::uint8_t level) {
    return putRequest(head(), DIO_CMD_WRITE_STATUS, channel, level);
  }
  std::size_t setReadSingle(std::uint8_t channel) {
    return putRequest(head(), DIO_CMD_READ_SINGLE, channel);
  }
  std::size_t setReadByte() { return putRequest(head(), DIO_CMD_READ_BYTE, 0); }

 private:
  std::span<std::uint8_t, WRITE_REQUEST_SIZE> head() {
    return std::span(bytes).first<WRITE_REQUEST_SIZE>();
  }
};

}  // namespace protocol
