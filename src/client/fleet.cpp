// Fleet: many targets at once on one Asio event loop (epoll underneath) run on the calling
// thread. Each target's command runs on a link (client/link.h) that drives its connection;
// here are the API, the workers that hand targets to links under the parallel bound, and the
// watch's rounds.

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "client/link.h"
#include "client/watch_changes.h"
#include "corvane/dio.h"
#include "platform/socket_ops.h"

namespace corvane::dio {

namespace {

using client::AWAIT;
using client::awaitable;
using client::Clock;
using client::Run;
using client::Timer;

Result interruptedResult(const Target& target, const Request& request) {
  Result result;
  result.target = target;
  result.command = request.command;
  if (request.command == Command::Read || request.command == Command::Write)
    result.channel = request.channel;
  result.outcome = Outcome::Timeout;
  result.message = client::INTERRUPTED;
  result.interrupted = true;
  return result;
}

// A watch's rounds: one timer for the whole rack, its ticks every interval from the start, so a
// rack of thousands wakes once a round rather than once a target. A target waits for the first
// tick after its reading began; one whose reading outlasted the interval goes on at once and
// falls in with the next tick.
class Rounds {
 public:
  // The timer is the run's own, gone before its loop.
  Rounds(Run& run, std::chrono::milliseconds interval)
      : run_(run),
        tick_(run.ownTimers.emplace_back(run.context.get_executor())),
        interval_(interval) {}

  // The round under way, to wait for its end with next().
  unsigned current() const { return round_; }

  awaitable<void> next(unsigned startedIn, client::Link& link) {
    if (round_ != startedIn) co_return;
    waiting_.push_back(&link);
    // A wait ended early (the timer set for the next tick, stop()) is simply waited again.
    while (round_ == startedIn && !run_.stopped && !run_.calls.thrown()) {
      asio::error_code ignored;
      co_await tick_.async_wait(asio::redirect_error(AWAIT, ignored));
    }
  }

  // Ticks until the run's targets are all served or it stops. The ticker's own wait comes first
  // on each tick, so the round is counted before any target it wakes looks.
  awaitable<void> tick() {
    run_.pauses.push_back(&tick_);
    Clock::time_point at = Clock::now();
    while (!run_.finished && !run_.stopped) {
      // Rounds a busy loop missed are skipped, not caught up in a burst.
      const Clock::time_point now = Clock::now();
      do at += interval_;
      while (at <= now);
      tick_.expires_at(at);
      asio::error_code error;
      co_await tick_.async_wait(asio::redirect_error(AWAIT, error));
      if (error) continue;
      ++round_;
      lookAtKeptSockets();
    }
    std::erase(run_.pauses, &tick_);
    tick_.cancel();
  }

 private:
  // Whether anything came unasked on the connections kept open for this round: one look for them
  // all, rather than a receive on each that finds nothing.
  void lookAtKeptSockets() {
    sockets_.clear();
    kept_.clear();
    for (client::Link* link : waiting_) {
      if (const auto socket = link->keptSocket()) {
        sockets_.push_back(*socket);
        kept_.push_back(link);
      }
    }
    waiting_.clear();
    if (sockets_.empty()) return;
    platform::sockets::findQuiet(sockets_, quiet_);
    for (std::size_t index = 0; index < kept_.size(); ++index)
      if (quiet_[index]) kept_[index]->foundQuiet();
  }

  Run& run_;
  Timer& tick_;
  std::vector<client::Link*> waiting_;  // for the next tick, in the order they came
  std::vector<platform::SocketHandle> sockets_;
  std::vector<client::Link*> kept_;
  std::vector<bool> quiet_;
  std::chrono::milliseconds interval_;
  unsigned round_ = 0;
};

}  // namespace

struct CORVANE_DIO_HIDDEN Fleet::Impl {
  struct Shared;
  std::shared_ptr<Shared> shared;
  Impl();
  // A run under way (this Fleet gone from within one of its callbacks) ends as on stop().
  ~Impl();
};

// A Fleet's targets and options, and the run under way. Shared with that run, so that a Fleet
// destroyed or assigned to from within one of its callbacks leaves the run whole: the run ends as
// on stop() and returns.
struct CORVANE_DIO_HIDDEN Fleet::Impl::Shared {
  std::vector<Target> targets;
  std::vector<client::Endpoint> endpoints;  // the targets, each worked out once, in targets
  FleetOptions options;
  std::mutex guard;
  Run* current = nullptr;  // the run under way, for stop()

