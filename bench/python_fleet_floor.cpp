// For the Python benchmark: the library's own Fleet, timed in C++ with no Python in its loop, so
// that Fleet.read_all() from Python can be held against it in the same run. Not installed.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvane/dio.h"

namespace {

// Seconds one read-all of every target takes, as the C++ API is used.
double fleetReadAll(const std::vector<std::string>& texts, int parallel) {
  std::vector<corvane::dio::Target> targets;
  for (const std::string& text : texts) targets.push_back(*corvane::dio::parseTarget(text));
  corvane::dio::FleetOptions options;
  options.parallel = parallel;
  corvane::dio::Fleet fleet(targets, options);
  pybind11::gil_scoped_release released;
  const auto start = std::chrono::steady_clock::now();
  corvane::dio::Request readAll;
  readAll.command = corvane::dio::Command::ReadAll;
  const auto results = fleet.run(readAll);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  for (const auto& result : results)
    if (!result.ok()) throw std::runtime_error(result.target.name() + ": " + result.message);
  return took.count();
}

}  // namespace

PYBIND11_MODULE(_corvane_dio_bench, m) {
  m.def("fleet_read_all", &fleetReadAll, pybind11::arg("targets"), pybind11::arg("parallel"));
}
