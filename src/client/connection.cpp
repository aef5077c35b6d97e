/*
 * Turns what an engine reports about its socket into state changes, deadlines, trace lines and the
 * ExchangeEnd handed to the command. Connecting runs from startConnect(), through resolved() for a
 * name, to nextAddress() repeated until connected() or no address is left. A reply runs from
 * startReply() through take() to reply(), or to one of the other ends. lastError_ carries a
 * failure from the step that met it to notConnected(), and gatherer_ holds the bytes that go out
 * with every end of a wait.
 */
#include "client/connection.h"

#include <utility>

#include "platform/socket_ops.h"

namespace client {

namespace {

constexpr std::string_view DEVICE_CLOSED = "the device closed the connection";
constexpr std::string_view NAME_HAS_NO_ADDRESS = "the name has no address";

ExchangeEnd ended(ExchangeEnd::How how, std::string reason = {},
                  std::vector<std::uint8_t> received = {}) {
  return {how, std::move(reason), std::move(received)};
}

}  // namespace

void Connection::startConnect() {
  deadline_ = Clock::now() + options_->connectTimeout;
  // Cleared so that a failure of an earlier connect is never reported for this one.
  lastError_.clear();
  addresses_.clear();
  ownAddressLeft_ = endpoint_->address.has_value();
  if (ownAddressLeft_) {
    state_ = LinkState::Connecting;
    return;
  }
  state_ = LinkState::Resolving;
  tracer().event([&] { return "looking up " + endpoint_->target().host; });
}

void Connection::resolved(std::vector<asio::ip::tcp::endpoint> found) {
  addresses_ = std::move(found);
  // With no address to try, nextAddress() gives nothing at once and notConnected(false) reports
  // this text.
  if (addresses_.empty()) lastError_ = NAME_HAS_NO_ADDRESS;
  state_ = LinkState::Connecting;
}

ExchangeEnd Connection::lookupFailed(std::string why) {
  state_ = LinkState::Gone;
  lastError_ = std::move(why);
  return ended(ExchangeEnd::How::ConnectFailed, lastError_);
}

std::optional<asio::ip::tcp::endpoint> Connection::nextAddress() {
  asio::ip::tcp::endpoint address;
  // The exchange hands out the target's own address once; the next call finds the flag false and
  // the list empty.
  if (std::exchange(ownAddressLeft_, false)) {
    address = {*endpoint_->address, endpoint_->target().port};
  } else if (!addresses_.empty()) {
    address = addresses_.front();
    addresses_.erase(addresses_.begin());
  } else {
    return std::nullopt;
  }
  // A failed address left the state Gone, so each new try sets it again.
  state_ = LinkState::Connecting;
  tracer().event([&] {
    return "connecting to " + address.address().to_string() + " port " +
           std::to_string(address.port());
  });
  return address;
}

void Connection::connectFailed(int error) {
  lastError_ = platform::sockets::errorText(error);
  tracer().event([&] { return "could not connect: " + lastError_; });
  state_ = LinkState::Gone;
}

void Connection::connected() {
  state_ = LinkState::Open;
  addresses_.clear();
  tracer().event([] { return std::string("connected"); });
}

std::string Connection::noConnectionInTime() const {
  return "no connection within " + std::to_string(options_->connectTimeout.count()) + " ms";
}

ExchangeEnd Connection::notConnected(bool timedOut) {
  state_ = LinkState::Gone;
  // Running out of time replaces the last address's error; otherwise that error stands.
  if (timedOut) lastError_ = noConnectionInTime();
  return ended(ExchangeEnd::How::ConnectFailed, lastError_);
}

void Connection::startReply(protocol::ReplyKind kind) {
  state_ = LinkState::Awaiting;
  deadline_ = Clock::now() + options_->replyTimeout;
  gatherer_.start(protocol::leastReplyBytes(kind));
}

// A piece that leaves the reply short moves neither state nor deadline, so a trickle cannot
// prolong the wait. With a least size of 5, pieces of 3 and 4 bytes give false, then true, and all
// 7 go with the reply.
bool Connection::take(std::span<const std::uint8_t> piece) {
  tracer().received(piece);
  if (!gatherer_.take(piece)) return false;
  state_ = LinkState::Open;
  return true;
}

ExchangeEnd Connection::reply() {
  return ended(ExchangeEnd::How::Reply, {}, gatherer_.release());
}

// The state stays Awaiting here; it becomes Gone when the engine calls close() or lost().
ExchangeEnd Connection::timedOut() {
  tracer().event([&] {
    return "no whole reply within " + std::to_string(options_->replyTimeout.count()) +
           " ms: ending the connection";
  });
  return ended(ExchangeEnd::How::TimedOut, {}, gatherer_.release());
}

ExchangeEnd Connection::closedWhileWaiting(long got, int error) {
  // `error` counts only when `got` is not 0.
  std::string reason = got == 0 ? std::string(DEVICE_CLOSED) : platform::sockets::errorText(error);
  tracer().event([&] { return "connection ended while waiting: " + reason; });
  return ended(ExchangeEnd::How::Closed, std::move(reason), gatherer_.release());
}

ExchangeEnd Connection::interrupted() {
  return ended(ExchangeEnd::How::Interrupted, {}, gatherer_.release());
}

void Connection::close() {
  // Closing a connection already Gone leaves no trace line, so a repeated close is silent.
  if (state_ == LinkState::Open || state_ == LinkState::Awaiting)
    tracer().event([] { return std::string("closing"); });
  state_ = LinkState::Gone;
}

}  // namespace client
