/*
 * Keeps one device's channels and turns each framed request into reply bytes. answer() parses the
 * request, carries it out unless it is refused, then builds the reply from the reported state.
 * Client writes and outside drives both end in refresh(), which works out what a channel now
 * reports, marks level changes for takeLevelChanges() and rebuilds the stored reply to a read of
 * all channels.
 */
#include "sim/device.h"

namespace sim {

using protocol::ParsedRequest;

std::optional<protocol::Reply> DeviceState::answer(std::span<const std::uint8_t> request,
                                                   const ReplyFaults& faults) {
  protocol::Reply out;
  if (!answer(request, faults, out)) return std::nullopt;
  return out;
}

bool DeviceState::answer(std::span<const std::uint8_t> request, const ReplyFaults& faults,
                         protocol::Reply& out) {
  if (faults.silent) return false;
  const ParsedRequest parsed = protocol::parseRequest(request);
  std::uint8_t status = protocol::STATUS_OK;
  // An empty failCommand equals no command, so without that fault only malformed requests are
  // refused.
  if (parsed.kind == ParsedRequest::Kind::Malformed || faults.failCommand == parsed.command) {
    status = protocol::STATUS_FAIL;
  } else {
    carryOut(parsed);
  }
  reply(parsed, status, faults, out);
  // Changes the finished copy in `out`, so the stored reply keeps its right length.
  if (faults.badDataLength) ++out.bytes[protocol::OFFSET_DATA_LENGTH];
  return true;
}

void DeviceState::drive(int channel, Drive by, std::uint8_t level) {
  Channel& held = channels_[index(channel)];
  held.drive = by;
  held.driven = level;
  refresh(index(channel));
}

void DeviceState::release(int channel) {
  channels_[index(channel)].drive = Drive::None;
  refresh(index(channel));
}

// A level that went high and low again between two calls still has its bit set: bits record
// changes, not a difference.
std::uint8_t DeviceState::takeLevelChanges() {
  const std::uint8_t changes = levelChanges_;
  levelChanges_ = 0;
  return changes;
}

inline void DeviceState::carryOut(const ParsedRequest& request) {
  switch (request.kind) {
    case ParsedRequest::Kind::WriteMode:
      channels_[request.channel].mode = request.value;
      break;
    case ParsedRequest::Kind::WriteStatus:
      channels_[request.channel].written = request.value;
      break;
    default:
      return;  // the reads change nothing
  }
  // Needed after a mode write too: an input held high with 0 written reads 0 once it becomes an
  // output.
  refresh(request.channel);
}

// An input held from outside reads what holds it; an output, or an input nothing holds, reads
// what was written to it.
void DeviceState::refresh(std::size_t channel) {
  const Channel& state = channels_[channel];
  const bool held = state.mode == 0 && state.drive != Drive::None;
  const protocol::ChannelState now{state.mode, held ? state.driven : state.written};
  if (now.level != reported_[channel].level)
    levelChanges_ = static_cast<std::uint8_t>(levelChanges_ | (1u << channel));
  reported_[channel] = now;
  // Must follow the update of reported_, or a read of all channels would answer with the old state
  // while a single read gave the new one.
  readByteOk_ = protocol::readByteReply(protocol::STATUS_OK, reported_);
}

inline void DeviceState::reply(const ParsedRequest& request, std::uint8_t status,
                               const ReplyFaults& faults, protocol::Reply& out) const {
  // A refused read still carries the state: only the status says it failed.
  const auto shown = [&](protocol::ChannelState state) {
    // `state` is a copy, so the bad values reach the reply and never the device's own state.
    if (faults.badMode) state.mode = BAD_VALUE;
    if (faults.badLevel) state.level = BAD_VALUE;
    return state;
  };
  switch (request.kind) {
    case ParsedRequest::Kind::ReadSingle:
      out = protocol::readSingleReply(status, request.channel, shown(reported_[request.channel]));
      return;
    case ParsedRequest::Kind::ReadByte: {
      if (!faults.badMode && !faults.badLevel) {
        out = status == protocol::STATUS_OK ? readByteOk_
                                            : protocol::readByteReply(status, reported_);
        return;
      }
      protocol::ChannelStates states;
      for (std::size_t channel = 0; channel < states.size(); ++channel)
        states[channel] = shown(reported_[channel]);
      out = protocol::readByteReply(status, states);
      return;
    }
    default:  // the writes, and a malformed request's refusal: header only
      out = protocol::headerReply(request.command, status);
      return;
  }
}

}  // namespace sim
