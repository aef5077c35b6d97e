// The simulator's round trips: the floor, one plain client's read byte DIO exchanges against a
// quiet simulator, which the other simulator figures are held against.

#include <benchmark/benchmark.h>

#include "bench/loopback_client.h"
#include "bench/ratio_report.h"
#include "fixtures/sim_runner.h"

namespace {

void BM_RawReadByteRoundTrip(benchmark::State& state) {
  fixtures::SimRunner sim({"--quiet"});
  bench::rawReadByteRoundTrips(state, sim.host(), sim.port());
}
BENCHMARK(BM_RawReadByteRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::runWithRatios(argc, argv, {});
}
