#include "client/text_detail.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace corvane::dio::detail {

namespace {

void appendEscaped(std::string& out, char c) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  switch (c) {
    case '\\':
      out += "\\\\";
      return;
    case '"':
      out += "\\\"";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      break;
  }
  if (byte < 0x20 || byte >= 0x7f) {
    out += "\\x";
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0x0f];
  } else {
    out += c;
  }
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) appendEscaped(out, c);
  return out;
}

std::string quotedText(std::string_view text, std::size_t limit) {
  std::string out = "\"";
  std::string one;
  for (const char c : text) {
    one.clear();
    appendEscaped(one, c);
    // The escaped form only grows: once past the limit, the whole is too, and the rest is not
    // escaped at all (a 10 MB line costs no more than a short one).
    if (out.size() - 1 + one.size() > limit)
      return out + "\"... (" + std::to_string(text.size()) + " bytes)";
    out += one;
  }
  return out + '"';
}

namespace {

// " output high" and the three others, by mode and level: a channel's words copied whole.
struct StateWords {
  std::array<char, 16> text{};
  std::size_t size = 0;
};

constexpr std::array<StateWords, 4> STATE_WORDS = [] {
  std::array<StateWords, 4> all{};
  for (std::size_t mode = 0; mode < 2; ++mode) {
    for (std::size_t level = 0; level < 2; ++level) {
      StateWords& words = all[mode * 2 + level];
      for (const std::string_view word : {MODE_NAMES[mode], LEVEL_NAMES[level]}) {
        words.text[words.size++] = ' ';
        for (const char c : word) words.text[words.size++] = c;
      }
    }
  }
  return all;
}();

}  // namespace

char* writeChannelText(char* at, int channel, ChannelState state) {
  *at++ = 'c';
  *at++ = 'h';
  if (channel >= 0 && channel < 10)
    *at++ = static_cast<char>('0' + channel);
  else
    at = std::to_chars(at, at + 11, channel).ptr;
  const StateWords& words =
      STATE_WORDS[(state.mode == Mode::Output ? 2 : 0) + (state.level == Level::High ? 1 : 0)];
  std::copy(words.text.begin(), words.text.end(), at);
  return at + words.size;
}

void appendChannelText(std::string& out, int channel, ChannelState state) {
  std::array<char, CHANNEL_TEXT_MAX> text;
  out.append(text.data(), writeChannelText(text.data(), channel, state));
}

std::array<char, COMPACT_SETTINGS_SIZE> compactSettingsText(const AllChannels& settings) {
  std::array<char, COMPACT_SETTINGS_SIZE> text;
  text[CHANNEL_COUNT] = '/';
  for (std::size_t channel = 0; channel < CHANNEL_COUNT; ++channel) {
    text[channel] = settings[channel].mode == Mode::Output ? '1' : '0';
    text[CHANNEL_COUNT + 1 + channel] = settings[channel].level == Level::High ? '1' : '0';
  }
  return text;
}

std::string channelText(int channel, ChannelState state) {
  std::string text;
  appendChannelText(text, channel, state);
  return text;
}

}  // namespace corvane::dio::detail
