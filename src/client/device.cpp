// Device: one target on the calling thread, with blocking system calls and no event loop. On an
// open connection an exchange is one send and one blocking recv (or a few, when the reply comes
// in pieces) whose receive timeout bounds the wait: no readiness wait per exchange, so that it
// costs what a plain blocking client's round trip costs. Only a connect under way and a name
// lookup wait in slices of their own.
//
// Its connection's life is client::Connection's; this makes the system calls.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cassert>
#include <mutex>
#include <optional>

#include "client/command_run.h"
#include "client/connection.h"
#include "client/self_connect.h"
#include "client/trace.h"
#include "client/unasked.h"
#include "client/user_calls.h"
#include "corvane/dio.h"
#include "platform/socket_ops.h"

namespace corvane::dio {

namespace {

using client::ExchangeEnd;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  return std::max(left, milliseconds(0));
}

ExchangeEnd ended(ExchangeEnd::How how) {
  return {how, {}, {}};
}

}  // namespace

// A nested type of an exported class is exported with it unless it is marked hidden.
struct CORVANE_DIO_HIDDEN Device::Impl {
  const Target target;
  client::Endpoint endpoint{target};
  Options options;
  // Why every command is refused, when an option is out of its range.
  std::optional<std::string> refusal;
  // A callback that throws cancels the command under way.
  client::UserCalls calls{[this] { cancel(); }};
  client::Connection connection{endpoint, options, calls};
  platform::SocketHandle fd = platform::NO_SOCKET;
  // SO_RCVTIMEO as last set on fd: changed only when a wait needs another bound.
  milliseconds receiveTimeout{0};
  // Made for the first name to look up, never for an address.
  std::unique_ptr<asio::io_context> lookups;

  // What cancel() may touch from another thread. Held for a moment, never across a wait.
  std::mutex guard;
  bool busy = false;
  std::atomic<bool> cancelled{false};

  Impl(Target t, Options o)
      : target(std::move(t)), options(std::move(o)), refusal(client::optionsProblem(options)) {}
  ~Impl() {
    assert(!busy && "a Device destroyed from within its own callback");
    close();
  }

  // What a command on a moved-from Device comes to: no target and nothing to send.
  static Result run(Impl* impl, const Request& request) {
    if (impl) return impl->run(request);
    Result result;
    result.command = request.command;
    result.channel = request.channel;
    result.outcome = Outcome::Usage;
    result.message = "moved-from Device";
    return result;
  }
  Result run(const Request& request);
  ExchangeEnd exchange(const client::Exchange& exchange);
  std::optional<ExchangeEnd> connect();
  std::optional<ExchangeEnd> connectTo(const asio::ip::tcp::endpoint& address);
  std::optional<ExchangeEnd> lookUp();
  std::optional<ExchangeEnd> throwAwayUnasked();
  ExchangeEnd gather(const client::Exchange& exchange);
  // The longest one wait may last before the caller's interrupted check runs again.
  milliseconds slice(milliseconds left) const {
    return options.interrupted ? std::min(left, options.interruptEvery) : left;
  }
  // Latched: the caller's check may answer true only once for one signal.
  bool stopAsked() {
    if (!cancelled.load(std::memory_order_relaxed) && options.interrupted && interruptAsked())
      cancelled = true;
    return cancelled.load(std::memory_order_relaxed);
  }
  bool interruptAsked() {
    bool asked = false;
    calls.call([&] { asked = options.interrupted(); });
    return asked;
  }
  void adopt(platform::SocketHandle socket);
  void dropSocket();
  void close() {
    connection.close();
    dropSocket();
  }
  void cancel() {
    const std::lock_guard lock(guard);
    if (!busy) return;
    cancelled = true;
    if (fd != platform::NO_SOCKET) platform::sockets::interruptWaits(fd);
  }
};

void Device::Impl::adopt(platform::SocketHandle socket) {
  const std::lock_guard lock(guard);
  fd = socket;
  receiveTimeout = milliseconds(0);
  if (cancelled) platform::sockets::interruptWaits(fd);
}

