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

void appendChannelText(std::string& out, int channel, ChannelState state) {
  // A rack's read-all and watch write this for every channel: made on the stack, appended once.
  std::array<char, 48> text{};
  char* at = std::copy_n("ch", 2, text.data());
  at = std::to_chars(at, text.data() + 16, channel).ptr;
  for (const std::string_view word : {modeName(state.mode), levelName(state.level)}) {
    *at++ = ' ';
    at = std::copy(word.begin(), word.end(), at);
  }
  out.append(text.data(), at);
}

std::string channelText(int channel, ChannelState state) {
  std::string text;
  appendChannelText(text, channel, state);
  return text;
}

}  // namespace corvane::dio::detail
