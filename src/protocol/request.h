#pragma once
// Requests as a device takes them: framed off a byte stream by their headers, then parsed.
//
// Framing. A request is as long as its header says: the 3-byte header, then as many data bytes
// as its data length (offset 2) gives, then one trailing byte for the two write commands (they
// go out 6 bytes long with data length 2). This holds for every header, whatever its command
// code or data length: an unknown command code or a data length that does not fit the command
// still frames a request of that size, which parses as malformed. The one header that frames
// nothing is one whose data length is above MAX_FRAMED_DATA_LENGTH: no command carries that
// much, so the bytes are no request of any kind (junk). The status byte of a request is not
// examined.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/frame.h"

namespace protocol {

inline constexpr std::uint8_t MAX_FRAMED_DATA_LENGTH = 16;
inline constexpr std::size_t MAX_REQUEST_WIRE_SIZE =
    requestWireSize(DIO_CMD_WRITE_MODE, MAX_FRAMED_DATA_LENGTH);

// Gathers one request at a time, never reading past its end, in a buffer of fixed size.
class RequestFramer {
 public:
  // Bytes still needed to complete the request being gathered; 0 once complete or junk.
  std::size_t missing() const {
    if (size_ < HEADER_SIZE) return HEADER_SIZE - size_;
    if (junk()) return 0;
    return requestWireSize(bytes_[OFFSET_COMMAND], bytes_[OFFSET_DATA_LENGTH]) - size_;
  }
  // Takes at most missing() bytes from the front of `bytes`; returns how many it took.
  std::size_t take(std::span<const std::uint8_t> bytes);
  bool complete() const { return !junk() && size_ >= HEADER_SIZE && missing() == 0; }
  // A header whose data length no request carries: nothing more can be framed.
  bool junk() const {
    return size_ >= HEADER_SIZE && bytes_[OFFSET_DATA_LENGTH] > MAX_FRAMED_DATA_LENGTH;
  }
  std::span<const std::uint8_t> gathered() const { return {bytes_.data(), size_}; }
  // Starts on the next request; only after a complete one.
  void next() { size_ = 0; }

  // Nothing gathered: the next request may be taken whole from where it lies (wholeAtFront).
  bool empty() const { return size_ == 0; }
  // The size of the whole request at the front of `bytes`, framed as take() frames it; 0 when
  // it is not all there yet or is junk, which take() is then left to gather or detect.
  static std::size_t wholeAtFront(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < HEADER_SIZE || bytes[OFFSET_DATA_LENGTH] > MAX_FRAMED_DATA_LENGTH) return 0;
    const std::size_t size = requestWireSize(bytes[OFFSET_COMMAND], bytes[OFFSET_DATA_LENGTH]);
    return bytes.size() >= size ? size : 0;
  }

 private:
  std::array<std::uint8_t, MAX_REQUEST_WIRE_SIZE> bytes_{};
  std::size_t size_ = 0;
};

// What one framed request asks for.
struct ParsedRequest {
  enum class Kind { WriteMode, WriteStatus, ReadSingle, ReadByte, Malformed };
  Kind kind = Kind::Malformed;
  std::uint8_t command = 0;  // as it came, also when malformed (its refusal names it)
  std::uint8_t channel = 0;  // writes and read single: 0-7
  std::uint8_t value = 0;    // writes: the mode or level, 0 or 1

  bool operator==(const ParsedRequest&) const = default;
};

// Parses one whole request as framed on the wire. Malformed: shorter or longer than its header
// frames, an unknown command, a data length that does not fit the command, a channel above 7,
// or a mode or level other than 0 and 1. The data byte of read byte DIO means nothing and is
// not examined.
ParsedRequest parseRequest(std::span<const std::uint8_t> request);

}  // namespace protocol
