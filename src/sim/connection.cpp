#include "sim/connection.h"

#include <utility>

#include "platform/socket_ops.h"
#include "protocol/hex.h"
#include "sim/asio_io.h"

namespace sim {

namespace {

// How long a closing connection waits for the peer to close its side.
constexpr std::chrono::milliseconds LINGER{2000};
// Reads a connection makes in one turn beyond the one the loop handed it.
constexpr int MAX_READS_A_TURN = 4;

// A receive or send that the socket can take no part in now, to be tried again later.
bool notNow(int error) {
  return platform::sockets::wouldBlock(error) || platform::sockets::interruptedCall(error);
}

bool isWrite(std::span<const std::uint8_t> request) {
  const std::uint8_t command = request[protocol::OFFSET_COMMAND];
  return command == protocol::DIO_CMD_WRITE_MODE || command == protocol::DIO_CMD_WRITE_STATUS;
}

}  // namespace

template <typename Body>
class ClientConnection::Held {
 public:
  Held(ClientConnection& connection, Body body) : connection_(&connection), body_(std::move(body)) {
    connection.operationStarted();
  }
  Held(Held&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)), body_(std::move(other.body_)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Held& operator=(Held&&) = delete;
  // Destroyed without having run: the loop is being destroyed, or starting the operation failed.
  ~Held() {
    if (connection_) connection_->operationEnded();
  }

  template <typename... Results>
  void operator()(const Results&... results) {
    // Still counted while it runs: whatever it starts or closes, the connection stays; and let
    // go after it, also when it throws.
    struct Ends {
      ClientConnection* connection;
      ~Ends() { connection->operationEnded(); }
    } ends{std::exchange(connection_, nullptr)};
    body_(*ends.connection, results...);
  }

 private:
  ClientConnection* connection_;
  Body body_;
};

template <typename Body>
ClientConnection::Held<Body> ClientConnection::held(Body body) {
  return Held<Body>(*this, std::move(body));
}

inline void ClientConnection::operationStarted() {
  if (pendingOperations_++ == 0) keepAlive_ = shared_from_this();
}

inline void ClientConnection::operationEnded() {
  if (--pendingOperations_ != 0) return;
  const auto last = std::move(keepAlive_);
}

void UnsentBytes::makeRoom(std::size_t more) {
  std::copy(store_.begin() + static_cast<std::ptrdiff_t>(begin_),
            store_.begin() + static_cast<std::ptrdiff_t>(end_), store_.begin());
  end_ -= begin_;
  begin_ = 0;
  // Doubled, so that a long burst costs few moves.
  constexpr std::size_t FIRST_STORE = 64;
  if (store_.size() - end_ < more)
    store_.resize(std::max({FIRST_STORE, store_.size() * 2, end_ + more}));
}

ClientConnection::ClientConnection(ClientHost& host, int device, std::uint64_t id, std::string name,
                                   Socket socket)
    : host_(host),
      device_(device),
      id_(id),
      name_(std::move(name)),
      rack_(host.rack()),
      console_(host.console()),
      faults_(rack_.faults(device)),
      idleTimeoutS_(host.config().idleTimeoutS),
      showsTraffic_(console_.showsTraffic()),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      session_(rack_.device(device), faults_.reply, faults_.closeAfterReplies) {}

void ClientConnection::start() {
  // Replies go out with a plain send that must not wait: one that the socket cannot take whole
  // now waits for room by itself.
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  settle();
}

void ClientConnection::onRead(const std::error_code& error, std::size_t got) {
  reading_ = false;
  if (state_ == State::Gone || error == asio::error::operation_aborted) return;
  if (state_ == State::Closing) {
    // Its last bytes come after the replies it was sent: nothing of them is answered.
    if (error) {
      close("closed");
    } else {
      watch();
    }
    return;
  }
  if (!error) {
    tookBytes(got);
  } else if (!inputEnded(error != asio::error::eof)) {
    return;
  }
  pump();
}

// Bytes read, to answer.
inline void ClientConnection::tookBytes(std::size_t got) {
  inputBegin_ = 0;
  inputEnd_ = got;
  // A read that filled the buffer may have left bytes behind: pump() reads them without a turn
  // of the event loop.
  inputDrained_ = got < input_.size();
  if (timerFor_ == TimerFor::Idle) stopTimer();  // watch() starts it afresh once nothing is owed
}

// A read that gave no bytes: the end of input, or a failure that closes it. Whether the
// connection is still there.
bool ClientConnection::inputEnded(bool failed) {
  if (failed) {
    console_.traffic([&] { return name_ + "disconnected"; });
    close("disconnected");
    return false;
  }
  inputEnded_ = true;
  inputDrained_ = true;
  state_ = State::Draining;
  return true;
}

// Reads what the socket holds now, without waiting; whether there was anything to act on.
inline bool ClientConnection::readNow() {
  int error = 0;
  const long got = platform::sockets::receiveSome(socket_.native_handle(), input_, false, error);
  if (got > 0) [[likely]] {
    tookBytes(static_cast<std::size_t>(got));
    return true;
  }
  if (got < 0 && notNow(error)) {
    inputDrained_ = true;
    return false;
  }
  return inputEnded(got < 0);
}

void ClientConnection::onWritable(const std::error_code& error) {
  writing_ = false;
  if (state_ == State::Gone || error == asio::error::operation_aborted) return;
  flush();
  pump();
}

void ClientConnection::onTimer(TimerFor what) {
  switch (what) {
    case TimerFor::Reply:
      if (state_ != State::Open && state_ != State::Draining) return;
      if (pace_ == Pace::Delaying) {
        sendFrontReply();
      } else if (pace_ == Pace::BetweenPieces) {
        const auto reply = owed_.front().wire();
        queue(reply.subspan(reply.size() / 2));
        flush();  // apart from the next reply's first piece
        finishFrontReply();
      }
      pump();
      return;
    case TimerFor::Idle:
      if (state_ != State::Open) return;
      console_.notice(name_ + "idle for " + std::to_string(host_.config().idleTimeoutS) +
                      " s: closed");
      close("idle");
      return;
    case TimerFor::Linger:
      if (state_ == State::Closing) close("closed");
      return;
    case TimerFor::Nothing:
      return;
  }
}

void ClientConnection::pump() {
  // Reads without a turn of the event loop, at most: a client that keeps its socket full must
  // not hold the loop away from the others.
  int readsNow = MAX_READS_A_TURN;
  for (;;) {
    if (state_ != State::Open && state_ != State::Draining) return;
    if (pace_ == Pace::Idle && !owed_.empty()) {
      if (faults_.delayMs > 0) {
        pace_ = Pace::Delaying;
        startTimer(TimerFor::Reply, std::chrono::milliseconds(faults_.delayMs));
      } else {
        sendFrontReply();
        continue;
      }
    }
    // The fault may have been changed while the client is connected.
    session_.setReplyBudget(faults_.closeAfterReplies);
    if (inputBegin_ != inputEnd_ && takeRequest()) continue;
    // Replies gathered up to the limit: out with them, and on if the socket took them all.
    if (unsent_.size() >= MAX_UNSENT_BYTES && !writing_) {
      flush();
      if (unsent_.size() < MAX_UNSENT_BYTES) continue;
    }
    // Every request read has been taken and the last read may have left bytes behind.
    if (state_ == State::Open && inputBegin_ == inputEnd_ && !inputDrained_ && !reading_ &&
        !session_.closed() && !holdingBack() && readsNow-- > 0) {
      if (readNow()) continue;
      if (state_ == State::Gone) return;
    }
    break;
  }
  // What this turn answered leaves in one send.
  flush();
  if (state_ == State::Gone) return;
  settle();
}

// Takes the next request from what has been read, if anything may be taken; whether it did.
inline bool ClientConnection::takeRequest() {
  if (session_.closed() || holdingBack()) return false;
  std::span<const std::uint8_t> bytes(input_.data() + inputBegin_, inputEnd_ - inputBegin_);
  const std::size_t before = bytes.size();
  const bool answered = session_.answerNext(bytes, answered_);
  inputBegin_ += before - bytes.size();
  if (session_.dropped()) {
    drop();
    return false;
  }
  if (!answered) return bytes.size() != before;  // part of a request, kept by the session
  if (shown()) [[unlikely]]
    showRequest(answered_.request);
  if (isWrite(answered_.request)) rack_.settle(device_);
  if (!answered_.replied) return true;
  // Nothing before it and no fault of timing: out at once, without being kept.
  if (owed_.empty() && pace_ == Pace::Idle && faults_.delayMs == 0 && !faults_.splitGapMs) {
    sendWhole(answered_.reply);
  } else {
    owed_.push(answered_.reply);
  }
  return true;
}

void ClientConnection::sendFrontReply() {
  const protocol::Reply& reply = owed_.front();
  if (faults_.splitGapMs) {
    if (shown()) showReply(reply.wire(), " (in two pieces)");
    pace_ = Pace::BetweenPieces;
    startTimer(TimerFor::Reply, std::chrono::milliseconds(*faults_.splitGapMs));
    queue(reply.wire().first(reply.size / 2));
    // The first piece leaves now, on its own.
    flush();
    return;
  }
  sendWhole(reply);
  finishFrontReply();
}

inline void ClientConnection::sendWhole(const protocol::Reply& reply) {
  if (shown()) [[unlikely]]
    showReply(reply.wire(), "");
  unsent_.append(reply);
}

void ClientConnection::finishFrontReply() {
  owed_.pop();
  pace_ = Pace::Idle;
  if (timerFor_ == TimerFor::Reply) timerFor_ = TimerFor::Nothing;
}

inline void ClientConnection::settle() {
  if (state_ == State::Open && session_.closed()) {
    // The reply budget is spent (junk has been dropped already): nothing more is read.
    console_.traffic(
        [&] { return name_ + "closing after " + std::to_string(session_.replies()) + " replies"; });
    state_ = State::Draining;
  }
  if (state_ == State::Draining && allSent() && (inputBegin_ == inputEnd_ || session_.closed())) {
    if (inputEnded_) {
      console_.traffic([&] { return name_ + "disconnected"; });
      close("disconnected");
      return;
    }
    state_ = State::Closing;
    inputBegin_ = inputEnd_ = 0;
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    startTimer(TimerFor::Linger, LINGER);
  }
  watch();
}

// What the event loop is asked for, by state.
inline void ClientConnection::watch() {
  const bool open = state_ == State::Open;
  const bool wantsInput =
      (open && inputBegin_ == inputEnd_ && !holdingBack()) || state_ == State::Closing;
  if (wantsInput && !reading_) {
    reading_ = true;
    // Asio's read tries the socket first and then waits without asking the system again; a wait
    // alone (async_wait) would cost a system call each time to arm it, and a client whose next
    // request is there already would wait for a turn of the loop.
    socket_.async_read_some(asio::buffer(input_),
                            held([](ClientConnection& self, const std::error_code& error,
                                    std::size_t got) { self.onRead(error, got); }));
  }
  const bool wantsOutput = !unsent_.empty() && (open || state_ == State::Draining);
  if (wantsOutput && !writing_) {
    writing_ = true;
    socket_.async_wait(
        asio::socket_base::wait_write,
        held([](ClientConnection& self, const std::error_code& error) { self.onWritable(error); }));
  }
  if (idleTimeoutS_ == 0) return;
  const bool waitingOnClient = open && owed_.empty() && pace_ == Pace::Idle && unsent_.empty();
  if (!waitingOnClient) {
    if (timerFor_ == TimerFor::Idle) stopTimer();
  } else if (timerFor_ != TimerFor::Idle) {
    startTimer(TimerFor::Idle, std::chrono::seconds(idleTimeoutS_));
  }
}

void ClientConnection::startTimer(TimerFor what, std::chrono::milliseconds after) {
  timerFor_ = what;
  const std::uint64_t generation = ++timerGeneration_;
  timer_.expires_after(after);
  timer_.async_wait(held([what, generation](ClientConnection& self, const std::error_code& error) {
    if (error || generation != self.timerGeneration_) return;
    self.timerFor_ = TimerFor::Nothing;
    self.onTimer(what);
  }));
}

void ClientConnection::stopTimer() {
  if (timerFor_ == TimerFor::Nothing) return;
  timerFor_ = TimerFor::Nothing;
  ++timerGeneration_;
  timer_.cancel();
}

// Gathered: a turn's replies leave together when the turn is over (pump()).
void ClientConnection::queue(std::span<const std::uint8_t> bytes) {
  unsent_.append(bytes);
}

inline void ClientConnection::flush() {
  if (state_ == State::Gone || unsent_.empty()) return;
  // One send: a socket that takes less than all has no room for more now, and watch() waits.
  int error = 0;
  const long sent =
      platform::sockets::sendSome(socket_.native_handle(), unsent_.bytes(), false, error);
  if (sent >= 0) {
    unsent_.consume(static_cast<std::size_t>(sent));
    return;
  }
  if (notNow(error)) return;
  console_.traffic([&] { return name_ + "disconnected"; });
  close("disconnected");
}

void ClientConnection::drop() {
  const auto header = session_.junkHeader();
  console_.notice(name_ + "dropped: its bytes can never be a request (header " +
                  protocol::hexBytes(header) + " declares " +
                  std::to_string(header[protocol::OFFSET_DATA_LENGTH]) + " data bytes, at most " +
                  std::to_string(protocol::MAX_FRAMED_DATA_LENGTH) + " frame a request)");
  close("dropped");
}

void ClientConnection::close(std::string_view why) {
  if (state_ == State::Gone) return;
  // The server lets go of it below; it lives until this call is over.
  const auto self = shared_from_this();
  state_ = State::Gone;
  stopTimer();
  std::error_code ignored;
  socket_.close(ignored);
  if (rack_.watched()) {
    Event event;
    event.kind = EventKind::ClientOut;
    event.monotonicNs = monotonicNow();
    event.device = device_;
    event.client = id_;
    event.text = why;
    rack_.publish(event);
  }
  host_.clientClosed(device_, *this);
}

void ClientConnection::showRequest(std::span<const std::uint8_t> request) {
  console_.traffic([&] { return name_ + "request: " + protocol::hexBytes(request); });
  if (rack_.watched()) publish(EventKind::Request, request);
}

void ClientConnection::showReply(std::span<const std::uint8_t> reply, std::string_view how) {
  if (rack_.watched()) publish(EventKind::Reply, reply);
  console_.traffic(
      [&] { return name_ + "reply: " + protocol::hexBytes(reply) + std::string(how); });
}

void ClientConnection::publish(EventKind kind, std::span<const std::uint8_t> bytes) {
  Event event;
  event.kind = kind;
  event.monotonicNs = monotonicNow();
  event.device = device_;
  event.client = id_;
  event.bytes.assign(bytes.begin(), bytes.end());
  rack_.publish(event);
}

}  // namespace sim
