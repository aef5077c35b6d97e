#pragma once
// What the library's text functions and corvane-dio word alike: the user's text in a message,
// the words a mode and a level may be written in, and a channel's state.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "corvane/dio.h"

namespace corvane::dio::detail {

inline constexpr std::string_view MODE_WORDS = "in, input, 0, out, output or 1";
inline constexpr std::string_view LEVEL_WORDS = "low, 0, high or 1";

// User text with every byte that could cut, garble or hide the line (a NUL, a control byte, a
// byte from 0x7f up) written as an escape, so that what a file or an argument held is told
// exactly and the message stays one line. \\ and \" for the backslash and the quote, \t \n \r
// for those, \xNN for the rest: 10.0.0.1\x00x. Whole: for the log's record of the command line.
std::string escaped(std::string_view text);

// How many characters of user text a message shows: a line of a file, or an argument, may be
// megabytes long, and the message must still be read.
inline constexpr std::size_t QUOTED_TEXT_LIMIT = 80;

// User text as every message shows it: escaped as above, in double quotes, "10.0.0.1\x00x".
// Text whose escaped form is longer than `limit` characters is cut there (never inside an
// escape), and its length in bytes follows: "aaaa"... (10000140 bytes).
std::string quotedText(std::string_view text, std::size_t limit = QUOTED_TEXT_LIMIT);

// A mode's and a level's words, by their value.
inline constexpr std::array<std::string_view, 2> MODE_NAMES = {"input", "output"};
inline constexpr std::array<std::string_view, 2> LEVEL_NAMES = {"low", "high"};

// Room for the longest channel text, "ch-2147483648 output high", and a little more that the
// writing may use.
inline constexpr std::size_t CHANNEL_TEXT_MAX = 32;
// "ch5 output high", written at `at`, which has room for CHANNEL_TEXT_MAX characters; returns
// where it ends. A fleet's output words eight of them a device, straight into what it holds.
char* writeChannelText(char* at, int channel, ChannelState state);
// The same, appended to `out`, or made on its own.
void appendChannelText(std::string& out, int channel, ChannelState state);
std::string channelText(int channel, ChannelState state);

// The state as write-all takes it back, "00100000/00100000", its modes then its levels.
inline constexpr std::size_t COMPACT_SETTINGS_SIZE = 2 * CHANNEL_COUNT + 1;
std::array<char, COMPACT_SETTINGS_SIZE> compactSettingsText(const AllChannels& settings);

}  // namespace corvane::dio::detail
