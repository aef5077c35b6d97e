// Fleet: many targets at once on one Asio event loop (epoll underneath) run on the calling
// thread, each target's command a coroutine that reads as the exchange it is: connect, send,
// gather the reply under a deadline.
//
// A link's life is a few named states: Gone -> Resolving (names only) -> Connecting -> Open
// <-> Awaiting, and back to Gone after a timeout, a malformed reply, the device's end or stop().
// Its one timer is the deadline of whichever state it is in, and the only place that ends a
// wait for lack of time; stop() ends every wait through the same cancellation.
//
// The system calls per device are the least a client needs: no readiness wait before the
// first send (a connect still under way on loopback is through by the time the request goes
// out; if not, the send says so and the link waits until the socket is writable), no receive
// before a send on a new connection, and one query of the socket as its connect starts: its own
// address, for a connect that met itself counts as refused.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "client/address.h"
#include "client/command_run.h"
#include "client/self_connect.h"
#include "client/trace.h"
#include "client/unasked.h"
#include "client/user_calls.h"
#include "corvane/dio.h"
#include "platform/socket_ops.h"

namespace corvane::dio {

namespace {

using client::ExchangeEnd;
// Bound to the io_context's own executor, not the type-erased one Asio gives by default: smaller
// per device, and no indirection on each operation or each coroutine's resumption.
using Executor = asio::io_context::executor_type;
template <typename T>
using awaitable = asio::awaitable<T, Executor>;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
using Resolver = asio::ip::basic_resolver<asio::ip::tcp, Executor>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto AWAIT = asio::use_awaitable_t<Executor>();

ExchangeEnd ended(ExchangeEnd::How how, std::string reason = {}) {
  return {how, std::move(reason), {}};
}

// Coroutines waiting for something to come free (a slot under the parallel bound, a
// descriptor), woken in the order they came.
class WaitQueue {
 public:
  explicit WaitQueue(asio::io_context& context) : context_(context) {}

  awaitable<void> wait() {
    Timer wake(context_, Timer::time_point::max());
    waiting_.push_back(&wake);
    asio::error_code ignored;
    co_await wake.async_wait(asio::redirect_error(AWAIT, ignored));
  }
  void wakeOne() {
    if (waiting_.empty()) return;
    waiting_.front()->cancel();
    waiting_.pop_front();
  }
  void wakeAll() {
    while (!waiting_.empty()) wakeOne();
  }

 private:
  asio::io_context& context_;
  std::deque<Timer*> waiting_;
};

class Link;

// What one run() or watch() shares: the loop, the options, and what runs short.
struct Run {
  Run(asio::io_context& loop, const Options& runOptions) : context(loop), options(runOptions) {}

  asio::io_context& context;
  const Options& options;
  // Why every command is refused, when an option is out of its range.
  std::optional<std::string> refusal;
  bool stopped = false;
  // A callback that throws stops the run, as stop() does, and its exception ends run() or watch().
  client::UserCalls calls{[this] { asio::post(context, [this] { stopAll(); }); }};
  int openSockets = 0;
  WaitQueue descriptorFreed{context};
  WaitQueue slotFreed{context};
  int freeSlots = 0;
  // What the run's coroutines use, made for it and gone before its loop: no I/O object may
  // outlive the loop it belongs to.
  std::deque<std::unique_ptr<Link>> ownLinks;
  std::deque<Timer> ownTimers;
  std::vector<Link*> links;
  std::vector<Timer*> pauses;  // watch intervals and the interrupt check
  // What every link receives into: a receive and the use of its bytes never wait in between,
  // so one buffer serves the run rather than one a device.
  std::array<std::uint8_t, client::RECEIVE_CHUNK> received;
  int busy = 0;  // coroutines serving targets
  bool finished = false;

  void stopAll();
  Link& newLink();
  // A coroutine that served targets has ended; with the last, the interrupt check ends too.
  void served() {
    if (--busy > 0) return;
    finished = true;
    for (Timer* pause : pauses) pause->cancel();
  }

  // The parallel bound: held for one command on one target.
  awaitable<void> acquireSlot() {
    while (freeSlots == 0 && !stopped) co_await slotFreed.wait();
    --freeSlots;
  }
  void releaseSlot() {
    ++freeSlots;
    slotFreed.wakeOne();
  }
};

class Link {
 public:
  explicit Link(Run& run)
      : run_(run), socket_(run.context.get_executor()), deadline_(run.context.get_executor()) {}

