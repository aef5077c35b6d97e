#pragma once
// One client's side of the conversation: gathers its bytes into requests by their headers and
// has the device answer each, in order.
//
// Requests are framed and parsed by the protocol's RequestFramer and parseRequest; a client whose
// bytes can never frame a request (junk) is dropped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/request.h"
#include "sim/device.h"

namespace sim {

// One request as framed off the wire: at most as long as a header can frame.
struct FramedRequest {
  std::array<std::uint8_t, protocol::MAX_REQUEST_WIRE_SIZE> bytes{};
  std::size_t size = 0;

  std::span<const std::uint8_t> wire() const { return {bytes.data(), size}; }
};

// Held by value, not on the heap: a client's every request makes one.
struct Exchange {
  FramedRequest request;
  std::optional<protocol::Reply> reply;  // none when the device is silent
};

// A request answered in place: the request as a view of the bytes it was taken from, or of the
// session's own buffer, valid until the next call; the reply, when the device is not silent.
// Kept by its caller from one request to the next, so that a request costs no new one.
struct Answered {
  std::span<const std::uint8_t> request;
  bool replied = false;
  protocol::Reply reply;
};

class ClientSession {
 public:
  // closeAfterReplies: the client gets at most this many replies, then no more input is taken
  // (0: no limit). `faults` is read at each request, so a change to it counts from the next.
  ClientSession(DeviceState& device, const ReplyFaults& faults, std::size_t closeAfterReplies = 0)
      : device_(device), faults_(faults), closeAfterReplies_(closeAfterReplies) {}

  // A new reply budget, counted from the start of the connection (0: no limit); once spent, the
  // session is closed for good.
  void setReplyBudget(std::size_t closeAfterReplies) {
    if (!closed()) closeAfterReplies_ = closeAfterReplies;
  }
  std::size_t replies() const { return replies_; }

  // Takes bytes from the front of `bytes` up to the end of the next request at most; returns
  // its exchange once the request is complete.
  std::optional<Exchange> receive(std::span<const std::uint8_t>& bytes);
  // As receive(), without copying the request: whether one was completed and answered (`out`).
  bool answerNext(std::span<const std::uint8_t>& bytes, Answered& out);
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
  protocol::RequestFramer framer_;
};

// In the header: a connection answers every request through it.
inline bool ClientSession::answerNext(std::span<const std::uint8_t>& bytes, Answered& out) {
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
  out.replied = device_.answer(out.request, faults_, out.reply);
  if (out.replied) ++replies_;
  return true;
}

}  // namespace sim
