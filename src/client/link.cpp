#include "client/link.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <functional>
#include <utility>

#include "client/self_connect.h"
#include "client/unasked.h"

namespace client {

using corvane::dio::Request;
using corvane::dio::Result;

namespace {

// The device's end of the connection, told by the category's address: comparing error codes
// calls on the category, which the sanitizer build's dynamic-type check cannot follow into
// Asio's hidden categories (and, out of descriptors, into anything).
bool endOfStream(const asio::error_code& error) {
  return &error.category() == &asio::error::get_misc_category() &&
         error.value() == asio::error::eof;
}

}  // namespace

Link& Run::newLink(const Endpoint& first) {
  const std::size_t place = links.size() % PIECES_A_BLOCK;
  if (place == 0) pieces.push_back(std::make_unique<PieceBlock>());
  Link& link =
      *ownLinks.emplace_back(std::make_unique<Link>(*this, first, (*pieces.back())[place]));
  links.push_back(&link);
  return link;
}

void Run::stopAll() {
  if (stopped) return;
  stopped = true;
  deadlines.stop();
  for (Link* link : links) link->abort();
  for (Timer* pause : pauses) pause->cancel();
  descriptorFreed.wakeAll();
  slotFreed.wakeAll();
}

void Deadlines::arm(Link& link, unsigned arming, Clock::time_point end, bool newly) {
  if (stopped_) return;
  if (newly) ++armed_;
  queue_.push_back({end, &link, arming});
  std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
  // Each disarm leaves its entry behind until its time: a watch re-arms every link a round, so
  // the stale ones are dropped once they outnumber the live ones.
  if (queue_.size() > 2 * armed_ + 64) dropStale();
  if (!waitingUntil_ || end < *waitingUntil_) wake();
}

void Deadlines::disarmed() {
  if (stopped_ || --armed_ > 0) return;
  // Nothing is timed: the loop must not wait for a stale deadline before it can end.
  queue_.clear();
  if (waitingUntil_) stopWaiting();
}

void Deadlines::stop() {
  stopped_ = true;
  queue_.clear();
  stopWaiting();
}

void Deadlines::stopWaiting() {
  waitingUntil_.reset();
  ++waits_;
  timer_.cancel();
}

void Deadlines::wake() {
  waitingUntil_ = queue_.front().end;
  const unsigned wait = ++waits_;
  timer_.expires_at(*waitingUntil_);
  timer_.async_wait([this, wait](const asio::error_code& error) {
    if (error || wait != waits_) return;
    waitingUntil_.reset();
    expireDue();
  });
}

void Deadlines::expireDue() {
  const Clock::time_point now = Clock::now();
  while (!queue_.empty() && queue_.front().end <= now && !stopped_) {
    std::pop_heap(queue_.begin(), queue_.end(), std::greater<>());
    const Entry due = queue_.back();
    queue_.pop_back();
    due.link->expire(due.arming);
  }
  if (!queue_.empty() && !waitingUntil_ && !stopped_) wake();
}

void Deadlines::dropStale() {
  std::erase_if(queue_, [](const Entry& entry) { return !entry.link->armedAs(entry.arming); });
  std::make_heap(queue_.begin(), queue_.end(), std::greater<>());
}

void Link::armUntil(Clock::time_point end) {
  expired_ = false;
  const bool newly = !std::exchange(armed_, true);
  run_.deadlines.arm(*this, ++armings_, end, newly);
}

void Link::expire(unsigned arming) {
  if (!armedAs(arming)) return;
  armed_ = false;
  expired_ = true;
  run_.deadlines.disarmed();
  abort();
}

// What ends an exchange before anything is sent: stop(), or what came unasked on a connection
// kept open.
std::optional<ExchangeEnd> Link::beforeSending() {
  if (run_.stopped) return interrupted();
  const bool quiet = std::exchange(quiet_, false);
  if (connection_.state() == LinkState::Open && !quiet) return throwAwayUnasked();
  return std::nullopt;
}

// Starts the connect: true once it is connected or under way, or has ended the exchange
// (end_); false when it has to wait, for a name to be resolved or a descriptor to come free,
// which connectSlowly() does. A device on an address never waits, and saves its frames.
bool Link::connectNow() {
  connection_.startConnect();
  expired_ = false;
  if (connection_.state() == LinkState::Resolving) return false;
  return connectNextNow();
}

// A connect to the next address left, as connectNow().
bool Link::connectNextNow() {
  while (const auto address = connection_.nextAddress()) {
    if (tryAddress(*address)) return true;
    if (waitingFor_) return false;
  }
  disarm();
  end_ = run_.stopped ? interrupted() : notConnected(expired_);
  return true;
}

// A socket for the address and a connect on it: true when it is connected or under way. When
// descriptors run out while other links hold some, the address waits in waitingFor_ for one of
// them to come free (the parallel bound shrinks to what the system gives); with none held by
// this run, waiting cannot help and the address has failed.
bool Link::tryAddress(const asio::ip::tcp::endpoint& address) {
  int error = 0;
  const platform::SocketHandle fd = platform::sockets::openNonBlocking(address, error);
  if (fd == platform::NO_SOCKET) {
    if (platform::sockets::outOfDescriptors(error) && run_.openSockets > 0)
      waitingFor_ = address;
    else
      connectFailed(error);
    return false;
  }
  asio::error_code failed;
  socket_.adopt(address.protocol(), fd, failed);
  if (failed) {
    platform::sockets::closeSocket(fd);
    connectFailed(failed.value());
    return false;
  }
  ++run_.openSockets;
  error = platform::sockets::startConnect(fd, address);
  // The socket's own address is chosen as the connect starts: checked before anything is sent.
  if ((error == 0 || error == platform::sockets::CONNECT_UNDER_WAY) &&
      run_.mayMeetItself(address.port())) {
    if (const int itself = selfConnectError(fd, address); itself != 0) error = itself;
  }
  if (error == 0 || error == platform::sockets::CONNECT_UNDER_WAY) return true;
  connectFailed(error);
  return false;
}

awaitable<void> Link::connectSlowly() {
  if (connection_.state() == LinkState::Resolving) {
    const corvane::dio::Target& named = connection_.endpoint().target();
    if (!resolver_) resolver_ = std::make_unique<Resolver>(run_.context.get_executor());
    armUntil(connection_.deadline());
    asio::error_code error;
    const auto results = co_await resolver_->async_resolve(named.host, std::to_string(named.port),
                                                           asio::ip::tcp::resolver::numeric_service,
                                                           asio::redirect_error(AWAIT, error));
    disarm();
    if (run_.stopped) {
      end_ = interrupted();
      co_return;
    }
    if (expired_) {
      end_ = notConnected(true);
      co_return;
    }
    if (error) {
      end_ = connection_.lookupFailed(error.message());
      co_return;
    }
    std::vector<asio::ip::tcp::endpoint> found;
    for (const auto& entry : results) found.push_back(entry.endpoint());
    connection_.resolved(std::move(found));
    if (connectNextNow()) co_return;
  }
  while (waitingFor_) {
    connection_.tracer().event([] { return std::string("waiting for a descriptor to come free"); });
    disarm();
    co_await run_.descriptorFreed.wait();
    if (run_.stopped) {
      waitingFor_.reset();
      end_ = interrupted();
      co_return;
    }
    // The connect's time runs from the descriptor on.
    connection_.restartConnectTime();
    const asio::ip::tcp::endpoint address = *std::exchange(waitingFor_, std::nullopt);
    if (tryAddress(address) || waitingFor_) continue;
    if (connectNextNow()) co_return;
  }
}

// Sends what the socket takes now: done, or ended (end_), or false when it has to wait, which
// send() does. On loopback and near devices it never waits, and a device saves a frame.
bool Link::sendNow(const Exchange& exchange) {
  const std::span<const std::uint8_t> request = exchange.request.wire();
  while (sent_ < request.size()) {
    const bool connecting = connection_.state() == LinkState::Connecting;
    int error = 0;
    const auto rest = request.subspan(sent_);
    std::copy(rest.begin(), rest.end(), run_.sending.begin());
    const long n = platform::sockets::sendSome(
        socket_.native_handle(), std::span(run_.sending).first(rest.size()), false, error);
    if (n >= 0) {
      if (connecting) {
        disarm();
        connection_.connected();
      }
      if (sent_ == 0) connection_.sent(request);
      sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (platform::sockets::wouldBlock(error)) return false;
    if (connecting) {
      // The connect under way has failed: the next address, if any, is the rest's to try.
      connectFailed(error);
      return false;
    }
    end_ = ExchangeEnd{ExchangeEnd::How::Closed, platform::sockets::errorText(error), {}};
    return true;
  }
  return true;
}

// The rest of a send that sendNow() could not finish: after a connect that failed, the next
// address; otherwise a wait until the socket takes more.
awaitable<void> Link::send(const Exchange& exchange) {
  do {
    if (connection_.state() == LinkState::Gone) {
      if (!connectNextNow()) co_await connectSlowly();
      if (end_) co_return;
      continue;
    }
    const bool connecting = connection_.state() == LinkState::Connecting;
    armUntil(connecting ? connection_.deadline() : Clock::now() + run_.options.replyTimeout);
    co_await ready(asio::socket_base::wait_write);
    if (cameInTime()) continue;
    if (run_.stopped)
      end_ = interrupted();
    else if (connecting)
      end_ = notConnected(true);
    else
      end_ = ExchangeEnd{ExchangeEnd::How::TimedOut, {}, {}};
    co_return;
  } while (!sendNow(exchange));
}

// The reply, taken by receives that Asio makes when the socket is readable (perform() waits for
// them). First the link lets the others that are ready send their requests: when it looks, its
// reply has most often come, and the one receive that takes it needs no readiness wait armed for
// it (a system call saved an exchange, on a watched rack every reading).
void Link::startGathering(const Exchange& exchange) {
  connection_.startReply(exchange.kind);
  armUntil(connection_.deadline());
}

// What a receive gave: the reply whole, more to wait for, or the end of the exchange (end_).
void Link::gathered(std::size_t got, const asio::error_code& error) {
  // A receive cancelled by the deadline or stop() says which it was through those two.
  if (expired_ || run_.stopped) {
    end_ = run_.stopped ? connection_.interrupted() : connection_.timedOut();
    return;
  }
  if (error) {
    disarm();
    end_ = connection_.closedWhileWaiting(endOfStream(error) ? 0 : -1, error.value());
    return;
  }
  bool whole = connection_.take(std::span(piece_).first(got));
  // A full piece may go on in the socket: what else came with it goes with it, up to what one
  // receive of the run's buffer would have taken.
  if (got == piece_.size()) {
    int failed = 0;
    const auto rest = std::span(run_.received).first(RECEIVE_CHUNK - piece_.size());
    const long more = platform::sockets::receiveSome(socket_.native_handle(), rest, false, failed);
    if (more > 0) {
      whole = connection_.take(rest.first(static_cast<std::size_t>(more)));
    } else if (!whole && !(more < 0 && platform::sockets::wouldBlock(failed))) {
      disarm();
      end_ = connection_.closedWhileWaiting(more, failed);
      return;
    }
  }
  if (whole) {
    disarm();
    end_ = connection_.reply();
  }
}

// Whatever stands in the socket before a request is thrown away; the device's end found there
// closes the connection, and the next one is opened.
std::optional<ExchangeEnd> Link::throwAwayUnasked() {
  switch (client::throwAwayUnasked(socket_.native_handle(), connection_.tracer())) {
    case Unasked::Flooded:
      return ExchangeEnd{ExchangeEnd::How::Flooded, {}, {}};
    case Unasked::PeerEnded:
      dropSocket();
      connection_.lost();
      break;
    case Unasked::None:
      break;
  }
  return std::nullopt;
}

// Each exchange is carried out here rather than in a coroutine of its own: a frame fewer for
// every device of a rack, and one end held for the whole command.
awaitable<void> perform(Link& link, const Request& request, const Run& run, Result& result) {
  const Clock::time_point start = Clock::now();
  CommandRun command(result, link.endpoint(), request, run.options.replyTimeout, run.refusal);
  std::optional<ExchangeEnd>& end = link.end_;
  while (const Exchange* next = command.next()) {
    end = link.beforeSending();
    if (!end && link.connection_.state() == LinkState::Gone && !link.connectNow())
      co_await link.connectSlowly();
    // A send that has to wait, for a connect under way or a full socket, waits in a coroutine
    // of its own; most never do.
    link.sent_ = 0;
    if (!end && !link.sendNow(*next)) co_await link.send(*next);
    if (!end) {
      // The reply is waited for here too, not in a coroutine of its own: a frame fewer for each
      // device whose reply is awaited, which on a rack is every device at once.
      link.startGathering(*next);
      co_await asio::post(run.context, AWAIT);
      while (!end) {
        asio::error_code error;
        std::size_t got = 0;
        if (link.mayReceive()) got = co_await link.receive(error);
        link.gathered(got, error);
      }
    }
    command.end(std::move(*end));
    if (command.mustClose()) link.close();
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

awaitable<void> watchForInterrupt(Run& run) {
  Timer& tick = run.ownTimers.emplace_back(run.context.get_executor());
  run.pauses.push_back(&tick);
  while (!run.finished && !run.stopped) {
    tick.expires_after(run.options.interruptEvery);
    asio::error_code ignored;
    co_await tick.async_wait(asio::redirect_error(AWAIT, ignored));
    bool asked = false;
    if (!run.finished && !run.stopped) run.calls.call([&] { asked = run.options.interrupted(); });
    if (asked) run.stopAll();
  }
  std::erase(run.pauses, &tick);
}

}  // namespace client
