#pragma once
// One client of a simulated device: its bytes in, through its session, and the replies out with
// the timing faults its device has at the time.
//
// Its life is a few states, each event handled once per state:
//
//   Open      reading requests and answering them
//   Draining  no more input will be read (the peer has finished sending, or the reply budget is
//             spent): the requests already read are answered and every reply owed is sent
//   Closing   all sent; our sending side is shut down and the peer's last bytes are read and
//             dropped until it closes too, or for a short while at most, so that a close with
//             bytes unread cannot reset the connection before the peer has read its replies
//   Gone      closed; the server has let go of it
//
//   event            Open                  Draining             Closing          Gone
//   bytes in         answer, or drop junk  (not read)           dropped          -
//   end of input     -> Draining           (not read)           -> Gone          -
//   bytes written    send the rest         send the rest        -                -
//   reply timer      next piece or reply   next piece or reply  -                -
//   idle timer       -> Gone               -                    -                -
//   linger timer     -                     -                    -> Gone          -
//   error, drop      -> Gone               -> Gone              -> Gone          -
//
// A read is asked of the event loop only while one is wanted, and a write only while the socket
// has not taken a reply whole; so a client that answers promptly costs one wait, one receive and
// one send a request. Every whole request a read brings is answered in place, and their replies
// leave together in one send once the read's bytes are used up.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/asio_io.h"
#include "sim/config.h"
#include "sim/console.h"
#include "sim/events.h"
#include "sim/rack.h"
#include "sim/session.h"

namespace sim {

class ClientConnection;

// What a device's clients are given by whoever took them: the rack, where lines go, the
// configuration, and word back when one has gone.
class ClientHost {
 public:
  virtual Rack& rack() = 0;
  virtual const Console& console() const = 0;
  virtual const SimulatorConfig& config() const = 0;
  virtual void clientClosed(int device, ClientConnection& client) = 0;

 protected:
  ~ClientHost() = default;
};

// Bytes the socket has not taken yet, kept from one request to the next: a reply costs a copy
// into it, and the store grows only for a burst larger than any before.
class UnsentBytes {
 public:
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::span<const std::uint8_t> bytes() const { return {store_.data() + begin_, size()}; }
  void append(std::span<const std::uint8_t> bytes) {
    if (store_.size() - end_ < bytes.size()) makeRoom(bytes.size());
    std::copy(bytes.begin(), bytes.end(), store_.begin() + static_cast<std::ptrdiff_t>(end_));
    end_ += bytes.size();
  }
  // A whole reply: its fixed-size array is copied at once, a few moves (memcpy, which the
  // compiler writes out in place, where std::copy calls memmove), and only its bytes kept.
  void append(const protocol::Reply& reply) {
    if (store_.size() - end_ < reply.bytes.size()) makeRoom(reply.bytes.size());
    std::memcpy(store_.data() + end_, reply.bytes.data(), reply.bytes.size());
    end_ += reply.size;
  }
  // The first `count` bytes have gone.
  void consume(std::size_t count) {
    begin_ += count;
    if (begin_ == end_) begin_ = end_ = 0;
  }

 private:
  void makeRoom(std::size_t more);

  std::vector<std::uint8_t> store_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Replies owed, in order, at most `Capacity` of them, in place.
template <std::size_t Capacity>
class OwedReplies {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  const protocol::Reply& front() const { return replies_[first_]; }
  // Only while size() < Capacity.
  void push(const protocol::Reply& reply) {
    replies_[(first_ + count_) % Capacity] = reply;
    ++count_;
  }
  void pop() {
    first_ = (first_ + 1) % Capacity;
    --count_;
  }