  void reset(const Target& target) {
    close();
    target_ = &target;
  }
  const Target& target() const { return *target_; }

  awaitable<ExchangeEnd> exchange(const client::Exchange& exchange);
  // Ends the connection, if any.
  void close() {
    if (state_ == State::Open || state_ == State::Awaiting)
      tracer().event([] { return std::string("closing"); });
    dropSocket();
    state_ = State::Gone;
  }
  // stop(): every wait of this link ends at once.
  void abort() {
    asio::error_code ignored;
    socket_.cancel(ignored);
    if (resolver_) resolver_->cancel();
    deadline_.cancel();
  }

 private:
  enum class State { Gone, Resolving, Connecting, Open, Awaiting };

  client::Tracer tracer() const { return {run_.options.trace, *target_, run_.calls}; }

  awaitable<std::optional<ExchangeEnd>> connect();
  awaitable<std::optional<ExchangeEnd>> connectNext();
  awaitable<std::optional<ExchangeEnd>> send(const client::Exchange& exchange);
  awaitable<ExchangeEnd> gather(const client::Exchange& exchange);
  std::optional<ExchangeEnd> throwAwayUnasked();
  awaitable<std::optional<platform::SocketHandle>> openSocket(
      const asio::ip::tcp::endpoint& endpoint);
  std::optional<ExchangeEnd> connectFailed(int error);

  // The deadline: armed for each wait, and the one place where time runs out. A connect's is
  // armed only when it has to wait (a name, a handshake still under way when the request goes
  // out): on loopback and near devices it never does, and a fleet saves a timer per device.
  void armUntil(Clock::time_point end) {
    expired_ = false;
    armed_ = true;
    const unsigned armed = ++armings_;
    deadline_.expires_at(end);
    deadline_.async_wait([this, armed](const asio::error_code& error) {
      if (error || armed != armings_) return;
      armed_ = false;
      expired_ = true;
      abort();
    });
  }
  void arm(milliseconds limit) { armUntil(Clock::now() + limit); }
  void disarm() {
    if (!armed_) return;
    armed_ = false;
    ++armings_;
    deadline_.cancel();
  }
  // Waits until the socket is ready; false when the deadline or stop() came first.
  awaitable<bool> ready(asio::socket_base::wait_type what) {
    asio::error_code error;
    co_await socket_.async_wait(what, asio::redirect_error(AWAIT, error));
    co_return !error && !expired_ && !run_.stopped;
  }
  ExchangeEnd lateEnd(ExchangeEnd::How timedOut, std::string reason = {}) {
    return run_.stopped ? ended(ExchangeEnd::How::Interrupted) : ended(timedOut, std::move(reason));
  }
  std::string noConnectionInTime() const {
    return "no connection within " + std::to_string(run_.options.connectTimeout.count()) + " ms";
  }
  void dropSocket() {
    if (!socket_.is_open()) return;
    asio::error_code ignored;
    socket_.close(ignored);
    --run_.openSockets;
    run_.descriptorFreed.wakeOne();
  }

