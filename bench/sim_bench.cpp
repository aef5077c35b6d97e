// The simulator's figures, each beside its floor from the same run:
// - round trips of 1, 8 and 50 clients (each keeping one read byte DIO request in flight) on a
//   one-device simulator, and of 8 clients on one device of a 1,000-device simulator, beside a
//   minimal epoll server of the same frames with the same number of devices (bench/epoll_floor.h):
//   the simulator should serve at least 0.95 and 0.9 of its round trips a second;
// - the same under a load that can saturate the floor (several generator threads), with 8
//   clients on one device of a 10,000-device rack: at least 0.9 of the floor's rate, with the
//   server thread's share of a processor and its instructions a request beside;
// - a level set through the control interface, then a read of it on the device: the read's
//   round trip, timed from the control reply, beside a read's round trip alone;
// - device round trips while a control client sends 1,000 sets a second, beside those without,
//   and beside those while the same client only wakes 1,000 times a second;
// - the program, idle with 1,000 devices: its processor time over a few seconds and its
//   resident memory (counters, no floor);
// - and as before, the program's own round trips: one plain client's, a crowd of 50 on one
//   device, and 8 clients on one device of 1,000.
// The simulators under the figures run in process, on a thread of their own as the program's
// does, and the floor likewise, so that both are measured alike.

#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/epoll_floor.h"
#include "bench/load_generator.h"
#include "bench/loopback_client.h"
#include "bench/ratio_report.h"
#include "fixtures/sim_runner.h"
#include "platform/descriptor_limit.h"
#include "protocol/frame.h"
#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char LOOPBACK[] = "127.0.0.1";

// Waits for whichever clients have a reply, one at a time, oldest readiness first.
class ReadyQueue {
 public:
  ReadyQueue() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
  }
  ~ReadyQueue() { ::close(epoll_); }
  ReadyQueue(const ReadyQueue&) = delete;
  ReadyQueue& operator=(const ReadyQueue&) = delete;

  void watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
      throw std::runtime_error("epoll_ctl failed");
  }
  // A client with bytes to read; -1 if the wait failed or nothing came for a second.
  int next() {
    while (ready_.empty()) {
      std::array<epoll_event, 64> events{};
      const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 1000);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return -1;
      for (int i = 0; i < count; ++i) ready_.push_back(events[static_cast<std::size_t>(i)].data.fd);
    }
    const int fd = ready_.front();
    ready_.pop_front();
    return fd;
  }

 private:
  int epoll_;
  std::deque<int> ready_;
};

