#pragma once
// What corvane-dio prints: results on standard output as they come, failures on standard error,
// or one JSON object a line; frames and connection events for --verbose; and every line again,
// behind its time, in the --log file.
//
// Each result's lines go out in one write(2) per stream (and one to the log), as soon as the
// result is in; on many targets, what one turn of the engine's loop produced goes out in one
// write at that turn's end. A script or a watch on a pipe sees each result as it happens, and a
// run killed between two results never leaves half a line. A write that fails (a full disk, a
// reader that has gone) is kept, and the program ends its run on it.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane/dio.h"
#include "platform/local_time.h"

namespace cli {

// The exit status when output could not be written: no class of a device's.
inline constexpr int OUTPUT_FAILED_STATUS = 1;

namespace dio = corvane::dio;

// What wait and pulse add to a result.
struct ResultExtras {
  std::optional<std::chrono::system_clock::time_point> time;  // wait: when the level was read
  std::optional<std::chrono::microseconds> held;              // pulse: how long it held
  std::optional<dio::Level> restored;                         // pulse: the level put back
};

struct OutputSettings {
  bool json = false;
  bool nameTargets = false;  // success lines name their target: on when there are several
};

class Output {
 public:
  // Descriptors: standard output, standard error, and the log (-1 for none) named `logPath`.
  // Trace times count from `start`.
  Output(OutputSettings settings, int out, int err, int log, std::string logPath,
         std::chrono::steady_clock::time_point start);

  // The first line of the log: how the program was started.
  void started(std::span<const char* const> arguments);

  void result(const dio::Result& result);
  // A command of the program's own (wait, pulse) on one target: on success its message is the
  // line, behind the target's name when there are several.
  void result(const dio::Result& result, std::string_view command, const ResultExtras& extras);
  void reading(const dio::WatchReading& reading);
  void summary(const dio::WatchSummary& summary);
  void trace(const dio::TraceEvent& event);
  // A line of the program's own (where panel serves its page, a warning), on standard output or
  // standard error, and in the log.
  void note(std::string_view text, bool toError = false);

  // While held, what results, readings and traces produce gathers until flush(): a run on many
  // targets writes what one turn of its loop produced at once, line by line all the same.
  void hold(bool held);
  void flush();

  // Whether a write has failed: nothing more is written, and the run must end.
  bool failed() const { return failedFd_ >= 0; }
  // Whether standard output is a pipe or a socket whose reader has gone, found without writing
  // (a watch that sees no change writes nothing): then it counts as failed.
  bool readerGone();
  // One line for standard error on what could not be written; empty when standard output's
  // reader has gone, which ends the program quietly.
  std::string failure() const;

 private:
  // Gathers one line for `fd`: `body`, behind `time` when `timeShown`. The log gets it behind
  // `time`, or behind the time now when `time` is empty.
  void line(int fd, std::string_view body, std::string_view time = {}, bool timeShown = false);
  // Lines for `fd` are gathered from here on.
  void gatherFor(int fd);
  void writePending();
  // The end of a result, reading or trace: written now unless held.
  void release();
  bool writeAll(int fd, std::string_view bytes);
  // One line a channel ("ch5 output high"), behind the target's name when there are several.
  void channelLines(const dio::Target& target, const std::vector<dio::ChannelValue>& values,
                    std::string_view time = {}, bool timeShown = false);
  std::string successPrefix(const dio::Target& target) const;
  void appendSuccessPrefix(std::string& out, const dio::Target& target) const;
  std::string failureLine(const dio::Result& result, std::string_view command) const;

  OutputSettings settings_;
  int out_;
  int err_;
  int log_;
  std::string logPath_;
  std::chrono::steady_clock::time_point start_;
  bool outIsPipe_ = false;
  bool held_ = false;
  std::string pending_;  // lines gathered and not yet written, all for pendingFd_
  int pendingFd_ = -1;
  std::string logPending_;
  // Where a result's channel lines are made, one after another: a rack's read-all makes eight a
  // device, and none needs a string of its own.
  std::string lineText_;
  int failedFd_ = -1;
  int failedError_ = 0;
};

// The programs' one time-stamp form (2024-05-01T12:00:00.123+02:00, or ...Z in UTC).
using platform::isoTime;

}  // namespace cli
