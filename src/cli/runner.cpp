#include "cli/runner.h"

#include <QElapsedTimer>
#include <QTimer>

namespace cli {

struct Runner::Watcher {
  std::unique_ptr<DeviceLink> link;
  QTimer due;
  QElapsedTimer sinceReading;
  std::optional<AllChannels> last;
  QString lastFailure;  // empty while readings succeed
  WatchSummary summary;
  bool done = false;
};

Runner::Runner(const CliOptions& options, ResultSink& sink, LinkTrace* trace, QObject* parent)
    : QObject(parent), options_(options), sink_(sink), trace_(trace) {}

Runner::~Runner() = default;

void Runner::start(std::function<void(ExitClass)> finished) {
  finished_ = std::move(finished);
  if (options_.command.kind != CommandKind::Watch) {
    launchMore();
    return;
  }
  const LinkSettings settings{options_.connectTimeoutMs, options_.timeoutMs};
  for (const Target& target : options_.targets) {
    auto watcher = std::make_unique<Watcher>();
    watcher->link = std::make_unique<DeviceLink>(target, settings, trace_);
    watcher->summary.target = target;
    watcher->due.setSingleShot(true);
    watcher->due.setTimerType(Qt::PreciseTimer);
    Watcher* raw = watcher.get();
    connect(&watcher->due, &QTimer::timeout, this, [this, raw] { poll(*raw); });
    watchers_.push_back(std::move(watcher));
  }
  for (const auto& watcher : watchers_) poll(*watcher);
}

void Runner::launchMore() {
  // A target can end from inside runOnce (a refusal comes back from connect itself) and ask for
  // more: the loop already running here takes its slot, so that a long list of such targets
  // never deepens the stack.
  if (launching_) return;
  launching_ = true;
  while (active_ < options_.parallel && next_ < options_.targets.size()) runOnce(next_++);
  launching_ = false;
}

void Runner::runOnce(std::size_t index) {
  ++active_;
  // Owned by this runner until its result is in; deleted later, outside its own call.
  auto* link = new DeviceLink(options_.targets[index],
                              {options_.connectTimeoutMs, options_.timeoutMs}, trace_, this);
  runCommand(*link, options_.command, [this, link](const TargetResult& result) {
    link->close();
    link->deleteLater();
    sink_.result(result);
    worst_ = worse(worst_, result.outcome);
    --active_;
    ++ended_;
    if (ended_ == options_.targets.size()) {
      finished_(worst_);
      return;
    }
    launchMore();
  });
}

void Runner::poll(Watcher& watcher) {
  if (stopped_ || watcher.done) return;
  if (active_ >= options_.parallel) {
    waiting_.push_back(&watcher);
    return;
  }
  ++active_;
  watcher.sinceReading.start();
  runCommand(*watcher.link, options_.command,
             [this, &watcher](const TargetResult& result) { onReading(watcher, result); });
}

void Runner::onReading(Watcher& watcher, const TargetResult& result) {
  --active_;
  ++watcher.summary.exchanges;
  worst_ = worse(worst_, result.outcome);

  WatchReading reading{QDateTime::currentDateTime(), result, {}};
  bool show = false;
  if (result.outcome == ExitClass::Ok) {
    AllChannels now{};
    for (const ChannelValue& value : result.values) {
      now[static_cast<std::size_t>(value.channel)] = value.setting;
      if (!watcher.last ||
          (*watcher.last)[static_cast<std::size_t>(value.channel)] != value.setting)
        reading.changes.push_back(value);
    }
    show = !reading.changes.empty() || !watcher.lastFailure.isEmpty();
    watcher.last = now;
    watcher.lastFailure.clear();
  } else {
    ++watcher.summary.failures;
    // The same failure again is no change.
    show = result.message != watcher.lastFailure;
    watcher.lastFailure = result.message;
  }
  if (show) sink_.watchReading(reading);

  if (options_.count > 0 && watcher.summary.exchanges >= options_.count) {
    watcher.done = true;
    watcher.link->close();
  } else {
    const qint64 left = options_.intervalMs - watcher.sinceReading.elapsed();
    watcher.due.start(static_cast<int>(std::max<qint64>(0, left)));
  }
  // The freed slot goes to the watcher that has waited longest.
  if (!waiting_.empty()) {
    Watcher* next = waiting_.front();
    waiting_.pop_front();
    poll(*next);
  }
  for (const auto& one : watchers_)
    if (!one->done) return;
  finishWatch(worst_);
}

void Runner::stop() {
  if (options_.command.kind != CommandKind::Watch || stopped_) return;
  for (const auto& watcher : watchers_) {
    watcher->due.stop();
    watcher->link->close();
  }
  // Ended by the user, not by a failure.
  finishWatch(ExitClass::Ok);
}

void Runner::finishWatch(ExitClass outcome) {
  if (stopped_) return;
  stopped_ = true;
  waiting_.clear();
  for (const auto& watcher : watchers_) sink_.watchSummary(watcher->summary);
  finished_(outcome);
}

}  // namespace cli
