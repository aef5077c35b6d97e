#include "protocol/reply_check.h"

#include "protocol/frame.h"

namespace protocol {

namespace {

ReplyCheck fail(ReplyCheck check, ReplyOutcome outcome, std::size_t offset, int channel = -1) {
  check.outcome = outcome;
  check.badOffset = offset;
  check.badChannel = channel;
  return check;
}

}  // namespace

ChannelStates ReplyCheck::states() const {
  ChannelStates all;
  for (int channel = 0; channel < CHANNEL_COUNT; ++channel)
    all[static_cast<std::size_t>(channel)] = {static_cast<std::uint8_t>((modes >> channel) & 1),
                                              static_cast<std::uint8_t>((levels >> channel) & 1)};
  return all;
}

std::size_t leastReplyBytes(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::Write:
      return WRITE_REPLY_SIZE;
    case ReplyKind::ReadSingle:
      return READ_SINGLE_REPLY_SIZE;
    case ReplyKind::ReadByte:
      break;
  }
  return READ_BYTE_REPLY_SIZE;
}

std::uint8_t readReplyDataLength(ReplyKind kind) {
  return kind == ReplyKind::ReadSingle ? READ_SINGLE_REPLY_DATA_LENGTH
                                       : READ_BYTE_REPLY_DATA_LENGTH;
}

ReplyCheck checkReply(ReplyKind kind, std::span<const std::uint8_t> reply) {
  ReplyCheck check;
  if (reply.size() < leastReplyBytes(kind)) return check;
  if (reply[OFFSET_STATUS] != STATUS_OK)
    return fail(check, ReplyOutcome::StatusFail, OFFSET_STATUS);

  switch (kind) {
    case ReplyKind::Write:
      break;
    case ReplyKind::ReadSingle:
      if (reply[OFFSET_DATA_LENGTH] != readReplyDataLength(kind))
        return fail(check, ReplyOutcome::LengthError, OFFSET_DATA_LENGTH);
      if (!isBit(reply[READ_SINGLE_OFFSET_MODE]))
        return fail(check, ReplyOutcome::ModeError, READ_SINGLE_OFFSET_MODE);
      if (!isBit(reply[READ_SINGLE_OFFSET_LEVEL]))
        return fail(check, ReplyOutcome::LevelError, READ_SINGLE_OFFSET_LEVEL);
      check.mode = reply[READ_SINGLE_OFFSET_MODE];
      check.level = reply[READ_SINGLE_OFFSET_LEVEL];
      break;
    case ReplyKind::ReadByte:
      if (reply[OFFSET_DATA_LENGTH] != readReplyDataLength(kind))
        return fail(check, ReplyOutcome::LengthError, OFFSET_DATA_LENGTH);
      // Value bytes in offset order: the first bad one decides; the words keep what came before.
      for (int channel = 0; channel < CHANNEL_COUNT; ++channel) {
        const std::uint8_t mode = reply[readByteModeOffset(channel)];
        if (!isBit(mode))
          return fail(check, ReplyOutcome::ModeError, readByteModeOffset(channel), channel);
        check.modes |= mode << channel;
        const std::uint8_t level = reply[readByteLevelOffset(channel)];
        if (!isBit(level))
          return fail(check, ReplyOutcome::LevelError, readByteLevelOffset(channel), channel);
        check.levels |= level << channel;
      }
      break;
  }
  check.outcome = ReplyOutcome::Ok;
  return check;
}

}  // namespace protocol