// One iteration is one round trip of one client in the crowd; the others' stay in flight.
void crowdRoundTrips(benchmark::State& state, std::uint16_t port, std::size_t clientCount) {
  std::vector<std::unique_ptr<bench::LoopbackClient>> clients;
  ReadyQueue ready;
  protocol::DioFrame request{};
  const std::size_t requestSize = request.setReadByte();
  for (std::size_t i = 0; i < clientCount; ++i) {
    clients.push_back(std::make_unique<bench::LoopbackClient>(LOOPBACK, port));
    ready.watch(clients.back()->fd());
    if (::send(clients.back()->fd(), request.bytes.data(), requestSize, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(requestSize)) {
      state.SkipWithError("a first request could not be sent");
      return;
    }
  }
  std::array<std::uint8_t, protocol::READ_BYTE_REPLY_SIZE> reply{};
  for (auto _ : state) {
    const int fd = ready.next();
    if (fd < 0 ||
        ::recv(fd, reply.data(), reply.size(), MSG_WAITALL) != static_cast<ssize_t>(reply.size()) ||
        ::send(fd, request.bytes.data(), requestSize, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(requestSize)) {
      state.SkipWithError("a client's round trip did not complete");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

std::unique_ptr<sim::Simulator> startSimulator(benchmark::State& state, int devices,
                                               bool control = false) {
  sim::SimulatorConfig config;
  config.host = LOOPBACK;
  config.devices = devices;
  config.quiet = true;
  if (control) config.controlHost = LOOPBACK;
  // The system's pick first; a rack wider than the runs of free ports that other programs'
  // listeners leave among the system's picks is tried below them.
  sim::StartResult started;
  for (const std::uint16_t first : std::array<std::uint16_t, 4>{0, 22000, 12000, 2100}) {
    config.port = first;
    started = sim::Simulator::start(config);
    if (started.failure != sim::StartResult::Failure::Listen) break;
  }
  if (!started.simulator) state.SkipWithError(started.error.c_str());
  return std::move(started.simulator);
}

void floorRoundTrips(benchmark::State& state, bench::EpollFloorServer::Trigger trigger) {
  bench::EpollFloorServer floor(static_cast<int>(state.range(0)), trigger);
  crowdRoundTrips(state, floor.port(0), static_cast<std::size_t>(state.range(1)));
}

void BM_FloorLevel(benchmark::State& state) {
  floorRoundTrips(state, bench::EpollFloorServer::Trigger::Level);
}
void BM_FloorEdge(benchmark::State& state) {
  floorRoundTrips(state, bench::EpollFloorServer::Trigger::Edge);
}

void BM_Simulator(benchmark::State& state) {
  const auto simulator = startSimulator(state, static_cast<int>(state.range(0)));
  if (simulator)
    crowdRoundTrips(state, simulator->port(0), static_cast<std::size_t>(state.range(1)));
}

void crowds(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"devices", "clients"})
      ->Args({1, 1})
      ->Args({1, 8})
      ->Args({1, 50})
      ->Args({1000, 8})
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_FloorLevel)->Apply(crowds);
BENCHMARK(BM_FloorEdge)->Apply(crowds);
BENCHMARK(BM_Simulator)->Apply(crowds);

// Under a closed-loop load that several generator threads make (bench/load_generator.h): one
// iteration is LOAD_BATCH round trips among all the clients. Beside the rate, the server
// thread's share of a processor (server_cpu: 1 is a whole one, the server saturated), the
// generator threads' (generator_cpu) and, where the system lets a process count them, the
// server thread's instructions a request (instr_per_req).
constexpr std::size_t LOAD_BATCH = 2000;

// The one thread that is not among `before`; 0 if there is not exactly one.
pid_t newThread(const std::vector<pid_t>& before) {
  pid_t found = 0;
  for (const pid_t id : bench::threadIds()) {
    if (std::find(before.begin(), before.end(), id) != before.end()) continue;
    if (found != 0) return 0;
    found = id;
  }
  return found;
}

void loadedRoundTrips(benchmark::State& state, std::uint16_t port, pid_t server) {
  const bench::LoadShape shape{static_cast<std::size_t>(state.range(1)),
                               static_cast<std::size_t>(state.range(2)),
                               static_cast<std::size_t>(state.range(3))};
  bench::LoadGenerator load(port, shape);
  if (!load.run(LOAD_BATCH)) {
    state.SkipWithError("the load's first round trips did not complete");
    return;
  }
  const bench::InstructionCounter instructions(server);
  const auto instructionsBefore = instructions.read();
  const double serverBefore = bench::threadCpuSeconds(server);
  const double generatorBefore = load.cpuSeconds();
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!load.run(LOAD_BATCH)) {
      state.SkipWithError("a round trip of the load did not complete");
      return;
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double roundTrips = static_cast<double>(state.iterations() * LOAD_BATCH);
  state.SetItemsProcessed(static_cast<std::int64_t>(roundTrips));
  if (server != 0)
    state.counters["server_cpu"] = (bench::threadCpuSeconds(server) - serverBefore) / wall;
  state.counters["generator_cpu"] = (load.cpuSeconds() - generatorBefore) / wall;
  const auto instructionsAfter = instructions.read();
  if (instructionsBefore && instructionsAfter)
    state.counters["instr_per_req"] =
        static_cast<double>(*instructionsAfter - *instructionsBefore) / roundTrips;
}

void BM_LoadFloor(benchmark::State& state) {
  const auto before = bench::threadIds();
  bench::EpollFloorServer floor(static_cast<int>(state.range(0)),
                                bench::EpollFloorServer::Trigger::Level);
  loadedRoundTrips(state, floor.port(0), newThread(before));
}

void BM_LoadSimulator(benchmark::State& state) {
  const auto before = bench::threadIds();
  const auto simulator = startSimulator(state, static_cast<int>(state.range(0)));
  if (simulator) loadedRoundTrips(state, simulator->port(0), newThread(before));
}

// The figures (1, 8 and 50 clients, 8 on one device of a 10,000-device rack, one request in
// flight each), then the rows that show whether the generator saturates the server: 50
// clients from one, two and three threads, and with four requests in flight each.
void loads(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"devices", "clients", "threads", "depth"})
      ->Args({1, 1, 1, 1})
      ->Args({1, 8, 2, 1})
      ->Args({1, 50, 2, 1})
      ->Args({10000, 8, 2, 1})
      ->Args({1, 50, 1, 1})
      ->Args({1, 50, 3, 1})
      ->Args({1, 50, 2, 4})
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_LoadFloor)->Apply(loads);
BENCHMARK(BM_LoadSimulator)->Apply(loads);

// A blocking line client of the control interface.
class ControlLine {
 public:
  explicit ControlLine(std::uint16_t port) : client_(LOOPBACK, port) {}
  // Sends a request line and reads its reply line; false if it did not come whole.
  bool request(const std::string& line, std::string& reply) {
    const std::string withEnd = line + "\n";
    if (::send(client_.fd(), withEnd.data(), withEnd.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(withEnd.size()))
      return false;
    for (;;) {
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        reply.assign(buffer_, 0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      std::array<char, 512> some{};
      const ssize_t got = ::recv(client_.fd(), some.data(), some.size(), 0);
      if (got <= 0) return false;
      buffer_.append(some.data(), static_cast<std::size_t>(got));
    }
  }

 private:
  bench::LoopbackClient client_;
  std::string buffer_;
};

std::string setLine(int channel, int level) {
  return R"({"request":"set","channel":)" + std::to_string(channel) + R"(,"level":)" +
         std::to_string(level) + "}";
}

// A read of channel 3, timed alone; with `setFirst`, each one follows a set of that channel's
// level through the control interface, and its time runs from the control reply.
void readAfter(benchmark::State& state, bool setFirst) {
  const auto simulator = startSimulator(state, 1, true);
  if (!simulator) return;
  bench::LoopbackClient device(LOOPBACK, simulator->port());
  ControlLine control(*simulator->controlPort());
  const protocol::Request request = protocol::readSingleRequest(3);
  std::array<std::uint8_t, protocol::READ_SINGLE_REPLY_SIZE> reply{};
  std::string controlReply;
  int level = 0;
  for (auto _ : state) {
    if (setFirst) {
      level ^= 1;
      if (!control.request(setLine(3, level), controlReply) ||
          controlReply.find(R"("ok":true)") == std::string::npos) {
        state.SkipWithError("the set was not carried out");
        break;
      }
    }
    const auto start = Clock::now();
    const bool done = device.roundTrip(request.wire(), reply);
    const auto end = Clock::now();
    if (!done || reply[protocol::READ_SINGLE_OFFSET_LEVEL] != level) {
      state.SkipWithError("the read did not see the level set");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

void BM_ReadAlone(benchmark::State& state) {
  readAfter(state, false);
}
void BM_ReadAfterControlSet(benchmark::State& state) {
  readAfter(state, true);
}
BENCHMARK(BM_ReadAlone)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAfterControlSet)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One client's round trips while another thread wakes 1,000 times a second and, unless
// `sendSets` is false, sends a set each time and waits for its reply. Without sets it measures
// what the waking alone costs the two processors, which a rig's control client would not share.
void roundTripsBesideAPacer(benchmark::State& state, bool sendSets) {
  const auto simulator = startSimulator(state, 1, true);
  if (!simulator) return;
  std::atomic<bool> stop{false};
  std::atomic<long> sets{0};
  std::atomic<bool> failed{false};
  std::thread load([&] {
    ControlLine control(*simulator->controlPort());
    std::string reply;
    auto next = Clock::now();
    for (int level = 0; !stop; level ^= 1) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
      if (!sendSets) continue;
      if (!control.request(setLine(0, level), reply)) {
        failed = true;
        return;
      }
      ++sets;
    }
  });
  const auto start = Clock::now();
  crowdRoundTrips(state, simulator->port(), 1);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  load.join();
  if (failed) state.SkipWithError("a set was not answered");
  state.counters["sets_per_s"] = static_cast<double>(sets) / seconds;
}

void BM_RoundTripUnderControlLoad(benchmark::State& state) {
  roundTripsBesideAPacer(state, true);
}
void BM_RoundTripBesideAnIdlePacer(benchmark::State& state) {
  roundTripsBesideAPacer(state, false);
}
BENCHMARK(BM_RoundTripBesideAnIdlePacer)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripUnderControlLoad)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The program with 1,000 devices and nothing to do.
void BM_IdleThousandDevices(benchmark::State& state) {
  constexpr auto SETTLE = std::chrono::milliseconds(500);
  constexpr auto WINDOW = std::chrono::seconds(3);
  for (auto _ : state) {
    fixtures::SimRunner sim({"--devices", "1000", "--quiet"});
    std::this_thread::sleep_for(SETTLE);  // a window to measure over, not a wait for an event
    const auto before = sim.cpuTime();
    std::this_thread::sleep_for(WINDOW);
    state.counters["cpu_ms"] = static_cast<double>((sim.cpuTime() - before).count());
    state.counters["window_ms"] =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(WINDOW).count());
    state.counters["rss_kib"] = static_cast<double>(sim.residentKiB());
  }
}
BENCHMARK(BM_IdleThousandDevices)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The program itself: one plain client's round trips, and a crowd of 50, as measured before.
void BM_ProgramRawRoundTrip(benchmark::State& state) {
  fixtures::SimRunner sim({"--quiet"});
  bench::rawReadByteRoundTrips(state, sim.host(), sim.port());
}
BENCHMARK(BM_ProgramRawRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ProgramCrowd(benchmark::State& state) {
  fixtures::SimRunner sim({"--quiet", "--devices", std::to_string(state.range(0))});
  crowdRoundTrips(state, sim.port(), static_cast<std::size_t>(state.range(1)));
}
BENCHMARK(BM_ProgramCrowd)
    ->ArgNames({"devices", "clients"})
    ->Args({1, 50})
    ->Args({1000, 8})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// At least this share of the floor's round trips a second: time per round trip at most 1/share
// of the floor's.
constexpr double atLeast(double share) {
  return 1.0 / share;
}

}  // namespace

int main(int argc, char** argv) {
  // A thousand listening ports, for the simulator and for its floor.
  platform::raiseDescriptorLimit();
  // Each crowd beside the edge-triggered floor, which watches its sockets as Asio's reactor
  // does and so reads each until the system has no more; and beside the level-triggered one,
  // which needs one receive less a request.
  const auto crowd = [](const char* devices, const char* clients, const char* trigger,
                        double share) {
    const std::string args = std::string("/devices:") + devices + "/clients:" + clients;
    return bench::RatioGoal{"BM_Simulator" + args + "/real_time",
                            std::string("BM_Floor") + trigger + args + "/real_time",
                            atLeast(share)};
  };
  const auto load = [](const char* shape) {
    const std::string args = std::string("/") + shape + "/real_time";
    return bench::RatioGoal{"BM_LoadSimulator" + args, "BM_LoadFloor" + args, atLeast(0.9)};
  };
  return bench::runWithRatios(
      argc, argv,
      {load("devices:1/clients:1/threads:1/depth:1"),
       load("devices:1/clients:8/threads:2/depth:1"),
       load("devices:1/clients:50/threads:2/depth:1"),
       load("devices:10000/clients:8/threads:2/depth:1"),
       load("devices:1/clients:50/threads:1/depth:1"),
       load("devices:1/clients:50/threads:3/depth:1"),
       load("devices:1/clients:50/threads:2/depth:4"),
       crowd("1", "1", "Edge", 0.95),
       crowd("1", "8", "Edge", 0.95),
       crowd("1", "50", "Edge", 0.95),
       crowd("1000", "8", "Edge", 0.9),
       crowd("1", "1", "Level", 0.95),
       crowd("1", "8", "Level", 0.95),
       crowd("1", "50", "Level", 0.95),
       crowd("1000", "8", "Level", 0.9),
       {"BM_ReadAfterControlSet/manual_time", "BM_ReadAlone/manual_time", 1.0},
       {"BM_RoundTripUnderControlLoad/real_time", "BM_Simulator/devices:1/clients:1/real_time",
        1.05},
       {"BM_RoundTripUnderControlLoad/real_time", "BM_RoundTripBesideAnIdlePacer/real_time", 1.05},
       {"BM_ProgramCrowd/devices:1/clients:50/real_time", "BM_ProgramRawRoundTrip/real_time", 0}});
}
