#include "client/command_run.h"

#include <array>
#include <limits>
#include <string>

#include "client/address.h"
#include "client/text_detail.h"
#include "protocol/hex.h"
#include "protocol/outcome.h"

namespace client {

namespace {

using corvane::dio::ChannelState;
using corvane::dio::Command;
using corvane::dio::Level;
using corvane::dio::Mode;
using corvane::dio::detail::channelText;
using protocol::ReplyKind;
using protocol::ReplyOutcome;

bool validChannel(int channel) {
  return channel >= 0 && channel < corvane::dio::CHANNEL_COUNT;
}
bool validState(ChannelState state) {
  return (state.mode == Mode::Input || state.mode == Mode::Output) &&
         (state.level == Level::Low || state.level == Level::High);
}

std::string invalidState(ChannelState state) {
  if (state.mode != Mode::Input && state.mode != Mode::Output)
    return "mode must be 0 (input) or 1 (output), not " +
           std::to_string(static_cast<int>(state.mode));
  return "level must be 0 (low) or 1 (high), not " + std::to_string(static_cast<int>(state.level));
}

Outcome outcomeOf(protocol::OutcomeClass outcome) {
  return static_cast<Outcome>(static_cast<int>(outcome));
}

std::string partial(const std::vector<std::uint8_t>& received, ReplyKind kind) {
  if (received.empty()) return {};
  return " (" + std::to_string(received.size()) + " of " +
         std::to_string(protocol::leastReplyBytes(kind)) +
         " bytes came: " + protocol::hexBytes(received) + ")";
}

Exchange writeModeExchange(int channel, ChannelState state) {
  return {protocol::writeModeRequest(static_cast<std::uint8_t>(channel),
                                     static_cast<std::uint8_t>(state.mode)),
          ReplyKind::Write, "mode"};
}

Exchange writeLevelExchange(int channel, ChannelState state) {
  return {protocol::writeStatusRequest(static_cast<std::uint8_t>(channel),
                                       static_cast<std::uint8_t>(state.level)),
          ReplyKind::Write, "level"};
}

// An empty result that keeps the room its strings and vectors have: a watch reads each of its
// targets into one result, and a rack's thousands of readings each round need none made anew.
void clearKeepingRoom(corvane::dio::Result& result) {
  corvane::dio::Result empty;
  empty.target = std::move(result.target);
  empty.message = std::move(result.message);
  empty.values = std::move(result.values);
  empty.channels = std::move(result.channels);
  empty.reply = std::move(result.reply);
  empty.message.clear();
  empty.values.clear();
  empty.channels.clear();
  empty.reply.clear();
  result = std::move(empty);
}

}  // namespace

std::optional<std::string> optionsProblem(const corvane::dio::Options& options, int parallel,
                                          const corvane::dio::WatchOptions& watch) {
  struct Bound {
    std::string_view name;
    long long value;
    long long least;
    long long most;
    std::string_view unit;
  };
  constexpr long long LONGEST = LONGEST_OPTION_TIME.count();
  const std::array<Bound, 6> bounds{{
      {"replyTimeout", options.replyTimeout.count(), 1, LONGEST, " ms"},
      {"connectTimeout", options.connectTimeout.count(), 1, LONGEST, " ms"},
      {"interruptEvery", options.interruptEvery.count(), 1, LONGEST, " ms"},
      {"parallel", parallel, 1, std::numeric_limits<int>::max(), ""},
      {"interval", watch.interval.count(), 1, LONGEST, " ms"},
      {"count", watch.count, 0, std::numeric_limits<int>::max(), ""},
  }};
  for (const Bound& bound : bounds) {
    if (bound.value >= bound.least && bound.value <= bound.most) continue;
    std::string range = std::to_string(bound.least) + std::string(bound.unit);
    range = bound.most == std::numeric_limits<int>::max()
                ? "at least " + range
                : range + " to " + std::to_string(bound.most) + std::string(bound.unit);
    return std::string(bound.name) + " must be " + range + ", not " + std::to_string(bound.value) +
           std::string(bound.unit);
  }
  return std::nullopt;
}

CommandRun::CommandRun(corvane::dio::Result& result, const Endpoint& endpoint,
                       const corvane::dio::Request& request, std::chrono::milliseconds replyTimeout,
                       std::optional<std::string> optionsProblem)
    : request_(request), replyTimeout_(replyTimeout), result_(result) {
  clearKeepingRoom(result_);
  result_.target = endpoint.target();
  result_.command = request.command;
  if (request.command == Command::Read || request.command == Command::Write)
    result_.channel = request.channel;
  if (optionsProblem) {
    finish(Outcome::Usage, *optionsProblem);
    return;
  }
  if (endpoint.problem) {
    finish(Outcome::Usage, *endpoint.problem);
    return;
  }
  switch (request.command) {
    case Command::Read:
      if (!validChannel(request.channel)) break;
      exchange_ = {protocol::readSingleRequest(static_cast<std::uint8_t>(request.channel)),
                   ReplyKind::ReadSingle, "read"};
      return;
    case Command::Write:
      if (!validChannel(request.channel)) break;
      if (!validState(request.setting)) {
        finish(Outcome::Usage, invalidState(request.setting));
        return;
      }
      exchange_ = writeModeExchange(request.channel, request.setting);
      return;
    case Command::ReadAll:
      exchange_ = {protocol::readByteRequest(), ReplyKind::ReadByte, "read"};
      return;
    case Command::WriteAll:
      for (const ChannelState& state : request.settings) {
        if (!validState(state)) {
          finish(Outcome::Usage, invalidState(state));
          return;
        }
      }
      exchange_ = writeModeExchange(0, request.settings[0]);
      return;
    default:
      finish(Outcome::Usage,
             "no such command: " + std::to_string(static_cast<int>(request.command)));
      return;
  }
  finish(Outcome::Usage, "channel must be 0-7, not " + std::to_string(request.channel));
}

CommandRun::Step CommandRun::judge(const ExchangeEnd& end) const {
  Step step;
  const std::string what(exchange_.what);
  switch (end.how) {
    case ExchangeEnd::How::ConnectFailed:
      step.outcome = Outcome::Connect;
      step.reason = "could not connect: " + end.reason;
      return step;
    case ExchangeEnd::How::Interrupted:
      step.outcome = Outcome::Timeout;
      step.reason = INTERRUPTED;
      return step;
    case ExchangeEnd::How::Flooded:
      step.outcome = Outcome::Malformed;
      step.reason = "malformed reply to the " + what + ": more than " +
                    std::to_string(UNASKED_LIMIT) + " bytes came unasked";
      return step;
    default:
      break;
  }
  const ReplyKind kind = exchange_.kind;
  step.check = protocol::checkReply(kind, end.received);
  const protocol::ReplyCheck& check = step.check;
  const auto badByte = [&] { return std::to_string(end.received[check.badOffset]); };
  const auto reply = [&] { return protocol::hexBytes(end.received); };
  step.outcome = outcomeOf(protocol::outcomeClassOf(check.outcome));
  switch (check.outcome) {
    case ReplyOutcome::Ok:
      break;
    case ReplyOutcome::Timeout:
      step.reason = end.how == ExchangeEnd::How::Closed
                        ? "connection closed while waiting for the reply to the " + what + " (" +
                              end.reason + ")"
                        : "no reply to the " + what + " within " +
                              std::to_string(replyTimeout_.count()) + " ms";
      step.reason += partial(end.received, kind);
      break;
    case ReplyOutcome::StatusFail:
      step.reason =
          "device refused the " + what + " (status " + badByte() + "; reply " + reply() + ")";
      break;
    case ReplyOutcome::LengthError:
      step.reason = "malformed reply to the " + what + ": data length " + badByte() + ", not " +
                    std::to_string(protocol::readReplyDataLength(kind)) + " (reply " + reply() +
                    ")";
      break;
    case ReplyOutcome::ModeError:
    case ReplyOutcome::LevelError:
      step.reason = "malformed reply to the " + what + ": " +
                    (check.outcome == ReplyOutcome::ModeError ? "mode" : "level") + " byte of ch" +
                    std::to_string(check.badChannel >= 0 ? check.badChannel : request_.channel) +
                    " is " + badByte() + " (reply " + reply() + ")";
      break;
  }
  return step;
}

void CommandRun::end(ExchangeEnd end) {
  if (done_) return;
  const Step step = judge(end);
  if (end.how == ExchangeEnd::How::Interrupted) result_.interrupted = true;
  // A malformed reply may have left the stream out of step; a timeout, a close, a flood or an
  // interruption has ended the exchange half way.
  mustClose_ = step.outcome == Outcome::Malformed ||
               (end.how != ExchangeEnd::How::Reply && end.how != ExchangeEnd::How::ConnectFailed);
  result_.reply = std::move(end.received);
  const bool ok = step.outcome == Outcome::Ok;
  switch (request_.command) {
    case Command::Read:
      if (!ok) return finish(step.outcome, step.reason);
      result_.values = {
          {request_.channel,
           {static_cast<Mode>(step.check.mode), static_cast<Level>(step.check.level)}}};
      return finish(Outcome::Ok, channelText(request_.channel, result_.values[0].state));
    case Command::ReadAll: {
      if (!ok) return finish(step.outcome, step.reason);
      corvane::dio::AllChannels all{};
      const protocol::ChannelStates states = step.check.states();
      result_.values.reserve(corvane::dio::CHANNEL_COUNT);  // one allocation, not four
      for (int channel = 0; channel < corvane::dio::CHANNEL_COUNT; ++channel) {
        const auto index = static_cast<std::size_t>(channel);
        all[index] = {static_cast<Mode>(states[index].mode),
                      static_cast<Level>(states[index].level)};
        result_.values.push_back({channel, all[index]});
      }
      // The state as write-all takes it back.
      const auto compact = corvane::dio::detail::compactSettingsText(all);
      return finish(Outcome::Ok, std::string_view(compact.data(), compact.size()));
    }
    case Command::Write:
      if (!ok) return finish(step.outcome, step.reason);
      if (exchange_.what == "mode") {
        // The level goes out only once the device has acknowledged the mode.
        exchange_ = writeLevelExchange(request_.channel, request_.setting);
        return;
      }
      result_.values = {{request_.channel, request_.setting}};
      return finish(Outcome::Ok, channelText(request_.channel, request_.setting) + " written");
    case Command::WriteAll:
      break;
  }
  // Write-all: as the tester's Write All, a failed channel does not stop the next, unless there
  // is no connection to write on (or the caller has asked to stop). Then each channel left
  // carries that reason, rather than trying to connect again and waiting out a connect timeout
  // of its own.
  const int channel = writeAllChannel_;
  const ChannelState setting = request_.settings[static_cast<std::size_t>(channel)];
  if (ok && exchange_.what == "mode") {
    exchange_ = writeLevelExchange(channel, setting);
    return;
  }
  result_.channels.push_back({channel, setting, step.outcome,
                              ok ? channelText(channel, setting) + " written" : step.reason,
                              result_.reply});
  if (end.how == ExchangeEnd::How::ConnectFailed || end.how == ExchangeEnd::How::Interrupted) {
    for (int left = channel + 1; left < corvane::dio::CHANNEL_COUNT; ++left)
      result_.channels.push_back(
          {left, request_.settings[static_cast<std::size_t>(left)], step.outcome, step.reason, {}});
    return finishWriteAll();
  }
  nextChannelOfWriteAll();
}

void CommandRun::nextChannelOfWriteAll() {
  if (++writeAllChannel_ == corvane::dio::CHANNEL_COUNT) return finishWriteAll();
  exchange_ = writeModeExchange(writeAllChannel_,
                                request_.settings[static_cast<std::size_t>(writeAllChannel_)]);
}

void CommandRun::finishWriteAll() {
  Outcome worst = Outcome::Ok;
  int written = 0;
  for (const corvane::dio::ChannelResult& one : result_.channels) {
    worst = std::max(worst, one.outcome);
    if (one.outcome == Outcome::Ok) ++written;
  }
  // An interrupted write-all says so, whatever its channels came to.
  if (result_.interrupted) return finish(Outcome::Timeout, INTERRUPTED);
  finish(worst, std::to_string(written) + " of " + std::to_string(corvane::dio::CHANNEL_COUNT) +
                    " channels written");
}

void CommandRun::finish(Outcome outcome, std::string_view message) {
  result_.outcome = outcome;
  result_.message.assign(message);
  done_ = true;
}

}  // namespace client
