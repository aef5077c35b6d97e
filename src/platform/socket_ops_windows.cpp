// Winsock's version of the client's socket calls. Where Winsock's words for an error differ from
// the C library's on Linux, the Linux words are given, so that a program's lines read the same
// on both systems ("could not connect: Connection refused").

#include <windows.h>

#include <array>
#include <mutex>
#include <vector>

#include "platform/socket_ops.h"

namespace platform::sockets {

namespace {

struct ErrorWords {
  int error;
  const char* words;
};

// The errors a connection meets, in the words of the GNU C library.
constexpr std::array<ErrorWords, 22> ERROR_WORDS{{
    {WSAEINTR, "Interrupted system call"},
    {WSAEBADF, "Bad file descriptor"},
    {WSAEACCES, "Permission denied"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEMFILE, "Too many open files"},
    {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
    {WSAEINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, "Operation already in progress"},
    {WSAENOTSOCK, "Socket operation on non-socket"},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAENOTCONN, "Transport endpoint is not connected"},
    {WSAESHUTDOWN, "Cannot send after transport endpoint shutdown"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAEHOSTUNREACH, "No route to host"},
}};

// Winsock is started once, before the first socket; Asio starts it too, for its own objects.
int startWinsock() {
  static const int started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return started;
}

}  // namespace

std::string errorText(int error) {
  for (const ErrorWords& known : ERROR_WORDS)
    if (known.error == error) return known.words;
  std::array<char, 256> words{};
  const DWORD length =
      ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                       words.data(), static_cast<DWORD>(words.size()), nullptr);
  std::string text(words.data(), length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  return text.empty() ? "Unknown error " + std::to_string(error) : text;
}

bool outOfDescriptors(int error) {
  return error == WSAEMFILE || error == WSAENOBUFS || error == ERROR_NOT_ENOUGH_MEMORY;
}

bool wouldBlock(int error) {
  return error == WSAEWOULDBLOCK || error == WSAETIMEDOUT || error == WSAEINTR;
}

bool interruptedCall(int error) {
  return error == WSAEINTR;
}

bool resolverReadsAsIPv4(const std::string& host) {
  // inet_addr reads the same old forms as inet_aton, and answers INADDR_NONE for what it cannot
  // read, which is also how it reads the one address that spells it.
  return ::inet_addr(host.c_str()) != INADDR_NONE || host == "255.255.255.255";
}

SocketHandle openNonBlocking(const asio::ip::tcp::endpoint& endpoint, int& error) {
  error = startWinsock();
  if (error != 0) return NO_SOCKET;
  // Overlapped, as Asio's completion port wants it; never inherited by a child process.
  const SOCKET socket = ::WSASocketW(endpoint.data()->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr,
                                     0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    error = ::WSAGetLastError();
    return NO_SOCKET;
  }
  u_long on = 1;
  if (::ioctlsocket(socket, FIONBIO, &on) != 0) {
    error = ::WSAGetLastError();
    ::closesocket(socket);
    return NO_SOCKET;
  }
  return socket;
}

int startConnect(SocketHandle socket, const asio::ip::tcp::endpoint& endpoint) {
  if (::connect(socket, endpoint.data(), static_cast<int>(endpoint.size())) == 0) return 0;
  const int error = ::WSAGetLastError();
  return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS ? CONNECT_UNDER_WAY : error;
}

int awaitConnect(SocketHandle socket, std::chrono::milliseconds wait) {
  // select, not WSAPoll: older Windows' WSAPoll never reports a connect that failed. A failed
  // connect shows in the exception set.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  const auto ms = wait.count();
  timeval limit{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  const int got = ::select(0, nullptr, &writable, &failed, &limit);
  if (got == 0) return CONNECT_UNDER_WAY;
  if (got < 0) return ::WSAGetLastError();
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
    return ::WSAGetLastError();
  if (error == 0 && FD_ISSET(socket, &failed)) return WSAECONNREFUSED;
  return error;
}

int makeBlocking(SocketHandle socket) {
  u_long off = 0;
  return ::ioctlsocket(socket, FIONBIO, &off) == 0 ? 0 : ::WSAGetLastError();
}

int setReceiveTimeout(SocketHandle socket, std::chrono::milliseconds timeout) {
  const auto limit = static_cast<DWORD>(timeout.count());
  return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                      sizeof limit) == 0
             ? 0
             : ::WSAGetLastError();
}

int localEndpoint(SocketHandle socket, asio::ip::tcp::endpoint& local) {
  auto length = static_cast<int>(local.capacity());
  if (::getsockname(socket, local.data(), &length) != 0) return ::WSAGetLastError();
  local.resize(static_cast<std::size_t>(length));
  return 0;
}

// Not asked of Windows: every connect there is checked.
std::optional<std::pair<std::uint16_t, std::uint16_t>> connectPorts() {
  return std::nullopt;
}

int connectionRefused() {
  return WSAECONNREFUSED;
}

long sendSome(SocketHandle socket, std::span<const std::uint8_t> bytes, bool, int& error) {
  // No SIGPIPE on Windows; a socket that must not wait is non-blocking already.
  const int sent = ::send(socket, reinterpret_cast<const char*>(bytes.data()),
                          static_cast<int>(bytes.size()), 0);
  if (sent != SOCKET_ERROR) {
    error = 0;
    return sent;
  }
  error = ::WSAGetLastError();
  // A send on a connect that failed says only that the socket is not connected (or reset); why
  // the connect failed ("Connection refused") is the socket's pending error, which a send on
  // Linux reports itself.
  int pending = 0;
  int length = sizeof pending;
  if (error != WSAEWOULDBLOCK &&
      ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length) == 0 &&
      pending != 0)
    error = pending;
  return -1;
}

long receiveSome(SocketHandle socket, std::span<std::uint8_t> into, bool wait, int& error) {
  // Winsock has no per-call MSG_DONTWAIT, and a receive that its timeout ends leaves the
  // connection in an undefined state: the receive is made only once select says it returns at
  // once (bytes, or the peer's end), within the receive timeout when it may wait.
  DWORD waitMs = 0;
  if (wait) {
    int length = sizeof waitMs;
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&waitMs), &length) !=
        0) {
      error = ::WSAGetLastError();
      return -1;
    }
  }
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  timeval limit{static_cast<long>(waitMs / 1000), static_cast<long>((waitMs % 1000) * 1000)};
  // A timeout of 0 on a receive that may wait is no bound at all.
  const int ready =
      ::select(0, &readable, nullptr, nullptr, wait && waitMs == 0 ? nullptr : &limit);
  if (ready < 0) {
    error = ::WSAGetLastError();
    return -1;
  }
  if (ready == 0) {
    error = WSAEWOULDBLOCK;
    return -1;
  }
  const int got =
      ::recv(socket, reinterpret_cast<char*>(into.data()), static_cast<int>(into.size()), 0);
  error = got == SOCKET_ERROR ? ::WSAGetLastError() : 0;
  return got == SOCKET_ERROR ? -1 : got;
}

// Not asked of the system here: each exchange looks at its own socket, as before a watch's rounds.
void findQuiet(std::span<const SocketHandle> sockets, std::vector<bool>& quiet) {
  quiet.assign(sockets.size(), false);
}

void interruptWaits(SocketHandle socket) {
  // The receive waits in select, which the end of the connection wakes.
  (void)::shutdown(socket, SD_BOTH);
}

void closeSocket(SocketHandle socket) {
  ::closesocket(socket);
}

}  // namespace platform::sockets
