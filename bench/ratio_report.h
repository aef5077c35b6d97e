#pragma once
// A benchmark program's main: runs every registered benchmark with the usual console output,
// then prints each figure beside its floor from the same run, as a ratio against its goal.
//
//   int main(int argc, char** argv) {
//     return bench::runWithRatios(argc, argv, {{"BM_Engine", "BM_Floor", 2.0}});
//   }

#include <string>
#include <vector>

namespace bench {

struct RatioGoal {
  std::string figure;  // a benchmark's full name, as printed
  std::string floor;   // the benchmark it is held against
  double goal = 0;     // the ratio figure / floor should not exceed; 0 for none
};

// Returns 0 when every benchmark ran; 1 when one failed or a named figure or floor is missing.
// A ratio above its goal is reported, not failed: the figures are for people to read.
int runWithRatios(int argc, char** argv, const std::vector<RatioGoal>& goals);

}  // namespace bench
