#pragma once
// One command on one target as a sequence of exchanges, with no socket in sight: the engine
// (blocking for a Device, on Asio for a Fleet) asks for the next exchange, carries it out and
// hands back how it ended; this judges each reply with the shared checks
// (protocol/reply_check.h), words it, and decides what comes next. The fuzz target drives it
// with arbitrary bytes in arbitrary pieces.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/address.h"
#include "corvane/dio.h"
#include "protocol/frame.h"
#include "protocol/reply_check.h"

namespace client {

using corvane::dio::Outcome;

// Bytes a device may send unasked before one request goes out: far beyond any late or doubled
// reply, far below what a device that floods sends within a timeout. Past it the exchange ends
// as a malformed reply, so a flood can never keep the client past its deadline.
inline constexpr std::size_t UNASKED_LIMIT = 4096;
// The most one receive takes: a reply and what stands behind it in the socket.
inline constexpr std::size_t RECEIVE_CHUNK = 1024;

// One request to send and the kind of reply it waits for.
struct Exchange {
  protocol::Request request;
  protocol::ReplyKind kind = protocol::ReplyKind::ReadByte;
  std::string_view what;  // "read", "mode", "level": how the reasons name it
};

// How one exchange ended, as the engine saw it.
struct ExchangeEnd {
  enum class How {
    Reply,          // at least the reply's least size came
    ConnectFailed,  // no connection: `reason` in the resolver's or the system's words
    TimedOut,       // not enough came in time
    Closed,         // the connection ended while waiting: `reason` says how
    Flooded,        // more than UNASKED_LIMIT bytes came unasked before the request went out
    Interrupted,    // cancel(), stop() or the caller's interrupted check
  };
  How how = How::Reply;
  std::string reason;
  std::vector<std::uint8_t> received;  // the reply, or what came of it before the end
};

// Gathers one reply from the pieces that come, until its least size has come. Bytes that come
// in the same piece beyond that go with the reply (they answer nothing asked).
class ReplyGatherer {
 public:
  void start(std::size_t leastBytes) {
    leastBytes_ = leastBytes;
    received_.clear();
  }
  // Takes one piece; whether the reply is whole now.
  bool take(std::span<const std::uint8_t> piece) {
    received_.insert(received_.end(), piece.begin(), piece.end());
    return whole();
  }
  bool whole() const { return received_.size() >= leastBytes_; }
  std::size_t leastBytes() const { return leastBytes_; }
  std::vector<std::uint8_t> release() { return std::move(received_); }

 private:
  std::size_t leastBytes_ = 0;
  std::vector<std::uint8_t> received_;
};

// The message of a result that cancel(), stop() or the caller's interrupted check cut short.
inline constexpr std::string_view INTERRUPTED = "interrupted";

// The longest time an option may give: a day. Far beyond any wait worth asking for, and far
// from where adding it to the clock would overflow.
inline constexpr std::chrono::milliseconds LONGEST_OPTION_TIME{86'400'000};

// Why a call cannot run with these options, or nothing: one rule for both engines. A Device has
// no parallel bound and no watch, and passes the defaults.
std::optional<std::string> optionsProblem(const corvane::dio::Options& options, int parallel = 1,
                                          const corvane::dio::WatchOptions& watch = {});

class CommandRun {
 public:
  // Checks the arguments first: a bad one, or a problem with the options (optionsProblem), ends
  // the run at once with Outcome::Usage. The result is written into `result`, where the engine
  // keeps it (a rack's runs hold no copy of their own), from a fresh start; `elapsed` is the
  // caller's to fill.
  CommandRun(corvane::dio::Result& result, const Endpoint& endpoint,
             const corvane::dio::Request& request, std::chrono::milliseconds replyTimeout,
             std::optional<std::string> optionsProblem = std::nullopt);
  CommandRun(corvane::dio::Result& result, const corvane::dio::Target& target,
             const corvane::dio::Request& request, std::chrono::milliseconds replyTimeout)
      : CommandRun(result, Endpoint(target), request, replyTimeout) {}

  // The exchange to carry out next; nothing once the run has ended.
  const Exchange* next() const { return done_ ? nullptr : &exchange_; }
  // How the exchange that next() gave ended.
  void end(ExchangeEnd end);
  // Whether the connection must be ended before anything else is sent on it, after the last
  // end(): so that a late reply is never taken for a later request's.
  bool mustClose() const { return mustClose_; }
  bool done() const { return done_; }

 private:
  struct Step {
    Outcome outcome = Outcome::Ok;
    std::string reason;
    protocol::ReplyCheck check;
  };
  Step judge(const ExchangeEnd& end) const;
  void nextChannelOfWriteAll();
  void finish(Outcome outcome, std::string_view message);
  void finishWriteAll();

  corvane::dio::Request request_;
  std::chrono::milliseconds replyTimeout_;
  corvane::dio::Result& result_;
  Exchange exchange_;
  int writeAllChannel_ = 0;
  bool done_ = false;
  bool mustClose_ = false;
};

}  // namespace client
