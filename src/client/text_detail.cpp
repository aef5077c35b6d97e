#include "client/text_detail.h"

#include <array>
#include <charconv>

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
  // A watch on a large rack writes this for every channel of every change: no temporary.
  std::array<char, 16> number{};
  const auto written = std::to_chars(number.data(), number.data() + number.size(), channel).ptr;
  out += "ch";
  out.append(number.data(), written);
  out += ' ';
  out += modeName(state.mode);
  out += ' ';
  out += levelName(state.level);
}

std::string channelText(int channel, ChannelState state) {
  std::string text;
  appendChannelText(text, channel, state);
  return text;
}

}  // namespace corvane::dio::detail
