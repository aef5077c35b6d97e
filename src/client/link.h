#pragma once
// A Fleet's run and its links: each link drives one target's client::Connection at a time on
// the run's loop, a coroutine that reads as the exchange it is: connect, send, gather the reply
// under a deadline. Its one deadline, kept with the others' on the run's one timer (Deadlines),
// is that of whichever state the connection is in, and the only place that ends a wait for lack
// of time; stop() ends every wait through the same cancellation.
//
// The system calls per device are the least a client needs: no readiness wait before the
// first send (a connect still under way on loopback is through by the time the request goes
// out; if not, the send says so and the link waits until the socket is writable), no receive
// before a send on a new connection, and one query of the socket as its connect starts: its own
// address, for a connect that met itself counts as refused.

#include <array>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/command_run.h"
#include "client/connection.h"
#include "client/loop.h"
#include "client/user_calls.h"
#include "corvane/dio.h"
#include "platform/socket_ops.h"

namespace client {

class Link;

// Every link's deadline on one timer. A link arms its deadline for each wait of each exchange and
// disarms it when the wait ends in time, as nearly all do: a timer a link would cost each device
// its memory, and each disarm a cancelled wait for the loop to complete. Here an arming is an
// entry in a queue by time, a disarm marks it stale, and the one timer waits for the earliest.
class Deadlines {
 public:
  explicit Deadlines(asio::io_context& context) : timer_(context.get_executor()) {}

  // `arming` is the link's count of armings, which tells a stale entry; `newly` when the link
  // was not armed before.
  void arm(Link& link, unsigned arming, Clock::time_point end, bool newly);
  void disarmed();
  // stop(): every wait ends anyway, and none is timed from now on.
  void stop();

 private:
  struct Entry {
    Clock::time_point end;
    Link* link;
    unsigned arming;
    bool operator>(const Entry& other) const { return end > other.end; }
  };
  void wake();
  void stopWaiting();
  void expireDue();
  void dropStale();

  std::vector<Entry> queue_;  // a heap, earliest first
  Timer timer_;
  std::optional<Clock::time_point> waitingUntil_;  // the timer's wait under way, if any
  unsigned waits_ = 0;                             // tells the wait under way from a cancelled one
  std::size_t armed_ = 0;                          // links armed now
  bool stopped_ = false;
};

// What one run() or watch() shares: the loop, the options, and what runs short.
struct Run {
  Run(asio::io_context& loop, const corvane::dio::Options& runOptions)
      : context(loop), options(runOptions) {}

  asio::io_context& context;
  const corvane::dio::Options& options;
  // Why every command is refused, when an option is out of its range.
  std::optional<std::string> refusal;
  bool stopped = false;
  // A callback that throws stops the run, as stop() does, and its exception ends run() or watch().
  UserCalls calls{[this] { asio::post(context, [this] { stopAll(); }); }};
  int openSockets = 0;
  WaitQueue descriptorFreed{context};
  WaitQueue slotFreed{context};
  Deadlines deadlines{context};
  int freeSlots = 0;
  // Read once a run: a rack's devices on ports the system never gives a connect (as a
  // simulator's usually are) are spared the look at each socket's own address.
  const std::optional<std::pair<std::uint16_t, std::uint16_t>> connectPorts =
      platform::sockets::connectPorts();
  bool mayMeetItself(std::uint16_t port) const {
    return !connectPorts || (port >= connectPorts->first && port <= connectPorts->second);
  }
  // Where each request is sent from. The system copies each request from, and each reply into,
  // the program's memory, and a page it has not touched lately costs it far more than the copy
  // (on a rack, every device's page): one place for every request, and the links' pieces side
  // by side, 128 to a block, kept until the links are gone.
  std::array<std::uint8_t, protocol::WRITE_REQUEST_SIZE> sending;
  using Piece = std::array<std::uint8_t, 32>;
  static constexpr std::size_t PIECES_A_BLOCK = 128;
  using PieceBlock = std::array<Piece, PIECES_A_BLOCK>;
  std::vector<std::unique_ptr<PieceBlock>> pieces;
  // What the run's coroutines use, made for it and gone before its loop: no I/O object may
  // outlive the loop it belongs to.
  std::deque<std::unique_ptr<Link>> ownLinks;
  std::deque<Timer> ownTimers;
  std::vector<Link*> links;
  std::vector<Timer*> pauses;  // watch intervals and the interrupt check
  // What every link receives into: a receive and the use of its bytes never wait in between,
  // so one buffer serves the run rather than one a device.
  std::array<std::uint8_t, RECEIVE_CHUNK> received;
  int busy = 0;  // coroutines serving targets
  bool finished = false;

  void stopAll();
  Link& newLink(const Endpoint& first);
  // A coroutine that served targets has ended; with the last, the interrupt check ends too.
  void served() {
    if (--busy > 0) return;
    finished = true;
    for (Timer* pause : pauses) pause->cancel();
  }

  // The parallel bound: held for one command on one target.
  awaitable<void> acquireSlot() {
    while (freeSlots == 0 && !stopped) co_await slotFreed.wait();
    --freeSlots;
  }
  void releaseSlot() {
    ++freeSlots;
    slotFreed.wakeOne();
  }
};

class Link {
 public:
  Link(Run& run, const Endpoint& first, Run::Piece& piece)
      : run_(run),
        socket_(run.context.get_executor()),
        piece_(piece),
        connection_(first, run.options, run.calls) {}

