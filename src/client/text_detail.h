#pragma once
// What the library's text functions and corvane-dio word alike: the user's text in a message,
// the words a mode and a level may be written in, and a channel's state.

#include <string>
#include <string_view>

#include "corvane/dio.h"

namespace corvane::dio::detail {

inline constexpr std::string_view MODE_WORDS = "in, input, 0, out, output or 1";
inline constexpr std::string_view LEVEL_WORDS = "low, 0, high or 1";

// User text as messages show it: every byte that could cut, garble or hide the line (a NUL, a
// control byte, a byte from 0x7f up) written as an escape, so that what a file or an argument
// held is told exactly and the message stays one line. \\ and \" for the backslash and the
// quote, \t \n \r for those, \xNN for the rest: 10.0.0.1\x00x.
std::string escaped(std::string_view text);
// The same in double quotes: "10.0.0.1\x00x".
std::string quotedText(std::string_view text);

// "ch5 output high", appended to `out` (a fleet's output words eight of them a device).
void appendChannelText(std::string& out, int channel, ChannelState state);
std::string channelText(int channel, ChannelState state);

}  // namespace corvane::dio::detail
