#include "client/link.h"

#include <asio/co_spawn.hpp>

#include "client/self_connect.h"
#include "client/unasked.h"

namespace client {

using corvane::dio::Request;
using corvane::dio::Result;

Link& Run::newLink(const Endpoint& first) {
  Link& link = *ownLinks.emplace_back(std::make_unique<Link>(*this, first));
  links.push_back(&link);
  return link;
}

void Run::stopAll() {
  if (stopped) return;
  stopped = true;
  for (Link* link : links) link->abort();
  for (Timer* pause : pauses) pause->cancel();
  descriptorFreed.wakeAll();
  slotFreed.wakeAll();
}

void Link::armUntil(Clock::time_point end) {
  expired_ = false;
  armed_ = true;
  const unsigned armed = ++armings_;
  deadline_.expires_at(end);
  deadline_.async_wait([this, armed](const asio::error_code& error) {
    if (error || armed != armings_) return;
    armed_ = false;
    expired_ = true;
    abort();
  });
}

// What ends an exchange before anything is sent: stop(), or what came unasked on a connection
// kept open.
std::optional<ExchangeEnd> Link::beforeSending() {
  if (run_.stopped) return interrupted();
  const bool quiet = std::exchange(quiet_, false);
  if (connection_.state() == LinkState::Open && !quiet) return throwAwayUnasked();
  return std::nullopt;
}

awaitable<std::optional<ExchangeEnd>> Link::connect() {
  connection_.startConnect();
  expired_ = false;
  if (connection_.state() == LinkState::Resolving) {
    const corvane::dio::Target& named = connection_.endpoint().target;
    if (!resolver_) resolver_ = std::make_unique<Resolver>(run_.context.get_executor());
    armUntil(connection_.deadline());
    asio::error_code error;
    const auto results = co_await resolver_->async_resolve(named.host, std::to_string(named.port),
                                                           asio::ip::tcp::resolver::numeric_service,
                                                           asio::redirect_error(AWAIT, error));
    disarm();
    if (run_.stopped) co_return interrupted();
    if (expired_) co_return notConnected(true);
    if (error) co_return connection_.lookupFailed(error.message());
    std::vector<asio::ip::tcp::endpoint> found;
    for (const auto& entry : results) found.push_back(entry.endpoint());
    connection_.resolved(std::move(found));
  }
  co_return co_await connectNext();
}

// Starts a connect to the next address left; nothing when one is connected or under way (the
// first send tells which), or why none can be.
awaitable<std::optional<ExchangeEnd>> Link::connectNext() {
  while (const auto address = connection_.nextAddress()) {
    const std::optional<platform::SocketHandle> fd = co_await openSocket(*address);
    if (!fd) {
      if (run_.stopped || expired_) break;
      continue;
    }
    int error = platform::sockets::startConnect(*fd, *address);
    // The socket's own address is chosen as the connect starts: checked before anything is sent.
    if (error == 0 || error == platform::sockets::CONNECT_UNDER_WAY) {
      if (const int itself = selfConnectError(*fd, *address); itself != 0) error = itself;
    }
    if (error == 0 || error == platform::sockets::CONNECT_UNDER_WAY) co_return std::nullopt;
    connectFailed(error);
  }
  disarm();
  if (run_.stopped) co_return interrupted();
  co_return notConnected(expired_);
}

// A socket for the address. When descriptors run out while other links hold some, it waits for
// one of them to come free (the parallel bound shrinks to what the system gives), with the
// connect deadline set anew once it has one; with none held by this run, waiting cannot help and
// the target cannot be connected to.
awaitable<std::optional<platform::SocketHandle>> Link::openSocket(
    const asio::ip::tcp::endpoint& address) {
  for (;;) {
    int error = 0;
    const platform::SocketHandle fd = platform::sockets::openNonBlocking(address, error);
    if (fd != platform::NO_SOCKET) {
      asio::error_code failed;
      socket_.assign(address.protocol(), fd, failed);
      if (failed) {
        platform::sockets::closeSocket(fd);
        connectFailed(failed.value());
        co_return std::nullopt;
      }
      ++run_.openSockets;
      co_return fd;
    }
    if (!platform::sockets::outOfDescriptors(error) || run_.openSockets == 0) {
      connectFailed(error);
      co_return std::nullopt;
    }
    connection_.tracer().event([] { return std::string("waiting for a descriptor to come free"); });
    disarm();
    co_await run_.descriptorFreed.wait();
    if (run_.stopped) co_return std::nullopt;
    connection_.restartConnectTime();
  }
}

awaitable<std::optional<ExchangeEnd>> Link::send(const Exchange& exchange) {
  const std::span<const std::uint8_t> request = exchange.request.wire();
  std::size_t sent = 0;
  while (sent < request.size()) {
    const bool connecting = connection_.state() == LinkState::Connecting;
    int error = 0;
    const long n =
        platform::sockets::sendSome(socket_.native_handle(), request.subspan(sent), false, error);
    if (n >= 0) {
      if (connecting) {
        disarm();
        connection_.connected();
      }
      if (sent == 0) connection_.sent(request);
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (platform::sockets::wouldBlock(error)) {
      armUntil(connecting ? connection_.deadline() : Clock::now() + run_.options.replyTimeout);
      co_await ready(asio::socket_base::wait_write);
      if (cameInTime()) continue;
      if (run_.stopped) co_return interrupted();
      if (connecting) co_return notConnected(true);
      co_return ExchangeEnd{ExchangeEnd::How::TimedOut, {}, {}};
    }
    if (connecting) {
      // The connect under way has failed: the next address, if any.
      connectFailed(error);
      if (auto failed = co_await connectNext()) co_return failed;
      continue;
    }
    co_return ExchangeEnd{ExchangeEnd::How::Closed, platform::sockets::errorText(error), {}};
  }
  co_return std::nullopt;
}

awaitable<ExchangeEnd> Link::gather(const Exchange& exchange) {
  connection_.startReply(exchange.kind);
  armUntil(connection_.deadline());
  std::array<std::uint8_t, RECEIVE_CHUNK>& buffer = run_.received;
  for (;;) {
    co_await ready(asio::socket_base::wait_read);
    if (!cameInTime()) {
      if (run_.stopped) co_return connection_.interrupted();
      co_return connection_.timedOut();
    }
    // Until the socket has nothing more: the loop is told of new bytes only once.
    for (;;) {
      int error = 0;
      const long got =
          platform::sockets::receiveSome(socket_.native_handle(), buffer, false, error);
      if (got > 0) {
        if (connection_.take(std::span(buffer).first(static_cast<std::size_t>(got)))) {
          disarm();
          co_return connection_.reply();
        }
        continue;
      }
      if (got < 0 && platform::sockets::wouldBlock(error)) break;
      disarm();
      co_return connection_.closedWhileWaiting(got, error);
    }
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
awaitable<Result> perform(Link& link, const Request& request, const Run& run) {
  const Clock::time_point start = Clock::now();
  CommandRun command(link.endpoint(), request, run.options.replyTimeout, run.refusal);
  std::optional<ExchangeEnd> end;
  while (const Exchange* next = command.next()) {
    end = link.beforeSending();
    if (!end && link.connection_.state() == LinkState::Gone) end = co_await link.connect();
    if (!end) end = co_await link.send(*next);
    if (!end) end = co_await link.gather(*next);
    command.end(std::move(*end));
    if (command.mustClose()) link.close();
  }
  command.result().elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  co_return std::move(command.result());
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