  Run& run_;
  const Target* target_ = nullptr;
  State state_ = State::Gone;
  Socket socket_;
  Timer deadline_;
  unsigned armings_ = 0;
  bool armed_ = false;
  bool expired_ = false;
  Clock::time_point connectDeadline_;
  std::unique_ptr<Resolver> resolver_;              // names only
  std::vector<asio::ip::tcp::endpoint> endpoints_;  // still to try
  std::string lastError_;
  client::ReplyGatherer gatherer_;
};

Link& Run::newLink() {
  Link& link = *ownLinks.emplace_back(std::make_unique<Link>(*this));
  links.push_back(&link);
  return link;
}

void Run::stopAll() {
  if (stopped) return;
  stopped = true;
  for (Link* link : links) link->abort();
  for (Timer* pause : pauses) pause->cancel();
  descriptorFreed.wakeAll();
  slotFreed.wakeAll();
}

awaitable<ExchangeEnd> Link::exchange(const client::Exchange& exchange) {
  if (run_.stopped) co_return ended(ExchangeEnd::How::Interrupted);
  if (state_ == State::Open) {
    if (auto flooded = throwAwayUnasked()) co_return std::move(*flooded);
  }
  if (state_ == State::Gone) {
    if (auto failed = co_await connect()) co_return std::move(*failed);
  }
  if (auto failed = co_await send(exchange)) co_return std::move(*failed);
  co_return co_await gather(exchange);
}

awaitable<std::optional<ExchangeEnd>> Link::connect() {
  connectDeadline_ = Clock::now() + run_.options.connectTimeout;
  expired_ = false;
  lastError_.clear();
  endpoints_.clear();
  if (const auto address = client::numericAddress(target_->host)) {
    endpoints_.emplace_back(*address, target_->port);
  } else {
    state_ = State::Resolving;
    tracer().event([&] { return "looking up " + target_->host; });
    if (!resolver_) resolver_ = std::make_unique<Resolver>(run_.context.get_executor());
    armUntil(connectDeadline_);
    asio::error_code error;
    const auto results = co_await resolver_->async_resolve(
        target_->host, std::to_string(target_->port), asio::ip::tcp::resolver::numeric_service,
        asio::redirect_error(AWAIT, error));
    state_ = State::Gone;
    if (expired_ || run_.stopped || error) {
      disarm();
      co_return lateEnd(ExchangeEnd::How::ConnectFailed,
                        expired_ ? noConnectionInTime() : error.message());
    }
    disarm();
    for (const auto& entry : results) endpoints_.push_back(entry.endpoint());
    if (endpoints_.empty()) lastError_ = "the name has no address";
  }
  co_return co_await connectNext();
}

// Starts a connect to the next address left; nothing when one is connected or under way (the
// first send tells which), or why none can be.
awaitable<std::optional<ExchangeEnd>> Link::connectNext() {
  while (!endpoints_.empty()) {
    const asio::ip::tcp::endpoint endpoint = endpoints_.front();
    endpoints_.erase(endpoints_.begin());
    tracer().event([&] {
      return "connecting to " + endpoint.address().to_string() + " port " +
             std::to_string(endpoint.port());
    });
    const std::optional<platform::SocketHandle> fd = co_await openSocket(endpoint);
    if (!fd) {
      if (run_.stopped || expired_) break;
      continue;
    }
    int error = platform::sockets::startConnect(*fd, endpoint);
    // The socket's own address is chosen as the connect starts: checked before anything is sent.
    if (error == 0 || error == platform::sockets::CONNECT_UNDER_WAY) {
      if (const int itself = client::selfConnectError(*fd, endpoint); itself != 0) error = itself;
    }
    if (error == 0 || error == platform::sockets::CONNECT_UNDER_WAY) {
      state_ = State::Connecting;
      co_return std::nullopt;
    }
    connectFailed(error);
  }
  disarm();
  co_return lateEnd(ExchangeEnd::How::ConnectFailed, expired_ ? noConnectionInTime() : lastError_);
}

// A socket for the endpoint. When descriptors run out while other links hold some, it waits for
// one of them to come free (the parallel bound shrinks to what the system gives), with the
// connect deadline set anew once it has one; with none held by this run, waiting cannot help and
// the target cannot be connected to.
awaitable<std::optional<platform::SocketHandle>> Link::openSocket(
    const asio::ip::tcp::endpoint& endpoint) {
  for (;;) {
    int error = 0;
    const platform::SocketHandle fd = platform::sockets::openNonBlocking(endpoint, error);
    if (fd != platform::NO_SOCKET) {
      asio::error_code failed;
      socket_.assign(endpoint.protocol(), fd, failed);
      if (failed) {
        platform::sockets::closeSocket(fd);
        connectFailed(failed.value());
        co_return std::nullopt;
      }
      ++run_.openSockets;
      co_return fd;
    }
    if (!platform::sockets::outOfDescriptors(error) || run_.openSockets == 0) {
      connectFailed(error);
      co_return std::nullopt;
    }
    tracer().event([] { return std::string("waiting for a descriptor to come free"); });
    disarm();
    co_await run_.descriptorFreed.wait();
    if (run_.stopped) co_return std::nullopt;
    connectDeadline_ = Clock::now() + run_.options.connectTimeout;
  }
}

std::optional<ExchangeEnd> Link::connectFailed(int error) {
  lastError_ = platform::sockets::errorText(error);
  tracer().event([&] { return "could not connect: " + lastError_; });
  dropSocket();
  state_ = State::Gone;
  return std::nullopt;
}

awaitable<std::optional<ExchangeEnd>> Link::send(const client::Exchange& exchange) {
  const std::span<const std::uint8_t> request = exchange.request.wire();
  std::size_t sent = 0;
  while (sent < request.size()) {
    int error = 0;
    const long n =
        platform::sockets::sendSome(socket_.native_handle(), request.subspan(sent), false, error);
    if (n >= 0) {
      if (state_ == State::Connecting) {
        disarm();
        state_ = State::Open;
        endpoints_.clear();
        tracer().event([] { return std::string("connected"); });
      }
      if (sent == 0) tracer().sent(request);
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (platform::sockets::wouldBlock(error)) {
      if (state_ == State::Connecting)
        armUntil(connectDeadline_);
      else
        arm(run_.options.replyTimeout);
      if (co_await ready(asio::socket_base::wait_write)) continue;
      if (state_ == State::Connecting)
        co_return lateEnd(ExchangeEnd::How::ConnectFailed, noConnectionInTime());
      co_return lateEnd(ExchangeEnd::How::TimedOut);
    }
    if (state_ == State::Connecting) {
      // The connect under way has failed: the next address, if any.
      connectFailed(error);
      if (auto failed = co_await connectNext()) co_return failed;
      continue;
    }
    co_return ended(ExchangeEnd::How::Closed, platform::sockets::errorText(error));
  }
  co_return std::nullopt;
}

awaitable<ExchangeEnd> Link::gather(const client::Exchange& exchange) {
  state_ = State::Awaiting;
  arm(run_.options.replyTimeout);
  gatherer_.start(protocol::leastReplyBytes(exchange.kind));
  std::array<std::uint8_t, client::RECEIVE_CHUNK>& buffer = run_.received;
  const client::Tracer trace = tracer();
  for (;;) {
    if (!co_await ready(asio::socket_base::wait_read)) {
      if (run_.stopped)
        co_return ExchangeEnd{ExchangeEnd::How::Interrupted, {}, gatherer_.release()};
      trace.event([&] {
        return "no whole reply within " + std::to_string(run_.options.replyTimeout.count()) +
               " ms: ending the connection";
      });
      co_return ExchangeEnd{ExchangeEnd::How::TimedOut, {}, gatherer_.release()};
    }
    // Until the socket has nothing more: the loop is told of new bytes only once.
    for (;;) {
      int error = 0;
      const long got =
          platform::sockets::receiveSome(socket_.native_handle(), buffer, false, error);
      if (got > 0) {
        const auto bytes = std::span(buffer).first(static_cast<std::size_t>(got));
        trace.received(bytes);
        if (gatherer_.take(bytes)) {
          disarm();
          state_ = State::Open;
          co_return ExchangeEnd{ExchangeEnd::How::Reply, {}, gatherer_.release()};
        }
        continue;
      }
      if (got < 0 && platform::sockets::wouldBlock(error)) break;
      disarm();
      std::string reason = got == 0 ? std::string("the device closed the connection")
                                    : platform::sockets::errorText(error);
      trace.event([&] { return "connection ended while waiting: " + reason; });
      co_return ExchangeEnd{ExchangeEnd::How::Closed, std::move(reason), gatherer_.release()};
    }
  }
}

// Whatever stands in the socket before a request is thrown away; the device's end found there
// closes the connection, and the next one is opened.
std::optional<ExchangeEnd> Link::throwAwayUnasked() {
  switch (client::throwAwayUnasked(socket_.native_handle(), tracer())) {
    case client::Unasked::Flooded:
      return ended(ExchangeEnd::How::Flooded);
    case client::Unasked::PeerEnded:
      dropSocket();
      state_ = State::Gone;
      break;
    case client::Unasked::None:
      break;
  }
  return std::nullopt;
}

// One command on one link, from its first exchange to its result.
awaitable<Result> perform(Link& link, const Request& request, const Run& run) {
  const Clock::time_point start = Clock::now();
  client::CommandRun command(link.target(), request, run.options.replyTimeout, run.refusal);
  while (const client::Exchange* next = command.next()) {
    command.end(co_await link.exchange(*next));
    if (command.mustClose()) link.close();
  }
  Result result = std::move(command.result());
  result.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  co_return result;
}

Result interruptedResult(const Target& target, const Request& request) {
  Result result;
  result.target = target;
  result.command = request.command;
  if (request.command == Command::Read || request.command == Command::Write)
    result.channel = request.channel;
  result.outcome = Outcome::Timeout;
  result.message = "interrupted";
  return result;
}

// Checks the caller's interrupted() every interruptEvery until the run ends.
awaitable<void> watchForInterrupt(Run& run) {
  Timer& tick = run.ownTimers.emplace_back(run.context.get_executor());
  run.pauses.push_back(&tick);
  while (!run.finished && !run.stopped) {
    tick.expires_after(run.options.interruptEvery);
    asio::error_code ignored;
    co_await tick.async_wait(asio::redirect_error(AWAIT, ignored));
    bool asked = false;
    if (!run.finished && !run.stopped) run.calls.call([&] { asked = run.options.interrupted(); });
    if (asked) run.stopAll();
  }
  std::erase(run.pauses, &tick);
}

// How a run's coroutine ends: what escapes it ends the run and reaches the caller, as a
// callback's exception does, rather than being dropped.
auto endOf(Run& run) {
  return [&run](const std::exception_ptr& escaped) {
    if (escaped) run.calls.fail(escaped);
  };
}

// One target's watch state: what was last read, what failed last, its summary.
struct Watched {
  std::optional<AllChannels> last;
  std::string lastFailure;  // empty while readings succeed
  WatchSummary summary;
};

// Which readings are shown: the first, one that changed something, a new failure (the same
// failure again is no change), and the first good one after failures.
std::optional<WatchReading> noteReading(Watched& watched, Result result) {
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
  if (!show) return std::nullopt;
  reading.result = std::move(result);
  return reading;
}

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
  FleetOptions options;
  std::mutex guard;
  Run* current = nullptr;  // the run under way, for stop()

  void stop() {
    const std::lock_guard lock(guard);
    if (current == nullptr) return;
    Run* run = current;
    asio::post(run->context, [run] { run->stopAll(); });
  }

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
      asio::co_spawn(context, watchForInterrupt(run), endOf(run));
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
  const std::vector<Target>& targets = shared->targets;
  std::vector<Result> results(targets.size());
  std::vector<bool> ended(targets.size(), false);
  std::size_t next = 0;
  const std::optional<std::string> noLoop = shared->onLoop([&](Run& run) {
    run.refusal = client::optionsProblem(run.options, shared->options.parallel);
    const auto workers =
        std::min(targets.size(), static_cast<std::size_t>(std::max(shared->options.parallel, 1)));
    for (std::size_t worker = 0; worker < workers; ++worker) {
      Link* link = &run.newLink();
      ++run.busy;
      // Each worker serves one target after another, so that at most `parallel` run at once.
      asio::co_spawn(
          run.context,
          [&, link]() -> awaitable<void> {
            while (!run.stopped && !run.calls.thrown() && next < targets.size()) {
              const std::size_t index = next++;
              link->reset(targets[index]);
              Result result = co_await perform(*link, request, run);
              link->close();
              if (run.stopped && result.message == "interrupted") continue;
              results[index] = std::move(result);
              ended[index] = true;
              if (each) run.calls.call([&] { each(results[index]); });
            }
            run.served();
          },
          endOf(run));
    }
  });
  for (std::size_t index = 0; index < targets.size(); ++index) {
    if (ended[index]) continue;
    results[index] = interruptedResult(targets[index], request);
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
  std::vector<Watched> watched(targets.size());
  Request readAll;
  readAll.command = Command::ReadAll;
  const std::optional<std::string> noLoop = shared->onLoop([&](Run& run) {
    run.refusal = client::optionsProblem(run.options, shared->options.parallel, options);
    for (std::size_t index = 0; index < targets.size(); ++index) {
      watched[index].summary.target = targets[index];
      Link* link = &run.newLink();
      link->reset(targets[index]);
      Timer* pause = &run.ownTimers.emplace_back(run.context.get_executor());
      ++run.busy;
      asio::co_spawn(
          run.context,
          [&, index, link, pause]() -> awaitable<void> {
            Watched& mine = watched[index];
            while (!run.stopped && !run.calls.thrown() &&
                   (options.count <= 0 || mine.summary.exchanges < options.count)) {
              const Clock::time_point started = Clock::now();
              co_await run.acquireSlot();
              if (run.stopped || run.calls.thrown()) break;
              Result result = co_await perform(*link, readAll, run);
              run.releaseSlot();
              // A reading cut short by stop() is dropped.
              if (run.stopped && result.message == "interrupted") break;
              const bool refused = result.outcome == Outcome::Usage;
              if (auto shown = noteReading(mine, std::move(result)))
                run.calls.call([&] { reading(*shown); });
              if (refused || run.calls.thrown() ||
                  (options.count > 0 && mine.summary.exchanges >= options.count))
                break;
              pause->expires_at(started + options.interval);
              run.pauses.push_back(pause);
              asio::error_code ignored;
              co_await pause->async_wait(asio::redirect_error(AWAIT, ignored));
              std::erase(run.pauses, pause);
            }
            link->close();
            run.served();
          },
          endOf(run));
    }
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
