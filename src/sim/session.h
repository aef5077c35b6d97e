#pragma once
// One client's side of the conversation: gathers its bytes into requests by their headers and
// has the device answer each, in order.
//
// Framing. A request is as long as its header says: the 3-byte header, then as many data bytes
// as its data length (offset 2) gives, then one trailing byte for the two write commands (they
// go out 6 bytes long with data length 2). This holds for every header, whatever its command
// code or data length: an unknown command code or a data length that does not fit the command
// still frames a request of that size, which is answered with status 0. The one header that
// frames nothing is one whose data length is above MAX_FRAMED_DATA_LENGTH: no command carries
// that much, so the bytes are no request of any kind and the client is dropped. The status byte
// of a request is not examined.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dio/frame.h"
#include "sim/device.h"

namespace sim {

inline constexpr std::uint8_t MAX_FRAMED_DATA_LENGTH = 16;
inline constexpr std::size_t MAX_REQUEST_WIRE_SIZE =
    dio::requestWireSize(dio::DIO_CMD_WRITE_MODE, MAX_FRAMED_DATA_LENGTH);

// Gathers one request at a time, never reading past its end, in a buffer of fixed size.
class RequestFramer {
 public:
  // Bytes still needed to complete the request being gathered; 0 once complete or junk.
  std::size_t missing() const;
  // Takes at most missing() bytes from the front of `bytes`; returns how many it took.
  std::size_t take(std::span<const std::uint8_t> bytes);
  bool complete() const { return !junk() && size_ >= dio::HEADER_SIZE && missing() == 0; }
  // A header whose data length no request carries: nothing more can be framed.
  bool junk() const;
  std::span<const std::uint8_t> gathered() const { return {bytes_.data(), size_}; }
  // Starts on the next request; only after a complete one.
  void next() { size_ = 0; }

 private:
  std::array<std::uint8_t, MAX_REQUEST_WIRE_SIZE> bytes_{};
  std::size_t size_ = 0;
};

struct Exchange {
  Bytes request;
  std::optional<Bytes> reply;  // none when the device is silent
};

class ClientSession {
 public:
  // closeAfterReplies: the client gets at most this many replies, then no more input is taken
  // (0: no limit).
  ClientSession(DeviceState& device, const ReplyFaults& faults, std::size_t closeAfterReplies = 0)
      : device_(device), faults_(faults), closeAfterReplies_(closeAfterReplies) {}

  // Takes bytes from the front of `bytes` up to the end of the next request at most; returns
  // its exchange once the request is complete.
  std::optional<Exchange> receive(std::span<const std::uint8_t>& bytes);
  // Every exchange that `bytes` completes, in order; stops taking bytes once closed().
  std::vector<Exchange> receiveAll(std::span<const std::uint8_t> bytes);

  // How many bytes to hand to receive() next so that none is taken beyond the current request;
  // 0 once closed.
  std::size_t wanted() const { return closed() ? 0 : framer_.missing(); }
  bool dropped() const { return framer_.junk(); }
  bool replyBudgetSpent() const {
    return closeAfterReplies_ != 0 && replies_ >= closeAfterReplies_;
  }
  bool closed() const { return dropped() || replyBudgetSpent(); }
  // The header that got the client dropped.
  std::span<const std::uint8_t> junkHeader() const { return framer_.gathered(); }
  std::size_t buffered() const { return framer_.gathered().size(); }

 private:
  DeviceState& device_;
  const ReplyFaults& faults_;
  std::size_t closeAfterReplies_;
  std::size_t replies_ = 0;
  RequestFramer framer_;
};

}  // namespace sim