void Device::Impl::dropSocket() {
  if (fd == platform::NO_SOCKET) return;
  const std::lock_guard lock(guard);
  platform::sockets::closeSocket(fd);
  fd = platform::NO_SOCKET;
}

Result Device::Impl::run(const Request& request) {
  const Clock::time_point start = Clock::now();
  Result result;
  client::CommandRun command(result, endpoint, request, options.replyTimeout, refusal);
  calls.reset();
  {
    const std::lock_guard lock(guard);
    busy = true;
    cancelled = false;
  }
  while (const client::Exchange* next = command.next()) {
    command.end(exchange(*next));
    if (command.mustClose()) close();
  }
  if (calls.thrown()) {
    connection.lost();
    dropSocket();
  }
  {
    const std::lock_guard lock(guard);
    busy = false;
  }
  calls.rethrow();
  result.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  return result;
}

ExchangeEnd Device::Impl::exchange(const client::Exchange& exchange) {
  if (connection.state() == client::LinkState::Open) {
    if (auto failed = throwAwayUnasked()) return std::move(*failed);
  }
  // A connection the device ended while idle is opened anew.
  if (connection.state() == client::LinkState::Gone) {
    if (auto failed = connect()) return std::move(*failed);
  }
  const std::span<const std::uint8_t> request = exchange.request.wire();
  connection.sent(request);
  std::size_t sent = 0;
  while (sent < request.size()) {
    int error = 0;
    const long n = platform::sockets::sendSome(fd, request.subspan(sent), true, error);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (!platform::sockets::interruptedCall(error)) {
      if (stopAsked()) return ended(ExchangeEnd::How::Interrupted);
      return {ExchangeEnd::How::Closed, platform::sockets::errorText(error), {}};
    }
  }
  return gather(exchange);
}

// Whatever stands in the socket before a request is thrown away; the device's end found there
// closes the connection, and the next one is opened.
std::optional<ExchangeEnd> Device::Impl::throwAwayUnasked() {
  switch (client::throwAwayUnasked(fd, connection.tracer())) {
    case client::Unasked::Flooded:
      return ended(ExchangeEnd::How::Flooded);
    case client::Unasked::PeerEnded:
      connection.lost();
      dropSocket();
      break;
    case client::Unasked::None:
      break;
  }
  return std::nullopt;
}

ExchangeEnd Device::Impl::gather(const client::Exchange& exchange) {
  connection.startReply(exchange.kind);
  const Clock::time_point deadline = connection.deadline();
  std::array<std::uint8_t, client::RECEIVE_CHUNK> buffer;
  bool firstWait = true;
  for (;;) {
    const milliseconds left = until(deadline);
    if (left.count() == 0) return connection.timedOut();
    // A receive timeout of 0 would never end: a bound of at least 1 ms.
    // Set only when this wait needs another bound than the last: an exchange with a prompt
    // device makes no call but its send and its recv.
    const milliseconds wait = std::max(slice(left), milliseconds(1));
    if (wait < receiveTimeout || receiveTimeout.count() == 0 ||
        (firstWait && wait != receiveTimeout)) {
      if (platform::sockets::setReceiveTimeout(fd, wait) == 0) receiveTimeout = wait;
    }
    firstWait = false;
    int error = 0;
    const long got = platform::sockets::receiveSome(fd, buffer, true, error);
    if (stopAsked()) return connection.interrupted();
    if (got > 0) {
      if (connection.take(std::span(buffer).first(static_cast<std::size_t>(got))))
        return connection.reply();
      continue;
    }
    if (got < 0 && platform::sockets::wouldBlock(error)) continue;
    return connection.closedWhileWaiting(got, error);
  }
}

std::optional<ExchangeEnd> Device::Impl::connect() {
  connection.startConnect();
  if (connection.state() == client::LinkState::Resolving) {
    if (auto failed = lookUp()) return failed;
  }
  while (const auto address = connection.nextAddress()) {
    auto failed = connectTo(*address);
    if (!failed) return std::nullopt;
    if (failed->how != ExchangeEnd::How::ConnectFailed || until(connection.deadline()).count() == 0)
      return failed;
  }
  return connection.notConnected(false);
}

