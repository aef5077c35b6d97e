#include "client/text_detail.h"

namespace corvane::dio::detail {

std::string escaped(std::string_view text) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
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
  return out;
}

std::string quotedText(std::string_view text) {
  return '"' + escaped(text) + '"';
}

void appendChannelText(std::string& out, int channel, ChannelState state) {
  out += "ch";
  out += std::to_string(channel);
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
