#include "scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>

#include "protocol/frame.h"

namespace clienttest {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

struct ScriptedPeer::Connection : PeerConnection {
  struct Pending {
    Clock::time_point due;
    Bytes bytes;
  };

  int fd = -1;
  int number = 0;
  int requests = 0;
  Bytes in;
  Bytes out;  // to go out when the socket takes it
  std::vector<Pending> later;
  Bytes floodPattern;
  bool closing = false;
  std::atomic<std::size_t>* sentTotal = nullptr;

  void send(const Bytes& bytes) override { out.insert(out.end(), bytes.begin(), bytes.end()); }
  void sendLater(const Bytes& bytes, std::chrono::milliseconds after) override {
    later.push_back({Clock::now() + after, bytes});
  }
  void flood(const Bytes& pattern) override { floodPattern = pattern; }
  void close() override { closing = true; }

  // Writes what it can; false once the connection is over.
  bool flush() {
    const Clock::time_point now = Clock::now();
    for (auto it = later.begin(); it != later.end();) {
      if (it->due <= now) {
        send(it->bytes);
        it = later.erase(it);
      } else {
        ++it;
      }
    }
    if (out.empty() && !floodPattern.empty())
      for (int i = 0; i < 64; ++i) send(floodPattern);
    while (!out.empty()) {
      const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
      *sentTotal += static_cast<std::size_t>(n);
      out.erase(out.begin(), out.begin() + n);
    }
    return !closing;
  }
};

ScriptedPeer::ScriptedPeer(Answer answer, const std::string& address, Greet greet)
    : answer_(std::move(answer)), greet_(std::move(greet)) {
  const bool v6 = address.find(':') != std::string::npos;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
    length = sizeof *in4;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  auto* any = reinterpret_cast<sockaddr*>(&storage);
  if (::bind(fd, any, length) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, any, &length) != 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(fd);
    return;
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  listener_ = fd;
  thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  if (thread_.joinable()) {
    const ssize_t woke = ::write(wake_[1], "x", 1);
    (void)woke;  // a full pipe wakes the thread as well
    thread_.join();
  }
  if (listener_ >= 0) ::close(listener_);
  for (const int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void ScriptedPeer::serve() {
  std::list<Connection> open;
  for (;;) {
    std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    int timeout = 1000;
    const Clock::time_point now = Clock::now();
    for (Connection& connection : open) {
      short events = POLLIN;
      if (!connection.out.empty() || !connection.floodPattern.empty()) events |= POLLOUT;
      watched.push_back({connection.fd, events, 0});
      for (const Connection::Pending& pending : connection.later)
        timeout = std::min<int>(
            timeout,
            static_cast<int>(std::max<long>(
                0,
                std::chrono::duration_cast<std::chrono::milliseconds>(pending.due - now).count() +
                    1)));
    }
    if (::poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) return;
    if (watched[0].revents != 0) return;
    if (watched[1].revents & POLLIN) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        Connection& connection = open.emplace_back();
        connection.fd = fd;
        connection.number = ++connections_;
        connection.sentTotal = &bytesSent_;
        if (greet_) greet_(connection, connection.number);
      }
    }
    std::size_t index = 2;
    for (auto it = open.begin(); it != open.end(); ++index) {
      Connection& connection = *it;
      bool alive = true;
      if (index < watched.size() && (watched[index].revents & (POLLIN | POLLHUP | POLLERR))) {
        std::uint8_t buffer[512];
        const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) alive = false;
        if (got > 0) connection.in.insert(connection.in.end(), buffer, buffer + got);
        while (alive && connection.in.size() >= protocol::HEADER_SIZE) {
          const std::size_t size = protocol::requestWireSize(
              connection.in[protocol::OFFSET_COMMAND], connection.in[protocol::OFFSET_DATA_LENGTH]);
          if (connection.in.size() < size) break;
          const Bytes request(connection.in.begin(), connection.in.begin() + size);
          connection.in.erase(connection.in.begin(), connection.in.begin() + size);
          answer_(connection, connection.number, ++connection.requests, request);
        }
      }
      if (alive) alive = connection.flush();
      if (!alive) {
        ::close(connection.fd);
        it = open.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace clienttest
