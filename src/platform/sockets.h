#pragma once
// The system's socket headers and the type of a socket, in one place: a descriptor on POSIX, a
// SOCKET handle on Windows. Everything else names them through this header.

#include <cstdint>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace platform {

#if defined(_WIN32)
using SocketHandle = SOCKET;
inline constexpr SocketHandle NO_SOCKET = INVALID_SOCKET;
#else
using SocketHandle = int;
inline constexpr SocketHandle NO_SOCKET = -1;
#endif

}  // namespace platform
