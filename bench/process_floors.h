#pragma once
// What the benchmark programs hold processes and fleets against: a program run to its end (its
// exit status, processor time and peak memory), a simulated rack on one or more simulator
// processes, and the floor of a fleet, a minimal epoll client that connects to every device at
// once and makes one exchange each (bench/epoll_fleet.h; fleet_floor runs it as a process).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/epoll_fleet.h"

namespace fixtures {
class SimRunner;
}

namespace bench {

struct Finished {
  int status = -1;  // the exit status; -1 when it did not exit by itself
  long peakRssKiB = 0;
  double processorSeconds = 0;  // user and system
};

// Runs arguments[0] with the rest as its arguments, its output thrown away, to its end.
Finished runProcess(const std::vector<std::string>& arguments);

// Runs `arguments` once per iteration, expecting exit status `status`; its peak RSS (MiB) and its
// processor time a run (ms) as the counters peak_rss_MiB and processor_ms. The last run.
Finished runEachIteration(benchmark::State& state, const std::vector<std::string>& arguments,
                          int status);

// The simulator's options for a quiet rack of `devices`, `more` after them.
std::vector<std::string> rack(int devices, std::vector<std::string> more = {});

// `devices` on as many simulator processes as it takes to hold at most `perProcess` each: a
// process's descriptors bound the rack it can serve. Stopped when it goes.
class SimulatedRacks {
 public:
  // Throws std::runtime_error if a simulator does not come up.
  SimulatedRacks(int devices, int perProcess, const std::vector<std::string>& options = {});
  ~SimulatedRacks();
  SimulatedRacks(const SimulatedRacks&) = delete;
  SimulatedRacks& operator=(const SimulatedRacks&) = delete;

  const std::vector<PortRange>& ranges() const { return ranges_; }
  // Each range as corvane-dio takes it: "-H HOST:FIRST-LAST".
  std::vector<std::string> targetOptions() const;
  // The ranges as fleet_floor takes them.
  std::vector<std::string> rangeTexts() const;

 private:
  std::vector<std::unique_ptr<fixtures::SimRunner>> simulators_;
  std::vector<PortRange> ranges_;
};

// What one simulator process serves of a bigger rack: the hard descriptor limit here is 20,000.
inline constexpr int DEVICES_PER_SIMULATOR = 5'000;

// The simulators of a rack of `devices`, DEVICES_PER_SIMULATOR to a process, started when a
// benchmark first asks and kept for the program's others, so that each figure and its floor meet
// the same devices; null, with the benchmark skipped, if they did not start.
const SimulatedRacks* racksOf(benchmark::State& state, int devices);

// One read byte DIO exchange with each of `devices` devices on consecutive ports from
// `firstPort`, every one connected at once, on one epoll set; whether every reply came.
bool epollFleetOnce(const std::string& host, std::uint16_t firstPort, int devices);

// The floors' bodies, for each benchmark program to register under its own name beside the
// figures it holds against them. Args: devices, and how long each takes to answer (ms).
void epollFleetFloor(benchmark::State& state);
// A wait of `time` and nothing else: the floor of any run that waits for a silent device.
void waitFloor(benchmark::State& state, std::chrono::milliseconds time);

}  // namespace bench
