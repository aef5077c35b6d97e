#pragma once
// Runs the command on every target, each on its own connection, up to --parallel of them at
// once; results are handed on as each target ends, so a slow one holds up no other. watch reads
// every target each interval until stopped or its count is reached.

#include <QDateTime>
#include <QObject>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cli/command_run.h"
#include "cli/options.h"

namespace cli {

// One watch reading worth showing: the first, one that changed something, a new failure, or
// the first good one after failures.
struct WatchReading {
  QDateTime time;
  TargetResult result;
  std::vector<ChannelValue> changes;  // on success: the channels that differ from before
};

struct WatchSummary {
  Target target;
  int exchanges = 0;  // readings that ended, good or not
  int failures = 0;
};

class ResultSink {
 public:
  virtual ~ResultSink() = default;
  virtual void result(const TargetResult& result) = 0;
  virtual void watchReading(const WatchReading& reading) = 0;
  virtual void watchSummary(const WatchSummary& summary) = 0;
};

class Runner : public QObject {
 public:
  Runner(const CliOptions& options, ResultSink& sink, LinkTrace* trace, QObject* parent = nullptr);
  ~Runner() override;

  // Starts; `finished` is called once with the class to exit with, from the event loop.
  void start(std::function<void(ExitClass)> finished);
  // watch: ends every reading in flight, gives each target's summary and finishes with Ok.
  void stop();

 private:
  struct Watcher;

  void launchMore();
  void runOnce(std::size_t index);
  void poll(Watcher& watcher);
  void onReading(Watcher& watcher, const TargetResult& result);
  void finishWatch(ExitClass outcome);

  const CliOptions& options_;
  ResultSink& sink_;
  LinkTrace* trace_;
  std::function<void(ExitClass)> finished_;
  ExitClass worst_ = ExitClass::Ok;
  int active_ = 0;  // targets (or watch readings) being served now
  std::size_t next_ = 0;
  std::size_t ended_ = 0;
  std::vector<std::unique_ptr<Watcher>> watchers_;
  std::deque<Watcher*> waiting_;  // watchers due for a reading, waiting for a free slot
  bool stopped_ = false;
  bool launching_ = false;  // inside launchMore
};

}  // namespace cli
