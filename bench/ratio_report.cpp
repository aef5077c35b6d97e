#include "bench/ratio_report.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace bench {

namespace {

// Keeps the real time per iteration, in seconds, and the counters of every run it prints; with
// repetitions, the median stands for the benchmark.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        failed_ = true;
        continue;
      }
      Figures figures;
      figures.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      for (const auto& [name, counter] : run.counters) figures.counters[name] = counter.value;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians_[name] = std::move(figures);
      } else {
        iterations_[name] = std::move(figures);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The real time of a benchmark, or with `counter` that counter; null if it has none.
  const double* value(const std::string& name, const std::string& counter = {}) const {
    const auto median = medians_.find(name);
    const auto iteration = iterations_.find(name);
    const Figures* figures = median != medians_.end()         ? &median->second
                             : iteration != iterations_.end() ? &iteration->second
                                                              : nullptr;
    if (figures == nullptr || counter.empty())
      return figures == nullptr ? nullptr : &figures->seconds;
    const auto it = figures->counters.find(counter);
    return it == figures->counters.end() ? nullptr : &it->second;
  }
  bool failed() const { return failed_; }

 private:
  struct Figures {
    double seconds = 0;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Figures> medians_;
  std::map<std::string, Figures> iterations_;
  bool failed_ = false;
};

}  // namespace

int runWithRatios(int argc, char** argv, const std::vector<RatioGoal>& goals,
                  const std::vector<CounterBound>& bounds) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  int status = reporter.failed() ? 1 : 0;
  // Columns as wide as their longest name, a ratio of counters named after its figure.
  const auto labelOf = [](const RatioGoal& goal) {
    return goal.counter.empty() ? goal.figure : goal.figure + " " + goal.counter;
  };
  int figureWidth = 46;
  int floorWidth = 46;
  for (const RatioGoal& goal : goals) {
    figureWidth = std::max(figureWidth, static_cast<int>(labelOf(goal).size()));
    floorWidth = std::max(floorWidth, static_cast<int>(goal.floor.size()));
  }
  for (const CounterBound& bound : bounds) {
    figureWidth = std::max(figureWidth, static_cast<int>(bound.figure.size()));
    floorWidth = std::max(floorWidth, static_cast<int>(bound.counter.size()));
  }
  const auto columns = [&](const std::string& figure, const std::string& floor) {
    std::printf("%-*s %-*s ", figureWidth, figure.c_str(), floorWidth, floor.c_str());
  };
  std::printf("\n");
  columns("figure", "floor");
  std::printf("%8s %8s\n", "ratio", "goal");
  for (const RatioGoal& goal : goals) {
    const double* figure = reporter.value(goal.figure, goal.counter);
    const double* floor = reporter.value(goal.floor, goal.counter);
    columns(labelOf(goal), goal.floor);
    if (figure == nullptr || floor == nullptr || *floor <= 0) {
      std::printf("%8s\n", "missing");
      status = 1;
      continue;
    }
    const double ratio = *figure / *floor;
    if (goal.goal > 0) {
      std::printf("%8.2f  <= %.3g, %s\n", ratio, goal.goal, ratio <= goal.goal ? "met" : "NOT MET");
    } else {
      std::printf("%8.2f\n", ratio);
    }
  }
  if (!bounds.empty()) {
    std::printf("\n");
    columns("figure", "counter");
    std::printf("%8s %8s\n", "value", "bound");
  }
  for (const CounterBound& bound : bounds) {
    const double* value = reporter.value(bound.figure, bound.counter);
    columns(bound.figure, bound.counter);
    if (value == nullptr) {
      std::printf("%8s\n", "missing");
      status = 1;
      continue;
    }
    std::printf("%8.3g  <= %.3g, %s\n", *value, bound.bound,
                *value <= bound.bound ? "met" : "NOT MET");
  }
  return status;
}

}  // namespace bench
