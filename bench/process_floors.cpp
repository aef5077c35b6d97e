#include "bench/process_floors.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "fixtures/sim_runner.h"

extern char** environ;

namespace bench {

namespace {

// Where racks go when the system's pick of ports is crowded, and how many places they try there.
constexpr int LOW_RACK_PORT = 10'000;
constexpr int LOW_RACK_STARTS = 4;

double seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

}  // namespace

Finished runProcess(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  Finished finished;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
      finished.status = WEXITSTATUS(status);
      finished.peakRssKiB = usage.ru_maxrss;
      finished.processorSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return finished;
}

Finished runEachIteration(benchmark::State& state, const std::vector<std::string>& arguments,
                          int status) {
  Finished finished;
  double processorSeconds = 0;
  for (auto _ : state) {
    finished = runProcess(arguments);
    if (finished.status != status) {
      const std::string program = arguments[0].substr(arguments[0].rfind('/') + 1);
      state.SkipWithError((program + " exited " + std::to_string(finished.status)).c_str());
      break;
    }
    processorSeconds += finished.processorSeconds;
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(finished.peakRssKiB) / 1024.0;
  if (state.iterations() > 0)
    state.counters["processor_ms"] =
        processorSeconds * 1e3 / static_cast<double>(state.iterations());
  return finished;
}

std::vector<std::string> rack(int devices, std::vector<std::string> more) {
  std::vector<std::string> options{"--quiet", "--devices", std::to_string(devices)};
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

SimulatedRacks::SimulatedRacks(int devices, int perProcess,
                               const std::vector<std::string>& options) {
  for (int placed = 0; placed < devices; placed += perProcess) {
    const int count = std::min(perProcess, devices - placed);
    // A run on 10,000 devices leaves as many of its ports in TIME_WAIT for a minute, all among
    // the ports the system picks from, where a rack wants thousands of consecutive free ones:
    // then the rack goes below them, where no connection takes its port.
    std::string refusal;
    for (int tried = 0; tried <= LOW_RACK_STARTS && simulators_.size() == ranges_.size(); ++tried) {
      std::vector<std::string> more = options;
      if (tried > 0)
        more.insert(
            more.end(),
            {"--listen", "127.0.0.1:" + std::to_string(LOW_RACK_PORT + (tried - 1) * perProcess)});
      try {
        simulators_.push_back(std::make_unique<fixtures::SimRunner>(rack(count, more)));
      } catch (const std::runtime_error& error) {
        refusal = error.what();
      }
    }
    if (simulators_.size() == ranges_.size()) throw std::runtime_error(refusal);
    ranges_.push_back({simulators_.back()->host(), simulators_.back()->port(), count});
  }
}

SimulatedRacks::~SimulatedRacks() = default;

std::vector<std::string> SimulatedRacks::targetOptions() const {
  std::vector<std::string> options;
  for (const PortRange& range : ranges_)
    options.insert(options.end(), {"-H", portRangeText(range)});
  return options;
}

std::vector<std::string> SimulatedRacks::rangeTexts() const {
  std::vector<std::string> texts;
  for (const PortRange& range : ranges_) texts.push_back(portRangeText(range));
  return texts;
}

bool epollFleetOnce(const std::string& host, std::uint16_t firstPort, int devices) {
  return epollRounds({{host, firstPort, devices}}, 1, {});
}

void epollFleetFloor(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  fixtures::SimRunner fleet(rack(devices, {"--delay-ms", std::to_string(state.range(1))}));
  for (auto _ : state) {
    if (!epollFleetOnce(fleet.host(), fleet.port(), devices)) {
      state.SkipWithError("the floor client failed");
      break;
    }
  }
}

const SimulatedRacks* racksOf(benchmark::State& state, int devices) {
  static std::map<int, std::unique_ptr<SimulatedRacks>> started;
  std::unique_ptr<SimulatedRacks>& racks = started[devices];
  try {
    if (!racks) racks = std::make_unique<SimulatedRacks>(devices, DEVICES_PER_SIMULATOR);
  } catch (const std::runtime_error& error) {
    state.SkipWithError(error.what());
  }
  return racks.get();
}

void waitFloor(benchmark::State& state, std::chrono::milliseconds time) {
  for (auto _ : state) std::this_thread::sleep_for(time);
}

}  // namespace bench
