#include "bench/epoll_fleet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "protocol/frame.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// How long the floor waits for the next reply before it gives up on the run.
constexpr int WAIT_LIMIT_MS = 5000;

bool parsePort(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

struct Peer {
  int fd = -1;
  bool sent = false;    // the first round's request, sent as the connection opens
  std::size_t got = 0;  // bytes of the reply awaited
};

}  // namespace

std::optional<PortRange> parsePortRange(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view ports = std::string_view(text).substr(colon + 1);
  const std::size_t dash = ports.find('-');
  PortRange range{text.substr(0, colon), 0, 1};
  std::uint16_t last = 0;
  in_addr address{};
  if (::inet_pton(AF_INET, range.host.c_str(), &address) != 1 ||
      !parsePort(ports.substr(0, dash), range.first) ||
      !parsePort(dash == std::string_view::npos ? ports.substr(0, dash) : ports.substr(dash + 1),
                 last) ||
      last < range.first)
    return std::nullopt;
  range.count = last - range.first + 1;
  return range;
}

std::string portRangeText(const PortRange& range) {
  return range.host + ":" + std::to_string(range.first) + "-" +
         std::to_string(range.first + range.count - 1);
}

bool epollRounds(const std::vector<PortRange>& ranges, int rounds,
                 std::chrono::milliseconds interval) {
  const protocol::Request request = protocol::readByteRequest();
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  bool ok = epoll >= 0;
  std::vector<Peer> peers;
  for (const PortRange& range : ranges) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ok = ok && ::inet_pton(AF_INET, range.host.c_str(), &address.sin_addr) == 1;
    for (int device = 0; ok && device < range.count; ++device) {
      Peer& peer = peers.emplace_back();
      peer.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      address.sin_port = htons(static_cast<std::uint16_t>(range.first + device));
      epoll_event event{};
      event.events = EPOLLOUT | EPOLLIN | EPOLLET;
      event.data.u32 = static_cast<std::uint32_t>(peers.size() - 1);
      ok = peer.fd >= 0 &&
           (::connect(peer.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
            errno == EINPROGRESS) &&
           ::epoll_ctl(epoll, EPOLL_CTL_ADD, peer.fd, &event) == 0;
    }
  }
  const auto send = [&](const Peer& peer) {
    ok = ok && ::send(peer.fd, request.bytes.data(), request.size, MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(request.size);
  };
  int round = 0;
  std::size_t answered = 0;  // devices whose reply in this round came whole
  Clock::time_point began = Clock::now();
  std::array<epoll_event, 256> events;
  std::array<std::uint8_t, 64> reply;
  while (ok && rounds > 0) {
    int waitMs = WAIT_LIMIT_MS;
    if (answered == peers.size()) {
      if (round + 1 >= rounds) break;
      const auto now = Clock::now();
      if (now >= began + interval) {
        ++round;
        answered = 0;
        began = now;
        for (const Peer& peer : peers) send(peer);
        continue;
      }
      waitMs = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(began + interval - now).count());
    }
    const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), waitMs);
    if (n < 0 && errno == EINTR) continue;
    // Nothing within the limit while replies were awaited: a device did not answer.
    ok = n > 0 || (n == 0 && answered == peers.size());
    for (int e = 0; ok && e < n; ++e) {
      const epoll_event& event = events[static_cast<std::size_t>(e)];
      Peer& peer = peers[event.data.u32];
      if (peer.fd < 0) continue;
      ok = (event.events & EPOLLERR) == 0;
      if (ok && (event.events & EPOLLOUT) && !peer.sent) {
        peer.sent = true;
        send(peer);
      }
      if (!ok || (event.events & EPOLLIN) == 0) continue;
      const ssize_t got = ::recv(peer.fd, reply.data(), reply.size(), 0);
      if (got < 0 && errno == EAGAIN) continue;
      peer.got += static_cast<std::size_t>(got);
      ok = got > 0 && peer.got <= protocol::READ_BYTE_REPLY_SIZE;
      if (ok && peer.got == protocol::READ_BYTE_REPLY_SIZE) {
        peer.got = 0;
        ++answered;
        if (round + 1 == rounds) {
          ::close(peer.fd);
          peer.fd = -1;
        }
      }
    }
  }
  for (const Peer& peer : peers)
    if (peer.fd >= 0) ::close(peer.fd);
  if (epoll >= 0) ::close(epoll);
  return ok && answered == peers.size();
}

}  // namespace bench