  void reset(const Endpoint& endpoint) {
    close();
    connection_.reset(endpoint);
  }
  // The socket of a connection kept open between exchanges, for a look at many at once.
  std::optional<platform::SocketHandle> keptSocket() {
    if (connection_.state() != LinkState::Open) return std::nullopt;
    return socket_.native_handle();
  }
  // Nothing stood in the kept socket at a look just taken: the next exchange need not look again.
  void foundQuiet() { quiet_ = true; }
  const Endpoint& endpoint() const { return connection_.endpoint(); }

  // Ends the connection, if any.
  void close() {
    quiet_ = false;
    connection_.close();
    dropSocket();
  }
  // stop(): every wait of this link ends at once.
  void abort() {
    asio::error_code ignored;
    socket_.cancel(ignored);
    if (resolver_) resolver_->cancel();
  }

 private:
  friend class Deadlines;
  friend awaitable<void> perform(Link& link, const corvane::dio::Request& request, const Run& run,
                                 corvane::dio::Result& result);
  // The steps of an exchange; each that ends it says how in end_.
  std::optional<ExchangeEnd> beforeSending();
  bool connectNow();
  bool connectNextNow();
  bool tryAddress(const asio::ip::tcp::endpoint& address);
  awaitable<void> connectSlowly();
  bool sendNow(const Exchange& exchange);
  awaitable<void> send(const Exchange& exchange);
  void startGathering(const Exchange& exchange);
  bool mayReceive() const { return !expired_ && !run_.stopped; }
  auto receive(asio::error_code& error) {
    return socket_.async_receive(asio::buffer(piece_), asio::redirect_error(AWAIT, error));
  }
  void gathered(std::size_t got, const asio::error_code& error);
  std::optional<ExchangeEnd> throwAwayUnasked();
  void connectFailed(int error) {
    connection_.connectFailed(error);
    dropSocket();
  }
  // No connection: a connect still under way is given up.
  ExchangeEnd notConnected(bool timedOut) {
    dropSocket();
    return connection_.notConnected(timedOut);
  }

  // The deadline: armed for each wait, and the one place where time runs out. A connect's is
  // armed only when it has to wait (a name, a handshake still under way when the request goes
  // out): on loopback and near devices it never does, and a fleet saves an arming per device.
  void armUntil(Clock::time_point end);
  // The deadline of `arming` has come (Deadlines): the wait under way ends, if it is still that.
  void expire(unsigned arming);
  bool armedAs(unsigned arming) const { return armed_ && armings_ == arming; }
  void disarm() {
    if (!armed_) return;
    armed_ = false;
    ++armings_;
    run_.deadlines.disarmed();
  }
  // A wait until the socket is ready, to co_await where it is needed rather than in a coroutine
  // of its own (a frame more for each device that waits); then cameInTime() says whether the
  // deadline or stop() came first.
  auto ready(asio::socket_base::wait_type what) {
    return socket_.async_wait(what, asio::redirect_error(AWAIT, waitError_));
  }
  bool cameInTime() const { return !waitError_ && !expired_ && !run_.stopped; }
  // How a wait that the deadline or stop() ended ends the exchange.
  static ExchangeEnd interrupted() { return {ExchangeEnd::How::Interrupted, {}, {}}; }
  void dropSocket() {
    if (!socket_.is_open()) return;
    asio::error_code ignored;
    socket_.close(ignored);
    --run_.openSockets;
    run_.descriptorFreed.wakeOne();
  }

  Run& run_;
  Socket socket_;
  unsigned armings_ = 0;
  bool armed_ = false;
  bool expired_ = false;
  bool quiet_ = false;
  // How the exchange under way ended, once it has: written by its steps rather than handed back
  // through each coroutine, whose frames would each hold a copy.
  std::optional<ExchangeEnd> end_;
  std::size_t sent_ = 0;                               // of the request under way
  std::optional<asio::ip::tcp::endpoint> waitingFor_;  // for a descriptor to come free
  // What a receive that Asio makes takes: a whole reply, a link's own since the receive may be
  // made before this link's coroutine runs again. The run keeps it, beside the other links'.
  Run::Piece& piece_;
  asio::error_code waitError_;
  std::unique_ptr<Resolver> resolver_;  // names only
  Connection connection_;
};

// One command on one link, from its first exchange to its result, written into `result` (where
// the caller keeps it: a rack's coroutines then hold no copy of it each).
awaitable<void> perform(Link& link, const corvane::dio::Request& request, const Run& run,
                        corvane::dio::Result& result);

// Checks the caller's interrupted() every interruptEvery until the run ends.
awaitable<void> watchForInterrupt(Run& run);

// How a run's coroutine ends: what escapes it ends the run and reaches the caller, as a
// callback's exception does, rather than being dropped.
inline auto endOf(Run& run) {
  return [&run](const std::exception_ptr& escaped) {
    if (escaped) run.calls.fail(escaped);
  };
}

}  // namespace client
