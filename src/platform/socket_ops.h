#pragma once
// The socket calls the client engines make, in one place: socket_ops_posix.cpp and
// socket_ops_windows.cpp are the two systems' versions. Every call returns 0 or an error
// number (errno, or WSAGetLastError() on Windows); none throws.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/sockets.h"

namespace platform::sockets {

// What startConnect and awaitConnect return while a connect is under way.
inline constexpr int CONNECT_UNDER_WAY = -1;

// The system's words for an error number: "Connection refused".
std::string errorText(int error);

// Descriptors ran out (ours or the system's): waiting for one to come free may help.
bool outOfDescriptors(int error);
// The call would have had to wait, or was cut short by a signal.
bool wouldBlock(int error);
// A blocking call was cut short by a signal: the same call again.
bool interruptedCall(int error);

// Whether the system's resolver would read `host` as an IPv4 address, in any of the old forms
// ("1.2.3", "2130706433", "0x7f.1", "010.0.0.1" as octal).
bool resolverReadsAsIPv4(const std::string& host);

// A non-blocking TCP socket for `endpoint`'s family, or NO_SOCKET with `error` set.
SocketHandle openNonBlocking(const asio::ip::tcp::endpoint& endpoint, int& error);
// 0 when connected at once, CONNECT_UNDER_WAY, or why it failed.
int startConnect(SocketHandle socket, const asio::ip::tcp::endpoint& endpoint);
// Waits up to `wait` for a connect under way to end: 0 connected, CONNECT_UNDER_WAY still under
// way, or why it failed.
int awaitConnect(SocketHandle socket, std::chrono::milliseconds wait);
// Blocking from now on (the one-device path waits in recv itself), with receives that give up
// after `timeout` (0: never).
int makeBlocking(SocketHandle socket);
int setReceiveTimeout(SocketHandle socket, std::chrono::milliseconds timeout);
// The address the system gave the socket as its own, from its connect on: 0, or why not.
int localEndpoint(SocketHandle socket, asio::ip::tcp::endpoint& local);
// The error number of a connect that nothing listened for: "Connection refused".
int connectionRefused();
// The ports the system takes a connect's own port from, first and last: a connect to a port
// outside them can never meet itself. Nothing where the system does not say.
std::optional<std::pair<std::uint16_t, std::uint16_t>> connectPorts();

// Bytes sent (possibly fewer), or -1 with `error` set. A closed peer never raises SIGPIPE.
// `wait` false on a non-blocking socket only.
long sendSome(SocketHandle socket, std::span<const std::uint8_t> bytes, bool wait, int& error);
// Bytes received, 0 at the peer's end, or -1 with `error` set (wouldBlock: none within the
// receive timeout, or none now when `wait` is false).
long receiveSome(SocketHandle socket, std::span<std::uint8_t> into, bool wait, int& error);

// Which of `sockets` hold nothing to read and no end from their peer, in one call for them all:
// quiet[i] is true for those. Where the system cannot tell at once, none is said to be quiet.
void findQuiet(std::span<const SocketHandle> sockets, std::vector<bool>& quiet);

// Wakes a thread blocked on the socket: its receive returns at once.
void interruptWaits(SocketHandle socket);
void closeSocket(SocketHandle socket);

}  // namespace platform::sockets
