#pragma once
// A target's connection with no socket in sight, as CommandRun is a command without one: the
// engines (the blocking Device, the coroutine Fleet) make the system calls and tell this core
// what came of each; it keeps the named state, the connect plan (the addresses still to try),
// the deadline of the state it is in, the reply being gathered and the trace, and words every
// end. Each reason text of a connection's life is written here alone.
//
//   Gone -> Resolving (names only) -> Connecting -> Open <-> Awaiting -> Gone
//
// A timeout, a malformed reply, the device's end or an interruption lead back to Gone.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/address.h"
#include "client/command_run.h"
#include "client/trace.h"
#include "corvane/dio.h"

namespace client {

using Clock = std::chrono::steady_clock;

enum class LinkState { Gone, Resolving, Connecting, Open, Awaiting };

class Connection {
 public:
  Connection(const Endpoint& endpoint, const corvane::dio::Options& options, UserCalls& calls)
      : endpoint_(&endpoint), options_(&options), calls_(&calls) {}

  // Another target on the same engine's link; the connection must be Gone.
  void reset(const Endpoint& endpoint) { endpoint_ = &endpoint; }

  LinkState state() const { return state_; }
  const Endpoint& endpoint() const { return *endpoint_; }
  Tracer tracer() const { return {options_->trace, endpoint_->target(), *calls_}; }
  // When the state under way runs out of time: the lookup and connect together, or the reply.
  Clock::time_point deadline() const { return deadline_; }

  // --- Connecting. Resolving for a name (the engine looks it up and calls resolved() or
  // lookupFailed()), Connecting for an address; the deadline of lookup and connect together.
  void startConnect();
  void resolved(std::vector<asio::ip::tcp::endpoint> found);
  ExchangeEnd lookupFailed(std::string why);
  // The next address to try, or nothing when none is left.
  std::optional<asio::ip::tcp::endpoint> nextAddress();
  // The connect to the last address failed or could not start, in the system's words.
  void connectFailed(int error);
  void connected();
  // Waiting for a descriptor to come free: the connect's time begins anew once it has one.
  void restartConnectTime() { deadline_ = Clock::now() + options_->connectTimeout; }
  // No connection: no time left, or the last address's failure.
  ExchangeEnd notConnected(bool timedOut);
  std::string noConnectionInTime() const;

  // --- Awaiting a reply to what was sent.
  void sent(std::span<const std::uint8_t> request) const { tracer().sent(request); }
  void startReply(protocol::ReplyKind kind);
  // One piece that came; true when the reply is whole (the connection is Open again).
  bool take(std::span<const std::uint8_t> piece);
  ExchangeEnd reply();
  ExchangeEnd timedOut();
  // The connection ended while waiting: the device's end (got 0) or the system's error.
  ExchangeEnd closedWhileWaiting(long got, int error);
  ExchangeEnd interrupted();

  // --- Gone. close() is the engine's close of an open connection; lost() one that is gone
  // already (the device's end found while idle, a connect given up).
  void close();
  void lost() { state_ = LinkState::Gone; }

 private:
  const Endpoint* endpoint_;
  const corvane::dio::Options* options_;
  UserCalls* calls_;
  LinkState state_ = LinkState::Gone;
  Clock::time_point deadline_;
  // Still to try: the target's own address, kept in the endpoint rather than in a list a
  // device (a rack's every link would hold one), or what a name resolved to.
  bool ownAddressLeft_ = false;
  std::vector<asio::ip::tcp::endpoint> addresses_;
  std::string lastError_;
  ReplyGatherer gatherer_;
};

}  // namespace client
