#pragma once
// What the runs of the commands share: the engine's options as the command line sets them, the
// exit status a run ends with, and the order its results are printed in.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/options.h"
#include "cli/output.h"

namespace cli::detail {

// As a shell reports a program that a signal ended.
inline constexpr int SIGNALLED = 128;

dio::Options deviceOptions(const CliOptions& options, Output& output);

// What the run came to, once it has ended or been stopped.
int exitStatus(const Output& output, dio::Outcome worst);

// A result cut short by a stop is no result: nothing is said of it.
bool stoppedBy(const dio::Result& result);

// Prints each target's result as it comes, or with --ordered in the targets' order: each as
// soon as every target before it has had its own.
class ResultOrder {
 public:
  ResultOrder(const std::vector<dio::Target>& targets, bool ordered);

  // The place of `target`'s next result; a target given twice has its places in turn. Nothing
  // once every place of it is taken.
  std::optional<std::size_t> placeOf(const dio::Target& target);
  bool taken(std::size_t place) const { return taken_.at(place); }
  // Prints now, or in order: once every place before this one has printed.
  void put(std::size_t place, std::function<void()> print);
  // After a stop: what is held, in order, the places that never came skipped.
  void flush();

 private:
  bool ordered_;
  std::unordered_map<std::string, std::vector<std::size_t>> places_;  // each name's, last first
  std::vector<bool> taken_;
  std::vector<std::function<void()>> held_;
  std::size_t next_ = 0;  // the first place not yet printed
};

// watch's summaries printed, and the class a watch (or a panel) ends with.
int watchStatus(const std::vector<dio::WatchSummary>& summaries, Output& output);

int runWait(const CliOptions& options, Output& output);
int runPulse(const CliOptions& options, Output& output);
// panel.cpp.
int runPanel(const CliOptions& options, Output& output);

}  // namespace cli::detail
