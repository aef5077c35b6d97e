#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace platform {

void prepareStandardStreams() {}

std::vector<std::string> programArguments(int argc, char* argv[]) {
  return {argv, argv + argc};
}

void holdClosedStandardDescriptors() {
  for (const int fd : {STANDARD_INPUT, STANDARD_OUTPUT, STANDARD_ERROR}) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = ::open("/dev/null", fd == STANDARD_INPUT ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) ::close(held);
  }
}

int openForReading(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int openForAppending(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

void closeFile(int fd) {
  ::close(fd);
}

long writeSome(int fd, std::string_view bytes) {
  return ::write(fd, bytes.data(), bytes.size());
}

long readSome(int fd, char* into, std::size_t size) {
  return ::read(fd, into, size);
}

bool isPipeOrSocket(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

bool readerGone(int fd) {
  // No event asked for: a pipe without a reader reports POLLERR, a socket its peer's end POLLHUP.
  pollfd state{fd, 0, 0};
  return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace platform