 private:
  std::array<protocol::Reply, Capacity> replies_{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  // What one client may hold of the simulator's memory. Beyond these it is read no further: its
  // bytes wait in the kernel (TCP flow control) until it reads its replies.
  static constexpr std::size_t MAX_OWED_REPLIES = 16;
  static constexpr std::size_t MAX_UNSENT_BYTES = 4096;

  // `socket` is connected; `name` begins each of its lines ("client 3 ", "device 2 client 3 ").
  ClientConnection(ClientHost& host, int device, std::uint64_t id, std::string name, Socket socket);
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  void start();
  // Closes it now, whatever it is owed; `why` ends its line and its event.
  void close(std::string_view why);
  std::uint64_t id() const { return id_; }

 private:
  enum class State { Open, Draining, Closing, Gone };
  // Where the reply at the front of those owed stands.
  enum class Pace { Idle, Delaying, BetweenPieces };
  // What the one timer is set for; the states never need two at once.
  enum class TimerFor { Nothing, Reply, Idle, Linger };

  // Events. publish() only when the rack is watched.
  void onRead(const std::error_code& error, std::size_t got);
  void tookBytes(std::size_t got);
  bool inputEnded(bool failed);
  bool readNow();
  void onWritable(const std::error_code& error);
  void onTimer(TimerFor what);

  // Does all that can be done now: sends what is due, answers what has come; then settles the
  // state and what the event loop is asked for.
  void pump();
  bool takeRequest();
  void sendFrontReply();
  void sendWhole(const protocol::Reply& reply);
  void finishFrontReply();
  void settle();
  void watch();
  bool allSent() const { return owed_.empty() && pace_ == Pace::Idle && unsent_.empty(); }
  bool holdingBack() const {
    return owed_.size() >= MAX_OWED_REPLIES || unsent_.size() >= MAX_UNSENT_BYTES;
  }

  // The handler of an operation asked of the event loop, which holds the connection until it
  // has run or been destroyed with the loop.
  template <typename Body>
  class Held;
  template <typename Body>
  Held<Body> held(Body body);
  // While any operation is pending, the connection holds itself (keepAlive_): one reference for
  // all of them, taken when the first starts and let go when the last ends, so that an
  // operation costs a count and no shared_ptr copy. Ending the last may destroy it: the last
  // thing a caller does.
  void operationStarted();
  void operationEnded();

  void startTimer(TimerFor what, std::chrono::milliseconds after);
  void stopTimer();
  void queue(std::span<const std::uint8_t> bytes);
  void flush();
  void drop();
  void publish(EventKind kind, std::span<const std::uint8_t> bytes);
  // A request's or a reply's line and event, when someone is shown them: apart from the busy
  // path, which only asks whether anyone is.
  bool shown() const { return showsTraffic_ || rack_.watched(); }
  void showRequest(std::span<const std::uint8_t> request);
  void showReply(std::span<const std::uint8_t> reply, std::string_view how);

  ClientHost& host_;
  const int device_;
  const std::uint64_t id_;
  const std::string name_;
  Rack& rack_;
  const Console& console_;
  const Faults& faults_;
  const int idleTimeoutS_;
  const bool showsTraffic_;
  Socket socket_;
  Timer timer_;
  ClientSession session_;
  State state_ = State::Open;
  Pace pace_ = Pace::Idle;
  TimerFor timerFor_ = TimerFor::Nothing;
  std::uint64_t timerGeneration_ = 0;  // a timer that fired for an older setting does nothing
  std::size_t pendingOperations_ = 0;
  std::shared_ptr<ClientConnection> keepAlive_;  // while pendingOperations_ > 0
  bool inputEnded_ = false;                      // the peer has shut down its sending side
  bool reading_ = false;      // a read or a turn to read is asked of the event loop
  bool inputDrained_ = true;  // the last read took all the socket held
  bool writing_ = false;

  // Bytes read and not yet taken by the session: one read's worth at most.
  std::array<std::uint8_t, 4096> input_{};
  std::size_t inputBegin_ = 0;
  std::size_t inputEnd_ = 0;
  Answered answered_;                   // the request last taken and its reply
  OwedReplies<MAX_OWED_REPLIES> owed_;  // the front one is under way
  UnsentBytes unsent_;
};

}  // namespace sim
