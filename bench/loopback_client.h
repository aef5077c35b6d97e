#pragma once
// A plain blocking TCP client on loopback, the least a round trip can cost: the floor that the
// simulator's and the client engine's figures are held against.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>

namespace bench {

class LoopbackClient {
 public:
  // Connects with Nagle off, as the device's peers do. Throws std::runtime_error on failure.
  LoopbackClient(const std::string& host, std::uint16_t port);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Sends the request whole, then reads exactly reply.size() bytes. False if the peer closed
  // or a call failed.
  bool roundTrip(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply);
  // For a benchmark that waits on many clients at once.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The floor: one read byte DIO request (4 bytes) and its 20-byte reply per iteration, on one
// connection to host:port. Marks the state as failed if an exchange does not complete.
void rawReadByteRoundTrips(benchmark::State& state, const std::string& host, std::uint16_t port);

}  // namespace bench
