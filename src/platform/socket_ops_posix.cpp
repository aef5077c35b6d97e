#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/socket_ops.h"

namespace platform::sockets {

std::string errorText(int error) {
  return std::strerror(error);
}

bool outOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool wouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

bool interruptedCall(int error) {
  return error == EINTR;
}

bool resolverReadsAsIPv4(const std::string& host) {
  in_addr ignored{};
  return ::inet_aton(host.c_str(), &ignored) != 0;
}

SocketHandle openNonBlocking(const asio::ip::tcp::endpoint& endpoint, int& error) {
  const int fd =
      ::socket(endpoint.data()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  error = fd < 0 ? errno : 0;
  return fd;
}

int startConnect(SocketHandle fd, const asio::ip::tcp::endpoint& endpoint) {
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return 0;
  return errno == EINTR || errno == EINPROGRESS ? CONNECT_UNDER_WAY : errno;
}

int awaitConnect(SocketHandle fd, std::chrono::milliseconds wait) {
  pollfd ready{fd, POLLOUT, 0};
  const int got = ::poll(&ready, 1, static_cast<int>(wait.count()));
  if (got == 0 || (got < 0 && errno == EINTR)) return CONNECT_UNDER_WAY;
  if (got < 0) return errno;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

int makeBlocking(SocketHandle fd) {
  int off = 0;
  return ::ioctl(fd, FIONBIO, &off) == 0 ? 0 : errno;
}

int setReceiveTimeout(SocketHandle fd, std::chrono::milliseconds timeout) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval limit{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 ? 0 : errno;
}

int localEndpoint(SocketHandle fd, asio::ip::tcp::endpoint& local) {
  auto length = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd, local.data(), &length) != 0) return errno;
  local.resize(length);
  return 0;
}

int connectionRefused() {
  return ECONNREFUSED;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> connectPorts() {
  const int fd = ::open("/proc/sys/net/ipv4/ip_local_port_range", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 32> text{};
  const ssize_t got = ::read(fd, text.data(), text.size() - 1);
  ::close(fd);
  unsigned first = 0;
  unsigned last = 0;
  if (got <= 0 || std::sscanf(text.data(), "%u %u", &first, &last) != 2 || first > last ||
      last > 65535)
    return std::nullopt;
  return std::pair{static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
}

namespace {

// A call that does not wait is no point to cancel a thread at: made directly, it spares the C
// library's switching of the thread's cancellation state around it, which a multi-threaded
// process pays on every send and receive, more than the call's own cost in the process.
long sendNow(SocketHandle fd, std::span<const std::uint8_t> bytes, int flags) {
#if defined(__linux__)
  return ::syscall(SYS_sendto, fd, bytes.data(), bytes.size(), flags, nullptr, 0);
#else
  return ::send(fd, bytes.data(), bytes.size(), flags);
#endif
}

long receiveNow(SocketHandle fd, std::span<std::uint8_t> into, int flags) {
#if defined(__linux__)
  return ::syscall(SYS_recvfrom, fd, into.data(), into.size(), flags, nullptr, nullptr);
#else
  return ::recv(fd, into.data(), into.size(), flags);
#endif
}

}  // namespace

long sendSome(SocketHandle fd, std::span<const std::uint8_t> bytes, bool wait, int& error) {
  const long sent = wait ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                         : sendNow(fd, bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
  error = sent < 0 ? errno : 0;
  return sent;
}

long receiveSome(SocketHandle fd, std::span<std::uint8_t> into, bool wait, int& error) {
  const long got =
      wait ? ::recv(fd, into.data(), into.size(), 0) : receiveNow(fd, into, MSG_DONTWAIT);
  error = got < 0 ? errno : 0;
  return got;
}

void findQuiet(std::span<const SocketHandle> sockets, std::vector<bool>& quiet) {
  quiet.assign(sockets.size(), false);
  std::vector<pollfd> polled(sockets.size());
  for (std::size_t index = 0; index < sockets.size(); ++index)
    polled[index] = {static_cast<int>(sockets[index]), POLLIN | POLLRDHUP, 0};
  if (::poll(polled.data(), polled.size(), 0) < 0) return;
  for (std::size_t index = 0; index < sockets.size(); ++index)
    quiet[index] = polled[index].revents == 0;
}

void interruptWaits(SocketHandle fd) {
  // Fails harmlessly on a socket that is not connected yet; its waits are sliced.
  (void)::shutdown(fd, SHUT_RDWR);
}

void closeSocket(SocketHandle fd) {
  ::close(fd);
}

}  // namespace platform::sockets
