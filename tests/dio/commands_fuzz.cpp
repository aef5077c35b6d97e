// Feeds arbitrary device replies to the click handlers and checks what must hold whatever the
// device sends: each send message is followed by exactly one outcome message, every request is
// 4 or 6 bytes, and the lists only ever hold a choice the window offers.
//
// Input: one byte choosing the handler and channel, then receives, each a length byte followed
// by that many bytes (a zero length is a receive that finds no data).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dio/commands.h"
#include "dio/messages.h"
#include "fixtures/fake_socket_api.h"
#include "net/connection.h"

namespace {

using Receive = fixtures::FakeSocketApi::Receive;

class Lists : public dio::ChannelLists {
 public:
  std::array<int, 8> modes{-1, 0, 1, -1, 0, 1, -1, 0};
  std::array<int, 8> levels{1, -1, 0, 1, -1, 0, 1, -1};
  int modeIndex(int ch) const override { return modes.at(static_cast<std::size_t>(ch)); }
  int levelIndex(int ch) const override { return levels.at(static_cast<std::size_t>(ch)); }
  void setModeIndex(int ch, int i) override { modes.at(static_cast<std::size_t>(ch)) = i; }
  void setLevelIndex(int ch, int i) override { levels.at(static_cast<std::size_t>(ch)) = i; }
};

bool isSendMessage(std::string_view line) {
  return line == dio::MSG_SEND_WRITE_MODE || line == dio::MSG_SEND_WRITE_STATUS ||
         line == dio::MSG_SEND_READ_SINGLE || line == dio::MSG_SEND_READ_BYTE;
}

bool isOutcomeMessage(std::string_view line) {
  return line == dio::MSG_RESPONSE_TIMEOUT || line == dio::MSG_RESPONSE_STATUS_FAIL ||
         line == dio::MSG_RESPONSE_LENGTH_ERROR || line == dio::MSG_RESPONSE_MODE_ERROR ||
         line == dio::MSG_RESPONSE_LEVEL_ERROR || line == dio::MSG_RESPONSE_OK;
}

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fixtures::FakeSocketApi api;
  std::size_t at = 1;
  while (at < size) {
    const std::size_t length = data[at++];
    const std::size_t taken = length < size - at ? length : size - at;
    if (taken == 0) {
      api.recvScript.push_back(Receive::nothing());
    } else {
      api.recvScript.push_back(Receive::data(fixtures::Bytes(data + at, data + at + taken)));
    }
    at += taken;
  }

  std::vector<std::string> log;
  net::Connection connection{api, [&log](std::string_view text) { log.emplace_back(text); }};
  connection.Connected = 1;
  dio::DioCommands commands{connection, [&log](std::string_view text) { log.emplace_back(text); }};
  Lists lists;
  const Lists before = lists;
  const int channel = data[0] & 7;
  switch ((data[0] >> 3) & 3) {
    case 0:
      commands.writeRow(channel, lists);
      break;
    case 1:
      commands.readRow(channel, lists);
      break;
    case 2:
      commands.writeAll(lists);
      break;
    default:
      commands.readAll(lists);
      break;
  }

  require(log.size() % 2 == 0);
  for (std::size_t i = 0; i < log.size(); i += 2) {
    require(isSendMessage(log[i]));
    require(isOutcomeMessage(log[i + 1]));
  }
  require(api.sent.size() * 2 == log.size());
  for (const auto& request : api.sent) require(request.size() == 4 || request.size() == 6);
  for (std::size_t ch = 0; ch < 8; ++ch) {
    const bool modeKept = lists.modes[ch] == before.modes[ch];
    const bool levelKept = lists.levels[ch] == before.levels[ch];
    require(modeKept || lists.modes[ch] == 0 || lists.modes[ch] == 1);
    require(levelKept || lists.levels[ch] == 0 || lists.levels[ch] == 1);
  }
  return 0;
}
