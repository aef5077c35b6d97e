#include "net/socket_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace net {

int wsaErrorFromErrno(int error) {
  switch (error) {
    case EISCONN:
      return WSAEISCONN;
    case EINPROGRESS:
    case EAGAIN:
      return WSAEWOULDBLOCK;
    case EALREADY:
      return WSAEALREADY;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    default:
      return WSAEOTHER + error;
  }
}

// Sockets need no start-up on POSIX.
int PosixSocketApi::WSAStartup(std::uint16_t version, WSADATA* data) {
  if (data != nullptr) {
    data->wVersion = version;
    data->wHighVersion = WINSOCK_VERSION_2_2;
  }
  return 0;
}

int PosixSocketApi::WSACleanup() {
  return 0;
}

SOCKET PosixSocketApi::socket(int family, int type, int protocol) {
  // Close-on-exec, so that a program the tester starts never inherits the connection.
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    lastError_ = wsaErrorFromErrno(errno);
    return INVALID_SOCKET;
  }
  return static_cast<SOCKET>(fd);
}

int PosixSocketApi::ioctlsocket(SOCKET s, unsigned long command, unsigned long* arg) {
  if (command != FIONBIO || arg == nullptr) {
    lastError_ = wsaErrorFromErrno(EINVAL);
    return SOCKET_ERROR;
  }
  int nonBlocking = *arg != 0 ? 1 : 0;
  if (::ioctl(static_cast<int>(s), FIONBIO, &nonBlocking) != 0) {
    lastError_ = wsaErrorFromErrno(errno);
    return SOCKET_ERROR;
  }
  return 0;
}

int PosixSocketApi::connect(SOCKET s, const sockaddr_in* address, int addressLength) {
  const int result = ::connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(address),
                               static_cast<socklen_t>(addressLength));
  if (result != 0) {
    lastError_ = wsaErrorFromErrno(errno);
    return SOCKET_ERROR;
  }
  return 0;
}

int PosixSocketApi::WSAGetLastError() {
  return lastError_;
}

int PosixSocketApi::send(SOCKET s, const char* buffer, int length, int flags) {
  const ssize_t sent =
      ::send(static_cast<int>(s), buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
  if (sent < 0) {
    lastError_ = wsaErrorFromErrno(errno);
    return SOCKET_ERROR;
  }
  return static_cast<int>(sent);
}

int PosixSocketApi::recv(SOCKET s, char* buffer, int length, int flags) {
  const ssize_t received = ::recv(static_cast<int>(s), buffer, static_cast<size_t>(length), flags);
  if (received < 0) {
    lastError_ = wsaErrorFromErrno(errno);
    return SOCKET_ERROR;
  }
  return static_cast<int>(received);
}

int PosixSocketApi::closesocket(SOCKET s) {
  if (::close(static_cast<int>(s)) != 0) {
    lastError_ = wsaErrorFromErrno(errno);
    return SOCKET_ERROR;
  }
  return 0;
}

void PosixSocketApi::Sleep(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace net
