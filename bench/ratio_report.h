#pragma once
// A benchmark program's main: runs every registered benchmark with the usual console output,
// then prints each figure beside its floor from the same run, as a ratio against its goal: of
// their real time per iteration, or of a counter both report (processor time, memory), and a
// counter held to a bound of its own.
//
//   int main(int argc, char** argv) {
//     return bench::runWithRatios(argc, argv, {{"BM_Engine", "BM_Floor", 2.0},
//                                              {"BM_Engine", "BM_Floor", 1.5, "processor_ms"}},
//                                 {{"BM_Engine", "rss_KiB_per_device", 2.0}});
//   }

#include <string>
#include <vector>

namespace bench {

struct RatioGoal {
  std::string figure;        // a benchmark's full name, as printed
  std::string floor;         // the benchmark it is held against
  double goal = 0;           // the ratio figure / floor should not exceed; 0 for none
  std::string counter = {};  // the counter of both to compare; empty for their real time
};

struct CounterBound {
  std::string figure;   // a benchmark's full name, as printed
  std::string counter;  // one of its counters
  double bound = 0;     // the value it should not exceed
};

// Returns 0 when every benchmark ran; 1 when one failed or a named figure, floor or counter is
// missing. A ratio above its goal, or a counter above its bound, is reported, not failed: the
// figures are for people to read.
int runWithRatios(int argc, char** argv, const std::vector<RatioGoal>& goals,
                  const std::vector<CounterBound>& bounds = {});

}  // namespace bench