// Nothing once connected; otherwise a ConnectFailed end, or Interrupted.
std::optional<ExchangeEnd> Device::Impl::connectTo(const asio::ip::tcp::endpoint& address) {
  int error = 0;
  const platform::SocketHandle socket = platform::sockets::openNonBlocking(address, error);
  if (socket == platform::NO_SOCKET) {
    connection.connectFailed(error);
    return connection.notConnected(false);
  }
  adopt(socket);
  error = platform::sockets::startConnect(fd, address);
  while (error == platform::sockets::CONNECT_UNDER_WAY) {
    const milliseconds left = until(connection.deadline());
    if (stopAsked()) {
      connection.lost();
      dropSocket();
      return ended(ExchangeEnd::How::Interrupted);
    }
    if (left.count() == 0) {
      dropSocket();
      return connection.notConnected(true);
    }
    // Sliced, with or without an interrupted check: cancel() cannot wake a connect under way.
    error = platform::sockets::awaitConnect(fd, std::min(left, options.interruptEvery));
  }
  if (error == 0) error = client::selfConnectError(fd, address);
  if (error == 0) error = platform::sockets::makeBlocking(fd);
  if (error != 0) {
    connection.connectFailed(error);
    dropSocket();
    return connection.notConnected(false);
  }
  connection.connected();
  return std::nullopt;
}

// Nothing once the name's addresses are known; otherwise a ConnectFailed end, or Interrupted.
std::optional<ExchangeEnd> Device::Impl::lookUp() {
  try {
    if (!lookups) lookups = std::make_unique<asio::io_context>(1);
  } catch (const std::system_error& failure) {
    return connection.lookupFailed(failure.code().message());
  }
  lookups->restart();
  asio::ip::tcp::resolver resolver(*lookups);
  std::vector<asio::ip::tcp::endpoint> found;
  std::string error;
  bool done = false;
  const Target& named = target;
  resolver.async_resolve(
      named.host, std::to_string(named.port), asio::ip::tcp::resolver::numeric_service,
      [&](const asio::error_code& failure, const asio::ip::tcp::resolver::results_type& results) {
        done = true;
        if (failure) {
          error = failure.message();
          return;
        }
        for (const auto& entry : results) found.push_back(entry.endpoint());
      });
  while (!done) {
    const milliseconds left = until(connection.deadline());
    if (stopAsked() || left.count() == 0) {
      resolver.cancel();
      lookups->run();  // the cancelled lookup's handler
      if (stopAsked()) {
        connection.lost();
        return ended(ExchangeEnd::How::Interrupted);
      }
      return connection.notConnected(true);
    }
    lookups->run_one_for(std::clamp(options.interruptEvery, milliseconds(1), left));
  }
  if (!error.empty()) {
    if (stopAsked()) {
      connection.lost();
      return ended(ExchangeEnd::How::Interrupted);
    }
    return connection.lookupFailed(std::move(error));
  }
  connection.resolved(std::move(found));
  return std::nullopt;
}

Device::Device(Target target, Options options)
    : impl_(std::make_unique<Impl>(std::move(target), std::move(options))) {}
Device::~Device() = default;
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;

const Target& Device::target() const {
  static const Target none{};
  return impl_ ? impl_->target : none;
}

Result Device::read(int channel) {
  Request request;
  request.command = Command::Read;
  request.channel = channel;
  return Impl::run(impl_.get(), request);
}

Result Device::write(int channel, ChannelState state) {
  Request request;
  request.command = Command::Write;
  request.channel = channel;
  request.setting = state;
  return Impl::run(impl_.get(), request);
}

Result Device::readAll() {
  Request request;
  request.command = Command::ReadAll;
  return Impl::run(impl_.get(), request);
}

Result Device::writeAll(const AllChannels& settings) {
  Request request;
  request.command = Command::WriteAll;
  request.settings = settings;
  return Impl::run(impl_.get(), request);
}

void Device::close() {
  if (!impl_) return;
  impl_->calls.reset();
  impl_->close();
  impl_->calls.rethrow();
}

void Device::cancel() {
  if (impl_) impl_->cancel();
}

}  // namespace corvane::dio
