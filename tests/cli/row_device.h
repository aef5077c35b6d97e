#pragma once
// The device a row of a table of commands runs against: the simulator with the row's options,
// {"none"} for a port that refuses every connection, or {"closing", "N"} for a ClosingDevice
// that ends each connection when its Nth request comes.

#include <memory>
#include <string>
#include <vector>

#include "cli/closing_device.h"
#include "fixtures/refusing_port.h"
#include "fixtures/sim_runner.h"

namespace clitest {

// The simulator's device number `device` as a target of corvane-dio.
inline std::string targetOf(const fixtures::SimRunner& sim, int device = 0) {
  return sim.host() + ":" + std::to_string(sim.port() + device);
}

class RowDevice {
 public:
  explicit RowDevice(const std::vector<std::string>& kind) {
    if (kind == std::vector<std::string>{"none"}) {
      refusing_ = std::make_unique<fixtures::RefusingPort>();
      target_ = refusing_->target();
    } else if (!kind.empty() && kind.front() == "closing") {
      closing_ = std::make_unique<ClosingDevice>(std::stoi(kind.at(1)));
      target_ = closing_->target();
    } else {
      sim_ = std::make_unique<fixtures::SimRunner>(kind);
      target_ = sim_->host() + ":" + std::to_string(sim_->port());
    }
  }

  const std::string& target() const { return target_; }

 private:
  std::unique_ptr<fixtures::SimRunner> sim_;
  std::unique_ptr<ClosingDevice> closing_;
  std::unique_ptr<fixtures::RefusingPort> refusing_;
  std::string target_;
};

}  // namespace clitest
