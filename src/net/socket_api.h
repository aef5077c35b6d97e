#pragma once
// The socket calls the tester makes, under their Windows Sockets names, as an interface: the
// program uses the POSIX implementation, tests use fakes that script results and count pauses.

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>

namespace net {

// A socket handle: on POSIX the file descriptor, as an unsigned 32-bit value.
using SOCKET = std::uint32_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

// Error codes that WSAGetLastError reports.
inline constexpr int WSAEWOULDBLOCK = 10035;  // a non-blocking connect still in progress
inline constexpr int WSAEALREADY = 10037;     // a connect already in progress
inline constexpr int WSAEISCONN = 10056;      // already connected
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEOTHER = 10000;  // any other failure; errno is added to it

inline constexpr std::uint16_t WINSOCK_VERSION_2_2 = 0x0202;

// Filled by WSAStartup and never read by the tester.
struct WSADATA {
  std::uint16_t wVersion = 0;
  std::uint16_t wHighVersion = 0;
};

class SocketApi {
 public:
  virtual ~SocketApi() = default;

  virtual int WSAStartup(std::uint16_t version, WSADATA* data) = 0;
  virtual int WSACleanup() = 0;
  virtual SOCKET socket(int family, int type, int protocol) = 0;
  // Only FIONBIO is used: *arg non-zero switches the socket to non-blocking mode.
  virtual int ioctlsocket(SOCKET s, unsigned long command, unsigned long* arg) = 0;
  virtual int connect(SOCKET s, const sockaddr_in* address, int addressLength) = 0;
  virtual int WSAGetLastError() = 0;
  // Never raises SIGPIPE, also when the peer has closed the connection.
  virtual int send(SOCKET s, const char* buffer, int length, int flags) = 0;
  virtual int recv(SOCKET s, char* buffer, int length, int flags) = 0;
  virtual int closesocket(SOCKET s) = 0;
  virtual void Sleep(std::uint32_t milliseconds) = 0;
};

// The real thing, over POSIX sockets and the steady clock.
class PosixSocketApi : public SocketApi {
 public:
  int WSAStartup(std::uint16_t version, WSADATA* data) override;
  int WSACleanup() override;
  SOCKET socket(int family, int type, int protocol) override;
  int ioctlsocket(SOCKET s, unsigned long command, unsigned long* arg) override;
  int connect(SOCKET s, const sockaddr_in* address, int addressLength) override;
  int WSAGetLastError() override;
  int send(SOCKET s, const char* buffer, int length, int flags) override;
  int recv(SOCKET s, char* buffer, int length, int flags) override;
  int closesocket(SOCKET s) override;
  void Sleep(std::uint32_t milliseconds) override;

 private:
  int lastError_ = 0;
};

// Maps an errno value to the error code WSAGetLastError reports for it.
int wsaErrorFromErrno(int error);

}  // namespace net
