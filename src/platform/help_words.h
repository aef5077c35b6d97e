#pragma once
// What the programs' --help says of the system they run on: how a run is stopped and what it
// then exits with, and, on Windows, what differs from Linux.

#include <string_view>

namespace platform {

#if defined(_WIN32)
inline constexpr std::string_view STOP_KEYS = "Ctrl-C (or Ctrl-Break, or the console closing)";
inline constexpr std::string_view STOP_EXIT =
    "exits with 128 plus the number of the signal Linux would have had: 130 for Ctrl-C, 149 for "
    "Ctrl-Break, 129 for the console closing";
inline constexpr std::string_view SERVER_STOP_KEYS = "Ctrl-C or Ctrl-Break";
inline constexpr std::string_view SYSTEM_NOTE =
    "On Windows: files may come from any Windows editor (a UTF-8 byte order mark and CRLF line "
    "ends are read as Linux reads LF); paths take \\ or /, spaces and any letters; what is shown "
    "in a console is shown in UTF-8 whatever its code page; Ctrl-C, Ctrl-Break and closing the "
    "console stop a run as SIGINT, SIGTERM and SIGHUP do on Linux.";
#else
inline constexpr std::string_view STOP_KEYS = "Ctrl-C (SIGINT, SIGTERM or SIGHUP)";
inline constexpr std::string_view STOP_EXIT = "exits with 128 plus the signal's number";
inline constexpr std::string_view SERVER_STOP_KEYS = "SIGINT or SIGTERM";
inline constexpr std::string_view SYSTEM_NOTE = "";
#endif

}  // namespace platform
