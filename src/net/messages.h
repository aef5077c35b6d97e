#pragma once
// What the connection manager writes to the log. Each text carries its own line end, except the
// first piece of the success line, which the typed address text and CONNECT_OK_END follow.

#include <string_view>

namespace net {

inline constexpr std::string_view DISCONNECT_CONNECTED = "Disconnect the connected server.\r\n";
inline constexpr std::string_view SET_IP_ADDRESS_ERROR = "Setting IP address error !\r\n";
inline constexpr std::string_view OPEN_SOCKET_FAIL = "Open scoket fail !\r\n";
inline constexpr std::string_view IOCTL_SOCKET_FAIL = "Ioctl opened socket handle fail !\r\n";
inline constexpr std::string_view SET_TCP_PORT_ERROR = "Setting TCP port error !\r\n";
inline constexpr std::string_view CONNECT_OK_BEGIN = "Connect to corvane server OK.(IP:";
inline constexpr std::string_view CONNECT_OK_END = ")\r\n";
inline constexpr std::string_view CONNECT_FAIL = "Connect to corvane server fail !\r\n";
inline constexpr std::string_view DISCONNECT_OK = "Disconnect to server OK.\r\n";
inline constexpr std::string_view NOT_CONNECTED = "Not connected to corvane server !\r\n";

}  // namespace net
