#include "client/watch_changes.h"

#include <algorithm>

namespace client {

using corvane::dio::AllChannels;
using corvane::dio::ChannelValue;
using corvane::dio::Result;
using corvane::dio::WatchReading;

std::optional<WatchReading> noteReading(Watched& watched, Result& result, bool every) {
  ++watched.summary.exchanges;
  watched.summary.worst = std::max(watched.summary.worst, result.outcome);
  WatchReading reading;
  reading.time = std::chrono::system_clock::now();
  bool show = false;
  if (result.ok()) {
    AllChannels now{};
    for (const ChannelValue& value : result.values) {
      const auto index = static_cast<std::size_t>(value.channel);
      now[index] = value.state;
      if (!watched.last || (*watched.last)[index] != value.state) reading.changes.push_back(value);
    }
    show = !reading.changes.empty() || !watched.lastFailure.empty();
    watched.last = now;
    watched.lastFailure.clear();
  } else {
    ++watched.summary.failures;
    show = result.message != watched.lastFailure;
    watched.lastFailure = result.message;
  }
  if (!show && !every) return std::nullopt;
  reading.worthShowing = show;
  reading.result = std::move(result);
  return reading;
}

}  // namespace client