  void stop() {
    const std::lock_guard lock(guard);
    if (current == nullptr) return;
    Run* run = current;
    asio::post(run->context, [run] { run->stopAll(); });
  }

  std::vector<Result> runAll(std::span<const Request> requests,
                             const std::function<void(const Result&)>& each);

  // Runs `body` on a loop of its own, on this thread, with stop() able to reach it. Without
  // descriptors for the loop itself, nothing can run: why, in the system's words.
  template <typename Body>
  std::optional<std::string> onLoop(Body body) {
    std::optional<asio::io_context> loop;
    try {
      // Its sockets and timers are touched on this thread alone (stop() only posts): no lock
      // around each descriptor's operations, as for the simulator's loop.
      loop.emplace(ASIO_CONCURRENCY_HINT_UNSAFE_IO);
      // The reactor (epoll and its wake-up) is made with the first timer or socket: here.
      Timer first(loop->get_executor());
    } catch (const std::system_error& failure) {
      return failure.code().message();
    }
    asio::io_context& context = *loop;
    Run run(context, options.device);
    run.freeSlots = std::max(options.parallel, 1);
    {
      const std::lock_guard lock(guard);
      current = &run;
    }
    body(run);
    if (options.device.interrupted && run.busy > 0)
      asio::co_spawn(context, client::watchForInterrupt(run), client::endOf(run));
    // The first callback after a settled() queues the next one behind what is ready by then: it
    // comes once the loop has dealt with that, and a rack that always has something ready still
    // settles every so often.
    bool settling = false;
    if (options.settled) {
      run.calls.whenFirstCalled([&] {
        if (settling) return;
        asio::post(context, [&] {
          run.calls.takeCalled();
          settling = true;
          run.calls.call(options.settled);
          settling = false;
          run.calls.takeCalled();  // its own call is not one to settle after
        });
      });
    }
    context.run();
    {
      const std::lock_guard lock(guard);
      current = nullptr;
    }
    run.calls.rethrow();
    return std::nullopt;
  }
};

Fleet::Impl::Impl() : shared(std::make_shared<Shared>()) {}
Fleet::Impl::~Impl() {
  shared->stop();
}

Fleet::Fleet(std::vector<Target> targets, FleetOptions options) : impl_(std::make_unique<Impl>()) {
  Impl::Shared& shared = *impl_->shared;
  shared.targets = std::move(targets);
  shared.endpoints.reserve(shared.targets.size());
  for (const Target& target : shared.targets) shared.endpoints.emplace_back(target);
  shared.options = std::move(options);
}
Fleet::~Fleet() = default;
Fleet::Fleet(Fleet&&) noexcept = default;
Fleet& Fleet::operator=(Fleet&&) noexcept = default;

const std::vector<Target>& Fleet::targets() const {
  static const std::vector<Target> none;
  return impl_ ? impl_->shared->targets : none;
}

std::vector<Result> Fleet::run(const Request& request,
                               const std::function<void(const Result&)>& each) {
  if (!impl_) return {};
  const std::shared_ptr<Impl::Shared> shared = impl_->shared;
  return shared->runAll(std::span(&request, 1), each);
}

std::vector<Result> Fleet::runEach(const std::vector<Request>& requests,
                                   const std::function<void(const Result&)>& each) {
  if (!impl_) return {};
  const std::shared_ptr<Impl::Shared> shared = impl_->shared;
  const std::vector<Target>& targets = shared->targets;
  if (requests.size() != targets.size()) {
    std::vector<Result> refused;
    for (const Target& target : targets) {
      Result result;
      result.target = target;
      result.outcome = Outcome::Usage;
      result.message = std::to_string(requests.size()) + " requests for " +
                       std::to_string(targets.size()) + " targets";
      refused.push_back(std::move(result));
      if (each) each(refused.back());
    }
    return refused;
  }
  return shared->runAll(requests, each);
}

// One request for every target, or one for each: the same request is not copied a target.
std::vector<Result> Fleet::Impl::Shared::runAll(std::span<const Request> requests,
                                                const std::function<void(const Result&)>& each) {
  const auto requestFor = [&](std::size_t index) -> const Request& {
    return requests[requests.size() == 1 ? 0 : index];
  };
  std::vector<Result> results(targets.size());
  std::vector<bool> ended(targets.size(), false);
  std::size_t next = 0;
  const std::optional<std::string> noLoop = onLoop([&](Run& run) {
    run.refusal = client::optionsProblem(run.options, options.parallel);
    const auto workers =
        std::min(targets.size(), static_cast<std::size_t>(std::max(options.parallel, 1)));
    for (std::size_t worker = 0; worker < workers; ++worker) {
      client::Link* link = &run.newLink(endpoints[worker]);
      ++run.busy;
      // Each worker serves one target after another, so that at most `parallel` run at once.
      asio::co_spawn(
          run.context,
          [&, link]() -> awaitable<void> {
            while (!run.stopped && !run.calls.thrown() && next < targets.size()) {
              const std::size_t index = next++;
              link->reset(endpoints[index]);
              co_await client::perform(*link, requestFor(index), run, results[index]);
              link->close();
              // Cut short by stop(): given its interrupted result with the others' below.
              if (run.stopped && results[index].interrupted) continue;
              ended[index] = true;
              if (each) run.calls.call([&] { each(results[index]); });
            }
            run.served();
          },
          client::endOf(run));
    }
  });
  for (std::size_t index = 0; index < targets.size(); ++index) {
    if (ended[index]) continue;
    results[index] = interruptedResult(targets[index], requestFor(index));
    if (noLoop) {
      results[index].outcome = Outcome::Connect;
      results[index].message = "could not connect: " + *noLoop;
    }
  }
  return results;
}

std::vector<WatchSummary> Fleet::watch(const WatchOptions& options,
                                       const std::function<void(const WatchReading&)>& reading) {
  if (!impl_) return {};
  const std::shared_ptr<Impl::Shared> shared = impl_->shared;
  const std::vector<Target>& targets = shared->targets;
  std::vector<client::Watched> watched(targets.size());
  Request readAll;
  readAll.command = Command::ReadAll;
  std::optional<Rounds> rounds;
  const std::optional<std::string> noLoop = shared->onLoop([&](Run& run) {
    run.refusal = client::optionsProblem(run.options, shared->options.parallel, options);
    rounds.emplace(run, options.interval);
    for (std::size_t index = 0; index < targets.size(); ++index) {
      watched[index].summary.target = targets[index];
      client::Link* link = &run.newLink(shared->endpoints[index]);
      ++run.busy;
      asio::co_spawn(
          run.context,
          [&, index, link]() -> awaitable<void> {
            client::Watched& mine = watched[index];
            // One result for every reading: its strings and vectors keep their room.
            Result result;
            while (!run.stopped && !run.calls.thrown() &&
                   (options.count <= 0 || mine.summary.exchanges < options.count)) {
              const unsigned round = rounds->current();
              co_await run.acquireSlot();
              if (run.stopped || run.calls.thrown()) break;
              co_await client::perform(*link, readAll, run, result);
              run.releaseSlot();
              // A reading cut short by stop() is dropped.
              if (run.stopped && result.interrupted) break;
              const bool refused = result.outcome == Outcome::Usage;
              if (auto shown = client::noteReading(mine, result, options.everyReading))
                run.calls.call([&] { reading(*shown); });
              if (refused || run.calls.thrown() ||
                  (options.count > 0 && mine.summary.exchanges >= options.count))
                break;
              co_await rounds->next(round, *link);
            }
            link->close();
            run.served();
          },
          client::endOf(run));
    }
    // Refused options may give no interval to tick by; the targets end at once.
    if (run.busy > 0 && !run.refusal)
      asio::co_spawn(run.context, rounds->tick(), client::endOf(run));
  });
  std::vector<WatchSummary> summaries;
  summaries.reserve(watched.size());
  for (std::size_t index = 0; index < targets.size(); ++index) {
    summaries.push_back(std::move(watched[index].summary));
    summaries.back().target = targets[index];
    if (noLoop) summaries.back().worst = Outcome::Connect;
  }
  return summaries;
}

void Fleet::stop() {
  if (impl_) impl_->shared->stop();
}

}  // namespace corvane::dio
