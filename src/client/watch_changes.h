#pragma once
// Which of a target's watch readings are worth showing, and its summary.

#include <optional>
#include <string>

#include "corvane/dio.h"

namespace client {

// One target's watch state: what was last read, what failed last, its summary.
struct Watched {
  std::optional<corvane::dio::AllChannels> last;
  std::string lastFailure;  // empty while readings succeed
  corvane::dio::WatchSummary summary;
};

// The reading to show, or nothing: the first, one that changed something, a new failure (the
// same failure again is no change), and the first good one after failures.
// With `every`, each reading, and its changes as above. `result` is taken into the reading;
// one not shown is left as it was, for the next reading to reuse.
std::optional<corvane::dio::WatchReading> noteReading(Watched& watched,
                                                      corvane::dio::Result& result,
                                                      bool every = false);

}  // namespace client
