#include "dio/commands.h"

#include "dio/await_response.h"
#include "dio/messages.h"

namespace dio {

namespace {

bool isBit(std::uint8_t value) {
  return value == 0 || value == 1;
}

// A list index reaches the device as its low byte, so -1 (nothing chosen) becomes 0xFF.
std::uint8_t lowByte(int index) {
  return static_cast<std::uint8_t>(index & 0xFF);
}

int bitOf(int word, int channel) {
  return (word >> channel) & 1;
}

}  // namespace

void DioCommands::sendRequest(const DioFrame& frame, std::size_t wireSize) {
  // Ignored on purpose: a failed send shows as a timeout of the wait that follows.
  (void)connection_.api().send(connection_.Sock, frame.data(), static_cast<int>(wireSize), 0);
}

bool DioCommands::awaitAcceptedReply(DioFrame& frame, std::size_t leastBytes) {
  if (!AwaitResponse(connection_.api(), connection_.Sock, frame, leastBytes)) {
    log(MSG_RESPONSE_TIMEOUT);
    return false;
  }
  if (frame.status() != STATUS_OK) {
    log(MSG_RESPONSE_STATUS_FAIL);
    return false;
  }
  return true;
}

void DioCommands::WriteSingleDIO(std::uint8_t channel, std::uint8_t mode, std::uint8_t level) {
  // One zeroed buffer for both requests: the status request's trailing byte is whatever the
  // mode reply left there, never uninitialised memory.
  DioFrame frame{};

  sendRequest(frame, frame.setWriteMode(channel, mode));
  log(MSG_SEND_WRITE_MODE);
  if (!awaitAcceptedReply(frame, WRITE_REPLY_SIZE)) return;
  log(MSG_RESPONSE_OK);

  sendRequest(frame, frame.setWriteStatus(channel, level));
  log(MSG_SEND_WRITE_STATUS);
  if (!awaitAcceptedReply(frame, WRITE_REPLY_SIZE)) return;
  log(MSG_RESPONSE_OK);
}

bool DioCommands::ReadSingleDIO(std::uint8_t channel, int& mode, int& level) {
  DioFrame frame{};

  sendRequest(frame, frame.setReadSingle(channel));
  log(MSG_SEND_READ_SINGLE);
  if (!awaitAcceptedReply(frame, READ_SINGLE_REPLY_SIZE)) return false;
  if (frame.dataLength() != READ_SINGLE_REPLY_DATA_LENGTH) {
    log(MSG_RESPONSE_LENGTH_ERROR);
    return false;
  }
  const std::uint8_t replyMode = frame.at(READ_SINGLE_OFFSET_MODE);
  if (!isBit(replyMode)) {
    log(MSG_RESPONSE_MODE_ERROR);
    return false;
  }
  const std::uint8_t replyLevel = frame.at(READ_SINGLE_OFFSET_LEVEL);
  if (!isBit(replyLevel)) {
    log(MSG_RESPONSE_LEVEL_ERROR);
    return false;
  }
  mode = replyMode;
  level = replyLevel;
  log(MSG_RESPONSE_OK);
  return true;
}

bool DioCommands::ReadByteDIO(int& modes, int& levels) {
  DioFrame frame{};

  sendRequest(frame, frame.setReadByte());
  log(MSG_SEND_READ_BYTE);
  if (!awaitAcceptedReply(frame, READ_BYTE_REPLY_SIZE)) return false;
  if (frame.dataLength() != READ_BYTE_REPLY_DATA_LENGTH) {
    log(MSG_RESPONSE_LENGTH_ERROR);
    return false;
  }
  modes = 0;
  levels = 0;
  // Value bytes in offset order: the first bad one decides the message.
  for (int channel = 0; channel < CHANNEL_COUNT; ++channel) {
    const std::uint8_t mode = frame.at(readByteModeOffset(channel));
    if (!isBit(mode)) {
      log(MSG_RESPONSE_MODE_ERROR);
      return false;
    }
    modes |= mode << channel;
    const std::uint8_t level = frame.at(readByteLevelOffset(channel));
    if (!isBit(level)) {
      log(MSG_RESPONSE_LEVEL_ERROR);
      return false;
    }
    levels |= level << channel;
  }
  log(MSG_RESPONSE_OK);
  return true;
}

void DioCommands::writeChannelFromLists(int channel, const ChannelLists& lists) {
  WriteSingleDIO(lowByte(channel), lowByte(lists.modeIndex(channel)),
                 lowByte(lists.levelIndex(channel)));
}

void DioCommands::writeRow(int channel, ChannelLists& lists) {
  if (!connection_.CheckConnected()) return;
  writeChannelFromLists(channel, lists);
}

void DioCommands::readRow(int channel, ChannelLists& lists) {
  if (!connection_.CheckConnected()) return;
  int mode = 0;
  int level = 0;
  if (!ReadSingleDIO(lowByte(channel), mode, level)) return;
  lists.setModeIndex(channel, mode);
  lists.setLevelIndex(channel, level);
}

void DioCommands::writeAll(ChannelLists& lists) {
  // The connection is tested once, not between channels.
  if (!connection_.CheckConnected()) return;
  for (int channel = 0; channel < CHANNEL_COUNT; ++channel) {
    writeChannelFromLists(channel, lists);
  }
}

void DioCommands::readAll(ChannelLists& lists) {
  if (!connection_.CheckConnected()) return;
  int modes = 0;
  int levels = 0;
  if (!ReadByteDIO(modes, levels)) return;
  for (int channel = 0; channel < CHANNEL_COUNT; ++channel) {
    lists.setModeIndex(channel, bitOf(modes, channel));
    lists.setLevelIndex(channel, bitOf(levels, channel));
  }
}

}  // namespace dio
