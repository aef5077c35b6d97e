#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cerrno>
#include <climits>

#include "platform/files.h"

namespace platform {

namespace {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(std::min<std::size_t>(utf8.size(), INT_MAX));
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  // Bytes that are not UTF-8 become U+FFFD: a name is shown as near as it can be, never cut.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, text.data(), size);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

HANDLE handleOf(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

void prepareStandardStreams() {
  for (const int fd : {STANDARD_INPUT, STANDARD_OUTPUT, STANDARD_ERROR}) ::_setmode(fd, _O_BINARY);
}

std::vector<std::string> programArguments(int argc, char* argv[]) {
  int count = 0;
  wchar_t** given = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (given == nullptr) return {argv, argv + argc};
  std::vector<std::string> arguments;
  for (int index = 0; index < count; ++index) arguments.push_back(narrow(given[index]));
  ::LocalFree(given);
  return arguments;
}

void holdClosedStandardDescriptors() {
  // The C runtime keeps descriptors 0-2 for the standard streams, open or not: nothing opened
  // later takes their place.
}

int openForReading(const std::string& path) {
  const std::wstring name = wide(path);
  const int fd = ::_wopen(name.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  // Windows refuses to open a folder with "Permission denied"; Linux opens it and fails the
  // read with EISDIR. The message says what Linux's says.
  if (fd < 0 && errno == EACCES) {
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      errno = EISDIR;
  }
  return fd;
}

int openForAppending(const std::string& path) {
  return ::_wopen(wide(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

void closeFile(int fd) {
  ::_close(fd);
}

long writeSome(int fd, std::string_view bytes) {
  const HANDLE handle = handleOf(fd);
  if (isConsole(handle)) {
    // Whole lines are written at once, so no character is split between two calls.
    const std::wstring text = wide(bytes);
    DWORD written = 0;
    if (::WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ==
        0) {
      errno = EIO;
      return -1;
    }
    return static_cast<long>(bytes.size());
  }
  const auto size = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), INT_MAX));
  return ::_write(fd, bytes.data(), size);
}

long readSome(int fd, char* into, std::size_t size) {
  return ::_read(fd, into, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
}

bool isPipeOrSocket(int fd) {
  const HANDLE handle = handleOf(fd);
  return handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) == FILE_TYPE_PIPE;
}

bool readerGone(int fd) {
  DWORD waiting = 0;
  if (::PeekNamedPipe(handleOf(fd), nullptr, 0, nullptr, &waiting, nullptr) != 0) return false;
  const DWORD error = ::GetLastError();
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA;
}

}  // namespace platform
