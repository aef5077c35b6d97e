// corvane-dio without panel's web layer (the Windows build, for now): the command line refuses
// panel before anything runs.

#include "cli/run_detail.h"

namespace cli {

bool panelBuilt() {
  return false;
}

namespace detail {

int runPanel(const CliOptions&, Output&) {
  return static_cast<int>(dio::Outcome::Usage);
}

}  // namespace detail

}  // namespace cli
