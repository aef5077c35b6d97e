#pragma once
// The real POSIX socket calls with a pause that does not sit out its full length: so that the
// 3-second connect and reply timeouts of the core cost next to nothing in these tests while every
// byte still goes through real sockets.

#include <poll.h>

#include <cstdint>

#include "net/socket_api.h"

namespace reliability {

class PromptPauseSocketApi : public net::SocketApi {
 public:
  enum class Pause {
    // Returns at once: for loops that only count their pauses (refused connects).
    None,
    // Waits at most the asked time for the socket of the last connect or receive to have
    // something to say (connected, refused, a reply, its end, an error): a timeout against a
    // silent peer still lasts its full length, anything else returns as soon as it happens.
    UntilReady,
  };

  explicit PromptPauseSocketApi(Pause pause) : pause_(pause) {}

  int WSAStartup(std::uint16_t version, net::WSADATA* data) override {
    return real_.WSAStartup(version, data);
  }
  int WSACleanup() override { return real_.WSACleanup(); }
  net::SOCKET socket(int family, int type, int protocol) override {
    return real_.socket(family, type, protocol);
  }
  int ioctlsocket(net::SOCKET s, unsigned long command, unsigned long* arg) override {
    return real_.ioctlsocket(s, command, arg);
  }
  int connect(net::SOCKET s, const sockaddr_in* address, int addressLength) override {
    ++connectCalls;
    watch(s, POLLOUT);
    return real_.connect(s, address, addressLength);
  }
  int WSAGetLastError() override { return real_.WSAGetLastError(); }
  int send(net::SOCKET s, const char* buffer, int length, int flags) override {
    return real_.send(s, buffer, length, flags);
  }
  int recv(net::SOCKET s, char* buffer, int length, int flags) override {
    watch(s, POLLIN);
    return real_.recv(s, buffer, length, flags);
  }
  int closesocket(net::SOCKET s) override {
    if (s == watched_) watched_ = net::INVALID_SOCKET;
    return real_.closesocket(s);
  }
  void Sleep(std::uint32_t milliseconds) override {
    ++pauses;
    if (pause_ == Pause::None || watched_ == net::INVALID_SOCKET) return;
    pollfd entry{static_cast<int>(watched_), watchedEvents_, 0};
    // Its result does not matter: the caller polls the socket again either way.
    (void)::poll(&entry, 1, static_cast<int>(milliseconds));
  }

  int connectCalls = 0;
  int pauses = 0;

 private:
  void watch(net::SOCKET s, short events) {
    watched_ = s;
    watchedEvents_ = events;
  }

  net::PosixSocketApi real_;
  Pause pause_;
  net::SOCKET watched_ = net::INVALID_SOCKET;
  short watchedEvents_ = 0;
};

}  // namespace reliability
