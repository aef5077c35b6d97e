#pragma once
// Files and the standard streams as the command-line programs use them, in one place: paths are
// UTF-8 on every system, bytes go out as they are given (lines end in LF on Windows too), and
// text for a Windows console is written as the console's own UTF-16, so that any name shows as
// it is spelt whatever the console's code page. Errors are errno values, as the C library's.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr int STANDARD_INPUT = 0;
inline constexpr int STANDARD_OUTPUT = 1;
inline constexpr int STANDARD_ERROR = 2;

// Sets the standard streams up before anything is read or written: on Windows, bytes pass
// unchanged (no CR added before LF, none taken away).
void prepareStandardStreams();

// The program's arguments in UTF-8, the program first: on Windows, read from the command line
// the system keeps in UTF-16, whatever the code page.
std::vector<std::string> programArguments(int argc, char* argv[]);

// A standard descriptor that is closed is taken by something opened later (a socket, the log),
// and what is printed would land there: it is held by the null device opened the other way, so
// that printing to it fails as printing to a closed one does.
void holdClosedStandardDescriptors();

// -1 with errno set when it cannot be opened. Neither is inherited by a program started later.
int openForReading(const std::string& path);
int openForAppending(const std::string& path);
void closeFile(int fd);

// Bytes written or read (0 at the end of input), or -1 with errno set.
long writeSome(int fd, std::string_view bytes);
long readSome(int fd, char* into, std::size_t size);

// Whether `fd` is a pipe or a socket, whose reader may go away.
bool isPipeOrSocket(int fd);
// Whether the pipe or socket `fd` has lost its reader, found without writing to it.
bool readerGone(int fd);

}  // namespace platform
