#pragma once
// A closed-loop load generator that can keep a one-thread server busy on a small machine: its
// clients are shared among threads of their own, each thread waiting on its clients with one
// epoll set, and each client keeps `depth` read byte DIO requests in flight, sending one more for
// each reply (so a server that takes several requests in one read may answer them together).
//
// Whether it saturates a server is for the benchmark to show: the server thread's share of a
// processor (serverThreadCpu) near 1, or more generator threads no longer raising its rate.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace bench {

struct LoadShape {
  std::size_t clients = 1;
  std::size_t threads = 1;
  std::size_t depth = 1;  // requests each client keeps in flight
};

class LoadGenerator {
 public:
  // Connects every client to 127.0.0.1:port and sends each its first `depth` requests. Throws
  // std::runtime_error when a client cannot connect.
  LoadGenerator(std::uint16_t port, const LoadShape& shape);
  ~LoadGenerator();
  LoadGenerator(const LoadGenerator&) = delete;
  LoadGenerator& operator=(const LoadGenerator&) = delete;

  // The threads complete `roundTrips` replies between them; returns once they have. False when
  // a connection failed, a reply was not a successful read byte DIO reply, or none came for a
  // second.
  bool run(std::size_t roundTrips);
  // The generator threads' processor time so far, in seconds.
  double cpuSeconds() const;

 private:
  struct Worker;
  void serve(Worker& worker);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t round_ = 0;  // run() calls so far: a new one sets the workers off
  std::size_t busy_ = 0;     // workers not done with the current round
  bool stopping_ = false;
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

// The threads of this process, by their ids.
std::vector<pid_t> threadIds();

// The user-space instructions one thread of this process retires, where the system lets a
// process count them (perf_event_open); nothing otherwise.
class InstructionCounter {
 public:
  explicit InstructionCounter(pid_t thread);
  ~InstructionCounter();
  InstructionCounter(const InstructionCounter&) = delete;
  InstructionCounter& operator=(const InstructionCounter&) = delete;

  std::optional<std::uint64_t> read() const;

 private:
  int fd_ = -1;
};

// The processor time of one thread of this process, in seconds; 0 if it cannot be read.
double threadCpuSeconds(pid_t thread);

}  // namespace bench
