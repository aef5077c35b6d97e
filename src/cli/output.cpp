#include "cli/output.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "cli/input_files.h"
#include "cli/options.h"
#include "client/text_detail.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "protocol/hex.h"

namespace cli {

namespace {

using Json = nlohmann::json;

// What held lines may come to before they are written all the same: a rack's turn of the loop
// may hand over thousands of results, and their lines need not wait in memory for its end.
constexpr std::size_t MOST_HELD_BYTES = 64 * 1024;

std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
  return protocol::hexBytes(bytes);
}

Json valueJson(int channel, dio::ChannelState state) {
  return {{"channel", channel},
          {"mode", dio::modeName(state.mode)},
          {"level", dio::levelName(state.level)}};
}

Json valuesJson(const std::vector<dio::ChannelValue>& values) {
  Json array = Json::array();
  for (const dio::ChannelValue& value : values)
    array.push_back(valueJson(value.channel, value.state));
  return array;
}

void putOutcome(Json& object, dio::Outcome outcome, const std::string& message,
                const std::vector<std::uint8_t>& reply) {
  object["class"] = static_cast<int>(outcome);
  object["outcome"] = dio::outcomeName(outcome);
  object["message"] = message;
  if (!reply.empty()) object["reply"] = hexBytes(reply);
}

// Keys in the order of their names, as the program has always printed them.
Json resultJson(const dio::Result& result, std::string_view command) {
  Json object = {{"target", result.target.name()},
                 {"command", command},
                 {"elapsed_us", result.elapsed.count()}};
  if (result.channel >= 0) object["channel"] = result.channel;
  putOutcome(object, result.outcome, result.message, result.reply);
  if (result.ok() && !result.values.empty()) object["values"] = valuesJson(result.values);
  if (!result.channels.empty()) {
    Json channels = Json::array();
    for (const dio::ChannelResult& one : result.channels) {
      Json channel = valueJson(one.channel, one.setting);
      putOutcome(channel, one.outcome, one.message, one.reply);
      channels.push_back(std::move(channel));
    }
    object["channels"] = std::move(channels);
  }
  return object;
}

std::string jsonLine(const Json& object) {
  // Text that is not UTF-8 is replaced, never thrown about.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string counted(int count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

}  // namespace

Output::Output(OutputSettings settings, int out, int err, int log, std::string logPath,
               std::chrono::steady_clock::time_point start)
    : settings_(settings),
      out_(out),
      err_(err),
      log_(log),
      logPath_(std::move(logPath)),
      start_(start),
      outIsPipe_(platform::isPipeOrSocket(out_)) {}

bool Output::readerGone() {
  if (!outIsPipe_ || failed() || !platform::readerGone(out_)) return false;
  failedFd_ = out_;
  failedError_ = EPIPE;
  return true;
}

void Output::started(std::span<const char* const> arguments) {
  if (log_ < 0) return;
  std::string run = "run:";
  for (const char* argument : arguments) run += ' ' + dio::detail::escaped(argument);
  logPending_ += isoTime(std::chrono::system_clock::now()) + ' ' + run + '\n';
  flush();
}

void Output::line(int fd, std::string_view body, std::string_view time, bool timeShown) {
  gatherFor(fd);
  if (timeShown) {
    pending_ += time;
    pending_ += ' ';
  }
  pending_ += body;
  pending_ += '\n';
  if (log_ < 0) return;
  logPending_ += time.empty() ? isoTime(std::chrono::system_clock::now()) : std::string(time);
  logPending_ += ' ';
  logPending_ += body;
  logPending_ += '\n';
}

void Output::gatherFor(int fd) {
  // A change of stream writes out what the other one holds first: lines keep their order.
  if (fd != pendingFd_) writePending();
  pendingFd_ = fd;
}

bool Output::writeAll(int fd, std::string_view bytes) {
  if (failed()) return false;
  while (!bytes.empty()) {
    const long written = platform::writeSome(fd, bytes);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      failedFd_ = fd;
      failedError_ = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void Output::writePending() {
  if (!pending_.empty()) writeAll(pendingFd_, pending_);
  pending_.clear();  // keeps its room for the next result's lines
}

void Output::hold(bool held) {
  held_ = held;
  if (!held_) flush();
}

void Output::release() {
  if (!held_ || pending_.size() + logPending_.size() >= MOST_HELD_BYTES) flush();
}

void Output::flush() {
  writePending();
  if (!logPending_.empty()) writeAll(log_, logPending_);
  logPending_.clear();
}

std::string Output::failure() const {
  if (!failed()) return {};
  if (failedFd_ == out_ && failedError_ == EPIPE) return {};
  const std::string what = failedFd_ == log_   ? "log file " + shownPath(logPath_)
                           : failedFd_ == out_ ? std::string("standard output")
                                               : std::string("standard error");
  return "cannot write " + what + ": " + std::strerror(failedError_);
}

std::string Output::successPrefix(const dio::Target& target) const {
  std::string prefix;
  appendSuccessPrefix(prefix, target);
  return prefix;
}

void Output::appendSuccessPrefix(std::string& out, const dio::Target& target) const {
  if (!settings_.nameTargets) return;
  out += target.name();
  out += ' ';
}

std::string Output::failureLine(const dio::Result& result, std::string_view command) const {
  const std::string channel = result.channel >= 0 ? fmt::format(" ch{}", result.channel) : "";
  return fmt::format("{} {}{}: {}", result.target.name(), command, channel, result.message);
}

void Output::result(const dio::Result& result) {
  const std::string_view command = dio::commandName(result.command);
  if (settings_.json) {
    line(out_, jsonLine(resultJson(result, command)));
  } else if (result.command == dio::Command::WriteAll && !result.channels.empty()) {
    // Named once for all its lines.
    const std::string prefix = successPrefix(result.target);
    for (const dio::ChannelResult& one : result.channels) {
      if (one.outcome == dio::Outcome::Ok) {
        line(out_, prefix + one.message);
      } else {
        line(err_,
             fmt::format("{} write-all ch{}: {}", result.target.name(), one.channel, one.message));
      }
    }
  } else if (!result.ok()) {
    line(err_, failureLine(result, command));
  } else if (result.command == dio::Command::Write) {
    line(out_, successPrefix(result.target) + result.message);
  } else {
    channelLines(result.target, result.values);
  }
  release();
}

void Output::result(const dio::Result& result, std::string_view command,
                    const ResultExtras& extras) {
  if (settings_.json) {
    Json object = resultJson(result, command);
    if (extras.time) object["time"] = isoTime(*extras.time);
    if (extras.held) object["held_us"] = extras.held->count();
    if (extras.restored) object["restored"] = dio::levelName(*extras.restored);
    line(out_, jsonLine(object));
  } else if (result.ok()) {
    line(out_, successPrefix(result.target) + result.message);
  } else {
    line(err_, failureLine(result, command));
  }
  release();
}

void Output::note(std::string_view text, bool toError) {
  line(toError ? err_ : out_, text);
  flush();
}

void Output::channelLines(const dio::Target& target, const std::vector<dio::ChannelValue>& values,
                          std::string_view time, bool timeShown) {
  std::string& text = lineText_;
  text.clear();
  if (log_ >= 0) {
    // The log takes each line behind a time of its own.
    appendSuccessPrefix(text, target);
    const std::size_t prefix = text.size();
    for (const dio::ChannelValue& value : values) {
      text.resize(prefix);
      dio::detail::appendChannelText(text, value.channel, value.state);
      line(out_, text, time, timeShown);
    }
    return;
  }
  // A rack's read-all words eight lines a device: written straight into what is held.
  if (timeShown) {
    text += time;
    text += ' ';
  }
  appendSuccessPrefix(text, target);
  gatherFor(out_);
  const std::size_t start = pending_.size();
  pending_.resize(start + values.size() * (text.size() + dio::detail::CHANNEL_TEXT_MAX + 1));
  char* at = pending_.data() + start;
  for (const dio::ChannelValue& value : values) {
    at = std::copy(text.begin(), text.end(), at);
    at = dio::detail::writeChannelText(at, value.channel, value.state);
    *at++ = '\n';
  }
  pending_.resize(static_cast<std::size_t>(at - pending_.data()));
}

void Output::reading(const dio::WatchReading& reading) {
  const std::string time = isoTime(reading.time);
  const dio::Result& result = reading.result;
  const std::string_view command = commandName(CommandKind::Watch);
  if (settings_.json) {
    Json object = resultJson(result, command);
    object.erase("values");
    object["time"] = time;
    if (result.ok()) object["changes"] = valuesJson(reading.changes);
    line(out_, jsonLine(object), time);
  } else if (!result.ok()) {
    line(err_, failureLine(result, command), time, true);
  } else if (reading.changes.empty()) {
    line(out_, successPrefix(result.target) + "reading again, nothing changed", time, true);
  } else {
    channelLines(result.target, reading.changes, time, true);
  }
  release();
}

void Output::summary(const dio::WatchSummary& summary) {
  const std::string_view command = commandName(CommandKind::Watch);
  if (settings_.json) {
    line(out_, jsonLine({{"target", summary.target.name()},
                         {"command", command},
                         {"summary", true},
                         {"exchanges", summary.exchanges},
                         {"failures", summary.failures}}));
  } else {
    line(out_, fmt::format("{} {}: {}, {}", summary.target.name(), command,
                           counted(summary.exchanges, "exchange", "exchanges"),
                           counted(summary.failures, "failure", "failures")));
  }
  release();
}

void Output::trace(const dio::TraceEvent& event) {
  const double seconds = std::chrono::duration<double>(event.at - start_).count();
  const std::string name = event.target != nullptr ? event.target->name() : std::string("-");
  switch (event.kind) {
    case dio::TraceEvent::Kind::Sent:
    case dio::TraceEvent::Kind::Received:
      line(err_, fmt::format("+{:.6f} {} {} {}", seconds, name,
                             event.kind == dio::TraceEvent::Kind::Sent ? '>' : '<',
                             protocol::hexBytes(event.bytes)));
      break;
    case dio::TraceEvent::Kind::Event:
      line(err_, fmt::format("+{:.6f} {} * {}", seconds, name, event.text));
      break;
  }
  release();
}

}  // namespace cli
