#pragma once
// What corvane-dio reads from files: hosts files (--hosts-file) and the SETTINGS that write-all
// takes from a file (@FILE) or standard input (-), read-all's own output among them. Any file
// that can be read to its end will do: a regular file, standard input, a pipe, <(...), a FIFO.
// Lines may end in LF or CRLF, and a UTF-8 byte order mark may stand first, as Windows editors
// write them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/dio.h"

namespace cli {

// The path that names standard input.
inline constexpr std::string_view STANDARD_INPUT = "-";

// More than any rack's hosts file: a path that never ends (/dev/zero) is refused, not read for
// ever.
inline constexpr std::size_t MAX_INPUT_BYTES = 16 * 1024 * 1024;

// More devices than one run is for: beyond it, a typo in a port range (or many of them) is
// refused rather than taken for a million targets.
inline constexpr std::size_t MAX_TARGETS = 65536;

// All that `path` holds, read to its end; nothing when it cannot be read, and `error` says why
// in the system's words (or that it holds more than MAX_INPUT_BYTES).
std::optional<std::string> readWhole(const std::string& path, std::string& error);

// How messages name a path: "standard input" for "-", else the path, quoted when it holds a
// byte that would garble the line, and cut as other quoted text is when it is longer than any
// path a file can have.
std::string shownPath(std::string_view path);

// Targets, one a line as for -H (a port range gives one per port); blank lines and text from '#'
// on are ignored. A malformed line gives nothing, and `error` names the file and the line; so
// does a file that names no target, or more than MAX_TARGETS.
std::optional<std::vector<corvane::dio::Target>> parseHostsFile(std::string_view path,
                                                                std::string_view content,
                                                                std::string& error);

// write-all's SETTINGS as a file holds them: read-all's plain output for one device (eight lines
// "chN MODE LEVEL", in any order) or one line of SETTINGS in either form; blank lines and text
// from '#' on are ignored. Otherwise nothing, and `error` says what is wrong where.
std::optional<corvane::dio::AllChannels> parseSettingsFile(std::string_view path,
                                                           std::string_view content,
                                                           std::string& error);

}  // namespace cli
