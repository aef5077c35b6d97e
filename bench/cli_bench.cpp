// corvane-dio, the whole program from process start to exit, against the simulator, each figure
// beside its floor from the same run:
// - read-all on one device beside a minimal C client process that connects, sends read byte
//   DIO, reads the reply and exits; the program as it is installed (the C++ runtime and the
//   library linked in) and linked to the shared libstdc++ and libcorvane-dio.so.0;
// - read-all on 1,000 devices that answer at once (--parallel 1000) beside a minimal epoll client
//   that connects to every device at once and makes one exchange each, in this process and as a
//   process of its own (fleet_floor: wall and processor time); its peak RSS beside it (goal:
//   8 MiB);
// - read-all on 1,000 silent devices (--timeout 300) beside the timeout itself;
// - read-all on 256 devices that answer after 20 ms beside the program on one such device.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_floors.h"
#include "bench/ratio_report.h"
#include "fixtures/sim_runner.h"
#include "platform/descriptor_limit.h"
#include "protocol/frame.h"
#include "protocol/hex.h"

namespace {

constexpr int BIG_FLEET = 1000;
constexpr int FLEET_SIZE = 256;
constexpr int SILENT_TIMEOUT_MS = 300;
constexpr int DEVICE_LATENCY_MS = 20;
constexpr int SILENT_CLASS = 6;

std::string targetOf(const fixtures::SimRunner& sim, int device = 0) {
  return sim.host() + ":" + std::to_string(sim.port() + device);
}

void BM_OneShotFloorProcess(benchmark::State& state) {
  fixtures::SimRunner sim({"--quiet"});
  const protocol::Request request = protocol::readByteRequest();
  std::string hex = protocol::hexBytes(request.wire());
  std::erase(hex, ' ');
  const std::vector<std::string> arguments{ONESHOT_FLOOR_PATH, sim.host(),
                                           std::to_string(sim.port()), hex,
                                           std::to_string(protocol::READ_BYTE_REPLY_SIZE)};
  for (auto _ : state) {
    if (bench::runProcess(arguments).status != 0) {
      state.SkipWithError("the floor client failed");
      break;
    }
  }
}
BENCHMARK(BM_OneShotFloorProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

// read-all on one device, as a script runs it; `program` is one of the two builds.
void BM_ProgramReadAllOne(benchmark::State& state, const char* program) {
  fixtures::SimRunner sim({"--quiet"});
  bench::runEachIteration(state, {program, "-H", targetOf(sim), "read-all"}, 0);
}
BENCHMARK_CAPTURE(BM_ProgramReadAllOne, static, CORVANE_DIO_PATH)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProgramReadAllOne, dynamic, CORVANE_DIO_DYNAMIC_PATH)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Args: devices, and how long each device takes to answer (ms).
void BM_EpollFleetFloor(benchmark::State& state) {
  bench::epollFleetFloor(state);
}
// Also the late devices as the program meets them: what the minimal client makes of the same
// ratio, beside the program's.
BENCHMARK(BM_EpollFleetFloor)
    ->Args({BIG_FLEET, 0})
    ->Args({1, DEVICE_LATENCY_MS})
    ->Args({FLEET_SIZE, DEVICE_LATENCY_MS})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Arg: devices. The floor above as a process, started and ended as the program is.
void BM_FleetFloorProcess(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  fixtures::SimRunner fleet(bench::rack(devices));
  bench::runEachIteration(
      state, {FLEET_FLOOR_PATH, bench::portRangeText({fleet.host(), fleet.port(), devices})}, 0);
}
BENCHMARK(BM_FleetFloorProcess)->Arg(BIG_FLEET)->UseRealTime()->Unit(benchmark::kMillisecond);

// The program on every device of a rack, named in a hosts file, all at once.
void programOnRack(benchmark::State& state, const std::vector<std::string>& simOptions,
                   const std::vector<std::string>& programOptions, int status) {
  const int devices = static_cast<int>(state.range(0));
  fixtures::SimRunner sim(bench::rack(devices, simOptions));
  char hostsFile[] = "/tmp/corvane-bench-hosts-XXXXXX";
  const int fd = ::mkstemp(hostsFile);
  if (fd < 0) {
    state.SkipWithError("cannot write a hosts file");
    return;
  }
  {
    std::ofstream out(hostsFile);
    for (int device = 0; device < devices; ++device) out << targetOf(sim, device) << '\n';
  }
  ::close(fd);
  std::vector<std::string> arguments{CORVANE_DIO_PATH, "--hosts-file", hostsFile, "--parallel",
                                     std::to_string(devices)};
  arguments.insert(arguments.end(), programOptions.begin(), programOptions.end());
  arguments.emplace_back("read-all");
  bench::runEachIteration(state, arguments, status);
  ::unlink(hostsFile);
}

void BM_ProgramFleetReadAll(benchmark::State& state) {
  programOnRack(state, {}, {}, 0);
}
BENCHMARK(BM_ProgramFleetReadAll)->Arg(BIG_FLEET)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProgramFleetSilent(benchmark::State& state) {
  programOnRack(state, {"--silent"}, {"--timeout", std::to_string(SILENT_TIMEOUT_MS)},
                SILENT_CLASS);
}
BENCHMARK(BM_ProgramFleetSilent)->Arg(BIG_FLEET)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor of any run that waits for a silent device: the reply timeout itself.
void BM_ReplyTimeout(benchmark::State& state) {
  bench::waitFloor(state, std::chrono::milliseconds(SILENT_TIMEOUT_MS));
}
BENCHMARK(BM_ReplyTimeout)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arg: devices, each answering after DEVICE_LATENCY_MS.
void BM_ProgramFleetLate(benchmark::State& state) {
  programOnRack(state, {"--delay-ms", std::to_string(DEVICE_LATENCY_MS)}, {}, 0);
}
BENCHMARK(BM_ProgramFleetLate)
    ->Arg(1)
    ->Arg(FLEET_SIZE)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A thousand devices: the simulator and the clients need a descriptor each, and more.
  platform::raiseDescriptorLimit();
  return bench::runWithRatios(
      argc, argv,
      {
          {"BM_ProgramReadAllOne/static/real_time", "BM_OneShotFloorProcess/real_time", 1.5},
          {"BM_ProgramReadAllOne/dynamic/real_time", "BM_OneShotFloorProcess/real_time", 1.5},
          {"BM_ProgramFleetReadAll/1000/real_time", "BM_EpollFleetFloor/1000/0/real_time", 1.25},
          {"BM_ProgramFleetReadAll/1000/real_time", "BM_FleetFloorProcess/1000/real_time", 1.25},
          {"BM_ProgramFleetReadAll/1000/real_time", "BM_FleetFloorProcess/1000/real_time", 1.25,
           "processor_ms"},
          {"BM_ProgramFleetSilent/1000/real_time", "BM_ReplyTimeout/real_time", 1.05},
          {"BM_ProgramFleetLate/256/real_time", "BM_ProgramFleetLate/1/real_time", 1.1},
          {"BM_EpollFleetFloor/256/20/real_time", "BM_EpollFleetFloor/1/20/real_time", 0},
      });
}
