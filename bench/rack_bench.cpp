// corvane-dio on racks too big for one simulator process, from start to exit, each figure beside
// fleet_floor, a minimal epoll client process doing the same on the wire, on the same rack in the
// same run:
// - read-all on 10,000 devices that answer at once (--parallel 10000): wall and processor time,
//   peak RSS, and the RSS a device above the program's read-all on one device (goal: 2 KiB);
// - watch on 256 devices every 100 ms and on 10,000 every second, ended by --count: processor
//   time.
// A simulator process serves at most 5,000 devices here: its hard descriptor limit is 20,000.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/process_floors.h"
#include "bench/ratio_report.h"

namespace {

constexpr int BIG_RACK = 10'000;
constexpr int WATCHED_RACK = 256;
// Thirty readings 100 ms apart, and five a second apart: a few seconds each.
constexpr int WATCHED_RACK_INTERVAL_MS = 100;
constexpr int WATCHED_RACK_ROUNDS = 30;
constexpr int BIG_RACK_INTERVAL_MS = 1000;
constexpr int BIG_RACK_ROUNDS = 5;

// corvane-dio on every device of the rack at once: its options, then `command`.
std::vector<std::string> programOn(const bench::SimulatedRacks& racks,
                                   const std::vector<std::string>& command) {
  std::vector<std::string> arguments{CORVANE_DIO_PATH};
  const std::vector<std::string> targets = racks.targetOptions();
  arguments.insert(arguments.end(), targets.begin(), targets.end());
  int devices = 0;
  for (const bench::PortRange& range : racks.ranges()) devices += range.count;
  arguments.insert(arguments.end(), {"--parallel", std::to_string(devices)});
  arguments.insert(arguments.end(), command.begin(), command.end());
  return arguments;
}

// fleet_floor on every device of the rack: `options`, then the ranges.
std::vector<std::string> floorOn(const bench::SimulatedRacks& racks,
                                 const std::vector<std::string>& options) {
  std::vector<std::string> arguments{FLEET_FLOOR_PATH};
  arguments.insert(arguments.end(), options.begin(), options.end());
  const std::vector<std::string> ranges = racks.rangeTexts();
  arguments.insert(arguments.end(), ranges.begin(), ranges.end());
  return arguments;
}

// Arg: devices.
void BM_RackReadAll(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const bench::SimulatedRacks* racks = bench::racksOf(state, devices);
  if (racks == nullptr) return;
  // The program's base: read-all on one device of the same rack.
  const bench::PortRange& first = racks->ranges().front();
  const bench::Finished one = bench::runProcess(
      {CORVANE_DIO_PATH, "-H", first.host + ":" + std::to_string(first.first), "read-all"});
  if (one.status != 0) {
    state.SkipWithError("corvane-dio failed on one device");
    return;
  }
  const bench::Finished all = bench::runEachIteration(state, programOn(*racks, {"read-all"}), 0);
  state.counters["rss_KiB_per_device"] =
      static_cast<double>(all.peakRssKiB - one.peakRssKiB) / devices;
}
BENCHMARK(BM_RackReadAll)->Arg(BIG_RACK)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arg: devices.
void BM_RackFleetFloor(benchmark::State& state) {
  if (const bench::SimulatedRacks* racks = bench::racksOf(state, static_cast<int>(state.range(0))))
    bench::runEachIteration(state, floorOn(*racks, {}), 0);
}
BENCHMARK(BM_RackFleetFloor)->Arg(BIG_RACK)->UseRealTime()->Unit(benchmark::kMillisecond);

// Args: devices, the interval (ms) and the readings of each device: the options of both.
std::vector<std::string> watchOptions(const benchmark::State& state) {
  return {"--interval", std::to_string(state.range(1)), "--count", std::to_string(state.range(2))};
}

void BM_RackWatch(benchmark::State& state) {
  if (const bench::SimulatedRacks* racks =
          bench::racksOf(state, static_cast<int>(state.range(0)))) {
    std::vector<std::string> command{"watch"};
    const std::vector<std::string> options = watchOptions(state);
    command.insert(command.end(), options.begin(), options.end());
    bench::runEachIteration(state, programOn(*racks, command), 0);
  }
}

void BM_RackWatchFloor(benchmark::State& state) {
  if (const bench::SimulatedRacks* racks = bench::racksOf(state, static_cast<int>(state.range(0))))
    bench::runEachIteration(state, floorOn(*racks, watchOptions(state)), 0);
}

void watchedRacks(benchmark::internal::Benchmark* benchmark) {
  benchmark->Args({WATCHED_RACK, WATCHED_RACK_INTERVAL_MS, WATCHED_RACK_ROUNDS})
      ->Args({BIG_RACK, BIG_RACK_INTERVAL_MS, BIG_RACK_ROUNDS})
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_RackWatch)->Apply(watchedRacks);
BENCHMARK(BM_RackWatchFloor)->Apply(watchedRacks);

}  // namespace

int main(int argc, char** argv) {
  const std::string readAll = "BM_RackReadAll/10000/real_time";
  const std::string readAllFloor = "BM_RackFleetFloor/10000/real_time";
  const std::string watchSmall = "/256/100/30/real_time";
  const std::string watchBig = "/10000/1000/5/real_time";
  return bench::runWithRatios(
      argc, argv,
      {
          {readAll, readAllFloor, 1.3},
          {readAll, readAllFloor, 1.3, "processor_ms"},
          {readAll, readAllFloor, 0, "peak_rss_MiB"},
          {"BM_RackWatch" + watchSmall, "BM_RackWatchFloor" + watchSmall, 1.3, "processor_ms"},
          {"BM_RackWatch" + watchBig, "BM_RackWatchFloor" + watchBig, 1.3, "processor_ms"},
      },
      {{readAll, "rss_KiB_per_device", 2.0}});
}
