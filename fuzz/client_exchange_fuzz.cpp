// libFuzzer target: one command of the library against arbitrary replies in arbitrary pieces,
// through the same run of exchanges and reply gathering that both engines drive, with no socket.
// The first bytes choose the command and its channel; then, for every exchange the run asks
// for, a control byte says how the exchange ends (a reply in pieces whose sizes come from the
// input, a timeout or a close after what came, a connect failure, a flood, an interruption), and
// the input's bytes are what the device sent. Checked for every input:
//   - the run asks for at most the exchanges its command takes (16 for write-all) and ends;
//   - every request it asks to send is what the codec's builders make;
//   - its result has a class and words, the values a success must carry, and for write-all one
//     result per channel and "N of 8 channels written" that counts the good ones;
//   - a reply that passes the shared checks is never reported as anything but success.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "client/command_run.h"
#include "corvane/dio.h"
#include "protocol/reply_check.h"

namespace {

namespace dio = corvane::dio;
using client::ExchangeEnd;

void require(bool holds) {
  if (!holds) std::abort();
}

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool empty() const { return at_ >= bytes_.size(); }
  std::uint8_t byte() { return empty() ? 0 : bytes_[at_++]; }
  std::span<const std::uint8_t> take(std::size_t count) {
    count = std::min(count, bytes_.size() - std::min(at_, bytes_.size()));
    const auto piece = bytes_.subspan(at_, count);
    at_ += count;
    return piece;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

bool isBuiltRequest(const client::Exchange& exchange) {
  const auto wire = exchange.request.wire();
  const std::uint8_t command = wire[protocol::OFFSET_COMMAND];
  const std::uint8_t channel = wire[protocol::OFFSET_REQUEST_CHANNEL];
  protocol::Request built;
  switch (command) {
    case protocol::DIO_CMD_READ_SINGLE:
      built = protocol::readSingleRequest(channel);
      break;
    case protocol::DIO_CMD_READ_BYTE:
      built = protocol::readByteRequest();
      break;
    case protocol::DIO_CMD_WRITE_MODE:
      built = protocol::writeModeRequest(channel, wire[protocol::OFFSET_REQUEST_VALUE]);
      break;
    case protocol::DIO_CMD_WRITE_STATUS:
      built = protocol::writeStatusRequest(channel, wire[protocol::OFFSET_REQUEST_VALUE]);
      break;
    default:
      return false;
  }
  return std::ranges::equal(built.wire(), wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input({data, size});
  dio::Request request;
  const std::uint8_t choice = input.byte();
  request.command = static_cast<dio::Command>(choice % 4);
  request.channel = (choice >> 2) % 9;  // 8 is out of range: a usage error
  request.setting = {static_cast<dio::Mode>(input.byte() % 2),
                     static_cast<dio::Level>(input.byte() % 2)};
  for (dio::ChannelState& state : request.settings) {
    const std::uint8_t bits = input.byte();
    state = {static_cast<dio::Mode>(bits & 1), static_cast<dio::Level>((bits >> 1) & 1)};
  }

  dio::Result ran;
  client::CommandRun run(ran, {"127.0.0.1", 5001}, request, std::chrono::milliseconds(300));
  client::ReplyGatherer gatherer;
  int exchanges = 0;
  bool judgedGood = true;  // every reply so far passed the checks
  while (const client::Exchange* exchange = run.next()) {
    require(++exchanges <= 2 * dio::CHANNEL_COUNT);
    require(isBuiltRequest(*exchange));
    const std::uint8_t control = input.byte();
    ExchangeEnd end;
    switch (control % 8) {
      case 0:
        end.how = ExchangeEnd::How::ConnectFailed;
        end.reason = "Connection refused";
        break;
      case 1:
        end.how = ExchangeEnd::How::Flooded;
        break;
      case 2:
        end.how = ExchangeEnd::How::Interrupted;
        break;
      default: {
        // Pieces until the reply is whole or the input runs out; then a timeout or a close.
        gatherer.start(protocol::leastReplyBytes(exchange->kind));
        bool whole = false;
        while (!whole && !input.empty()) whole = gatherer.take(input.take(1 + input.byte() % 24));
        end.how = whole              ? ExchangeEnd::How::Reply
                  : control % 8 == 3 ? ExchangeEnd::How::Closed
                                     : ExchangeEnd::How::TimedOut;
        if (end.how == ExchangeEnd::How::Closed) end.reason = "the device closed the connection";
        end.received = gatherer.release();
        break;
      }
    }
    if (end.how != ExchangeEnd::How::Reply ||
        protocol::checkReply(exchange->kind, end.received).outcome != protocol::ReplyOutcome::Ok)
      judgedGood = false;
    run.end(std::move(end));
  }

  const dio::Result& result = ran;
  require(run.done());
  require(!result.message.empty());
  const int outcome = static_cast<int>(result.outcome);
  require(outcome == 0 || (outcome >= 2 && outcome <= 6));
  if (result.outcome == dio::Outcome::Usage) {
    require(exchanges == 0);
    return 0;
  }
  switch (request.command) {
    case dio::Command::Read:
    case dio::Command::Write:
      require(result.ok() == judgedGood);
      require(result.values.size() == (result.ok() ? 1u : 0u));
      break;
    case dio::Command::ReadAll:
      require(result.ok() == judgedGood);
      require(result.values.size() == (result.ok() ? 8u : 0u));
      if (result.ok())
        require(result.message == dio::compactSettings([&] {
                  dio::AllChannels all{};
                  for (const auto& value : result.values)
                    all[static_cast<std::size_t>(value.channel)] = value.state;
                  return all;
                }()));
      break;
    case dio::Command::WriteAll: {
      require(result.channels.size() == static_cast<std::size_t>(dio::CHANNEL_COUNT));
      const auto good =
          std::count_if(result.channels.begin(), result.channels.end(),
                        [](const auto& one) { return one.outcome == dio::Outcome::Ok; });
      if (result.message != "interrupted")
        require(result.message == std::to_string(good) + " of " +
                                      std::to_string(dio::CHANNEL_COUNT) + " channels written");
      require(result.ok() == (good == dio::CHANNEL_COUNT));
      break;
    }
  }
  return 0;
}
