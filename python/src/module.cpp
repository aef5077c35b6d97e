// _corvane_dio: the client library's Device and Fleet for the Python package corvane_dio, which
// builds on them (exceptions, enums, iterators). Every network wait runs with the GIL released;
// while it waits, the wait looks for Python's signals every few tens of milliseconds, so that
// Ctrl-C ends it at once. A Device's commands make the package's own objects here, and raise its
// exceptions, so that a call costs little more than its round trip.

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/dio.h"
#include "protocol/outcome.h"
#include "sim/control.h"
#include "sim/simulator.h"

namespace py = pybind11;
namespace dio = corvane::dio;

namespace {

using std::chrono::milliseconds;

// How often a wait looks for a signal: well inside the 100 ms a Ctrl-C may take.
constexpr milliseconds SIGNAL_CHECK_EVERY{40};

dio::Target targetFrom(const std::string& text) {
  std::string error;
  const std::optional<dio::Target> target = dio::parseTarget(text, &error);
  if (!target) throw py::value_error(error);
  return *target;
}

double secondsOf(milliseconds time) {
  return std::chrono::duration<double>(time).count();
}

constexpr std::array<dio::Command, 4> COMMANDS{dio::Command::Read, dio::Command::Write,
                                               dio::Command::ReadAll, dio::Command::WriteAll};

milliseconds millisecondsFrom(double seconds, const char* what) {
  if (!(seconds > 0) || seconds > 86'400)
    throw py::value_error(std::string(what) +
                          " must be a number of seconds above 0 and at most "
                          "one day");
  // The library counts whole milliseconds from 1: a shorter time is the shortest it has.
  return milliseconds(std::max(1LL, static_cast<long long>(seconds * 1000 + 0.5)));
}

// Set while a Python thread waits in a call of ours: only such a wait looks for signals. A watch's
// own thread never takes the GIL for it.
thread_local bool pythonWaits = false;

// Marks the calling Python thread as waiting, with the GIL released, for the scope's life.
class PythonWait {
 public:
  PythonWait() { pythonWaits = true; }
  ~PythonWait() { pythonWaits = false; }
  PythonWait(const PythonWait&) = delete;
  PythonWait& operator=(const PythonWait&) = delete;

 private:
  py::gil_scoped_release released_;
};

dio::Options optionsFrom(double timeout, double connectTimeout) {
  dio::Options options;
  options.replyTimeout = millisecondsFrom(timeout, "timeout");
  options.connectTimeout = millisecondsFrom(connectTimeout, "connect_timeout");
  options.interruptEvery = SIGNAL_CHECK_EVERY;
  // Called on the waiting thread, which has given up the GIL: take it back for the check alone.
  // A signal found here is raised once the call has returned.
  options.interrupted = [] {
    if (!pythonWaits) return false;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return false;
    return true;
  };
  return options;
}

// A raised signal handler (KeyboardInterrupt) is still pending in the interpreter after an
// interrupted call: raise it now.
void raisePendingSignal() {
  if (PyErr_Occurred() != nullptr) throw py::error_already_set();
}

py::bytes bytesOf(const std::vector<std::uint8_t>& bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The package's classes, handed over by bind() once the package has made them. Never freed: they
// must outlive every call, and the interpreter tears them down itself at exit.
struct PackageTypes {
  py::object channelValue;  // a NamedTuple: (channel, mode, level)
  std::array<py::object, 2> modes;
  std::array<py::object, 2> levels;
  py::object outcome;                // the Outcome enum
  std::array<py::object, 7> errors;  // by outcome number; none for 0 and 2
  // Every ChannelValue there can be, made once: a read hands out the same immutable tuples
  // rather than building eight a call. By channel, then mode, then level.
  std::array<py::object, dio::CHANNEL_COUNT * 4> values;
};
PackageTypes* types = nullptr;

const PackageTypes& package() {
  if (types == nullptr) throw std::logic_error("corvane_dio's classes are not bound yet");
  return *types;
}

std::size_t valueIndex(int channel, dio::ChannelState state) {
  return static_cast<std::size_t>(channel) * 4 + static_cast<std::size_t>(state.mode) * 2 +
         static_cast<std::size_t>(state.level);
}

// A ChannelValue made as tuple.__new__ makes it, without a call through its Python __new__.
py::object newChannelValue(const PackageTypes& kinds, int channel, dio::ChannelState state) {
  const py::tuple fields =
      py::make_tuple(channel, kinds.modes[static_cast<std::size_t>(state.mode)],
                     kinds.levels[static_cast<std::size_t>(state.level)]);
  const py::tuple args = py::make_tuple(fields);
  PyObject* made = PyTuple_Type.tp_new(reinterpret_cast<PyTypeObject*>(kinds.channelValue.ptr()),
                                       args.ptr(), nullptr);
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

py::object valueOf(const dio::ChannelValue& value) {
  return package().values.at(valueIndex(value.channel, value.state));
}

py::list valuesList(const std::vector<dio::ChannelValue>& values) {
  py::list list(values.size());
  for (std::size_t index = 0; index < values.size(); ++index) list[index] = valueOf(values[index]);
  return list;
}

// Raises the package's exception for a failed command, carrying what it came to. A usage error
// is a ValueError: the arguments were bad, nothing was sent.
[[noreturn]] void raiseFailure(const dio::Result& result, int channel, const std::string& message,
                               const std::vector<std::uint8_t>& reply, dio::Outcome outcome) {
  if (outcome == dio::Outcome::Usage) throw py::value_error(message);
  const PackageTypes& kinds = package();
  const py::object kind = kinds.errors.at(static_cast<std::size_t>(outcome));
  const py::object error = kind(
      message, py::arg("target") = result.target.name(),
      py::arg("command") = std::string(dio::commandName(result.command)),
      py::arg("channel") = channel >= 0 ? py::object(py::int_(channel)) : py::object(py::none()),
      py::arg("reply") = bytesOf(reply),
      py::arg("outcome") = kinds.outcome(static_cast<int>(outcome)));
  PyErr_SetObject(kind.ptr(), error.ptr());
  throw py::error_already_set();
}

// A Device command's result: raised when it failed; for write-all, the first channel that failed
// (all were tried).
void raiseIfFailed(const dio::Result& result) {
  if (result.command == dio::Command::WriteAll) {
    for (const dio::ChannelResult& one : result.channels)
      if (one.outcome != dio::Outcome::Ok)
        raiseFailure(result, one.channel, one.message, one.reply, one.outcome);
  }
  if (!result.ok())
    raiseFailure(result, result.channel, result.message, result.reply, result.outcome);
}

// A result as a plain dict; the Python side makes its own types of it.
py::dict resultDict(const dio::Result& result) {
  py::dict out;
  out["target"] = result.target.name();
  out["command"] = std::string(dio::commandName(result.command));
  out["channel"] = result.channel;
  out["outcome"] = static_cast<int>(result.outcome);
  out["message"] = result.message;
  out["values"] = valuesList(result.values);
  py::list channels;
  for (const dio::ChannelResult& one : result.channels) {
    py::dict channel;
    channel["channel"] = one.channel;
    channel["mode"] = static_cast<int>(one.setting.mode);
    channel["level"] = static_cast<int>(one.setting.level);
    channel["outcome"] = static_cast<int>(one.outcome);
    channel["message"] = one.message;
    channel["reply"] = bytesOf(one.reply);
    channels.append(channel);
  }
  out["channels"] = channels;
  out["reply"] = bytesOf(result.reply);
  out["elapsed"] = std::chrono::duration<double>(result.elapsed).count();
  out["interrupted"] = result.interrupted;
  return out;
}

std::string typeName(py::handle given) {
  return py::str(given.get_type().attr("__name__"));
}

// A whole number as a long long, the nearest one when it is beyond them: a Python int has no
// bound, and pybind11's own cast of one too big is a RuntimeError, not the ValueError promised.
// Every range here lies well inside a long long, so a number held at its end is out of range all
// the same; messages show the number given.
long long wholeNumber(py::handle given) {
  const py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(given.ptr()));
  if (!number) throw py::error_already_set();
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow != 0)
    return overflow > 0 ? std::numeric_limits<long long>::max()
                        : std::numeric_limits<long long>::min();
  if (value == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  return value;
}

// A channel: an int 0-7 (or anything with __index__), never a float or a str.
int channelFrom(py::handle given) {
  if (!PyIndex_Check(given.ptr()))
    throw py::type_error("a channel is an int 0-7, not " + typeName(given));
  const long long number = wholeNumber(given);
  if (number < 0 || number >= dio::CHANNEL_COUNT)
    throw py::value_error("the channel must be 0-7, not " + std::string(py::repr(given)));
  return static_cast<int>(number);
}

// A mode or level: the enum, 0 or 1, or a word corvane-dio takes; never a bool or anything else.
template <typename Value>
Value wordOrNumber(py::handle given, const char* what, const char* words,
                   std::optional<Value> (*parse)(std::string_view)) {
  if (PyBool_Check(given.ptr()) ||
      !(py::isinstance<py::int_>(given) || py::isinstance<py::str>(given)))
    throw py::type_error(std::string("a ") + what + " is a " + words + ", not " + typeName(given));
  std::optional<Value> parsed;
  if (py::isinstance<py::str>(given)) {
    parsed = parse(given.cast<std::string>());
  } else {
    const long long number = wholeNumber(given);
    if (number == 0 || number == 1) parsed = static_cast<Value>(number);
  }
  if (!parsed)
    throw py::value_error(std::string("the ") + what + " must be " + words + ", not " +
                          std::string(py::repr(given)));
  return *parsed;
}

dio::ChannelState stateFrom(py::handle mode, py::handle level) {
  return {wordOrNumber<dio::Mode>(mode, "mode", "Mode, 0, 1, in, input, out or output",
                                  &dio::parseMode),
          wordOrNumber<dio::Level>(level, "level", "Level, 0, 1, low or high", &dio::parseLevel)};
}

// write-all's settings: the text corvane-dio takes, or eight (mode, level) pairs or
// ChannelValues, channel 0 first.
dio::AllChannels settingsFrom(py::handle given) {
  if (py::isinstance<py::str>(given)) {
    std::string error;
    const auto settings = dio::parseSettings(given.cast<std::string>(), &error);
    if (!settings) throw py::value_error(error);
    return *settings;
  }
  if (!py::isinstance<py::sequence>(given))
    throw py::type_error("write_all wants a settings text or eight (mode, level) pairs, not " +
                         typeName(given));
  const auto entries = given.cast<py::sequence>();
  if (entries.size() != dio::CHANNEL_COUNT)
    throw py::value_error("write_all wants 8 channels, channel 0 first, not " +
                          std::to_string(entries.size()));
  dio::AllChannels settings{};
  for (std::size_t channel = 0; channel < settings.size(); ++channel) {
    const py::sequence entry = entries[channel].cast<py::sequence>();
    const std::size_t first = entry.size() == 3 ? 1 : 0;  // a ChannelValue leads with its channel
    if (entry.size() != first + 2)
      throw py::value_error("each channel of write_all is (mode, level), not " +
                            std::string(py::repr(entry)));
    settings[channel] = stateFrom(entry[first], entry[first + 1]);
  }
  return settings;
}

// One Device, shared safely by several Python threads: calls on it take turns, each waiting for
// its turn with the GIL released.
class PyDevice {
 public:
  PyDevice(const std::string& target, double timeout, double connectTimeout)
      : device_(targetFrom(target), optionsFrom(timeout, connectTimeout)),
        name_(device_.target().name()) {}

  const std::string& target() const { return name_; }
  bool closed() const { return closed_; }

  py::object read(py::handle given) {
    const int channel = channelFrom(given);
    return valueOf(call([&] { return device_.read(channel); }).values.front());
  }
  void write(py::handle given, py::handle mode, py::handle level) {
    const int channel = channelFrom(given);
    const dio::ChannelState state = stateFrom(mode, level);
    call([&] { return device_.write(channel, state); });
  }
  py::list readAll() {
    return valuesList(call([&] { return device_.readAll(); }).values);
  }
  void writeAll(py::handle given) {
    const dio::AllChannels settings = settingsFrom(given);
    call([&] { return device_.writeAll(settings); });
  }
  void close() {
    py::gil_scoped_release released;
    std::lock_guard turn(mutex_);
    device_.close();
    closed_ = true;
  }

 private:
  // Runs a command with the GIL released and its turn taken; raises unless it succeeded.
  template <typename Command>
  dio::Result call(Command command) {
    if (closed_) throw py::value_error("Device " + name_ + " is closed");
    dio::Result result;
    {
      PythonWait wait;
      std::lock_guard turn(mutex_);
      result = command();
    }
    raisePendingSignal();
    raiseIfFailed(result);
    return result;
  }

  std::mutex mutex_;
  dio::Device device_;
  const std::string name_;
  bool closed_ = false;  // read and written with the GIL held
};

dio::Request requestFrom(const std::string& command, py::handle channel, py::handle mode,
                         py::handle level, py::handle settings) {
  const auto named = std::find_if(COMMANDS.begin(), COMMANDS.end(), [&](dio::Command one) {
    return dio::commandName(one) == command;
  });
  if (named == COMMANDS.end()) throw py::value_error("unknown command " + command);
  dio::Request request;
  request.command = *named;
  switch (request.command) {
    case dio::Command::Write:
      request.setting = stateFrom(mode, level);
      [[fallthrough]];
    case dio::Command::Read:
      request.channel = channelFrom(channel);
      break;
    case dio::Command::WriteAll:
      request.settings = settingsFrom(settings);
      break;
    case dio::Command::ReadAll:
      break;
  }
  return request;
}

// A Fleet; run() blocks with the GIL released. A watch runs on a thread of its own and hands its
// readings over through a queue that the Python iterator drains.
class PyFleet {
 public:
  PyFleet(const std::vector<std::string>& targets, py::handle parallel, double timeout,
          double connectTimeout)
      : fleet_(targetsFrom(targets), fleetOptions(parallel, timeout, connectTimeout)) {}

  ~PyFleet() { stopWatch(); }

  py::list run(const std::string& command, py::handle channel, py::handle mode, py::handle level,
               py::handle settings) {
    const dio::Request request = requestFrom(command, channel, mode, level, settings);
    std::vector<dio::Result> results;
    {
      PythonWait wait;
      std::lock_guard turn(mutex_);
      results = fleet_.run(request);
    }
    raisePendingSignal();
    py::list out;
    for (const dio::Result& result : results) out.append(resultDict(result));
    return out;
  }

  void startWatch(double interval, int count) {
    stopWatch();
    dio::WatchOptions options;
    options.interval = millisecondsFrom(interval, "interval");
    options.count = count;
    {
      std::lock_guard lock(queueMutex_);
      readings_.clear();
      watchFailure_ = nullptr;
      watchEnded_ = false;
      stopAsked_ = false;
    }
    watcher_ = std::thread([this, options] {
      std::lock_guard turn(mutex_);
      // What the watch throws (only the queue's own failure can) ends it and reaches the
      // iterator; on this thread it would end the process.
      std::exception_ptr failure;
      try {
        if (!stopped()) {
          fleet_.watch(options, [this](const dio::WatchReading& reading) {
            std::lock_guard lock(queueMutex_);
            readings_.push_back(reading);
            readingCame_.notify_one();
          });
        }
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(queueMutex_);
      watchFailure_ = failure;
      watchEnded_ = true;
      readingCame_.notify_one();
    });
  }

  // The next reading, waiting at most `wait` seconds: a dict, None when none came in time, or
  // StopIteration raised once the watch has ended and all are taken.
  py::object nextReading(double wait) {
    std::optional<dio::WatchReading> reading;
    bool ended = false;
    std::exception_ptr failure;
    {
      py::gil_scoped_release released;
      std::unique_lock lock(queueMutex_);
      readingCame_.wait_for(lock, std::chrono::duration<double>(wait),
                            [this] { return !readings_.empty() || watchEnded_; });
      if (!readings_.empty()) {
        reading = std::move(readings_.front());
        readings_.pop_front();
      } else {
        ended = watchEnded_;
        if (ended) failure = std::exchange(watchFailure_, nullptr);
      }
    }
    if (reading) {
      py::dict out = resultDict(reading->result);
      out["time"] = std::chrono::duration<double>(reading->time.time_since_epoch()).count();
      out["changes"] = valuesList(reading->changes);
      return out;
    }
    if (failure) std::rethrow_exception(failure);
    if (ended) throw py::stop_iteration();
    return py::none();
  }

  // A stop that comes before the watch has begun would be lost (the Fleet stops what is under
  // way): asked again until the watch's thread says it has ended.
  void stopWatch() {
    if (!watcher_.joinable()) return;
    py::gil_scoped_release released;
    std::unique_lock lock(queueMutex_);
    stopAsked_ = true;
    while (!watchEnded_) {
      lock.unlock();
      fleet_.stop();
      lock.lock();
      readingCame_.wait_for(lock, std::chrono::milliseconds(10), [this] { return watchEnded_; });
    }
    lock.unlock();
    watcher_.join();
  }

 private:
  static std::vector<dio::Target> targetsFrom(const std::vector<std::string>& texts) {
    std::vector<dio::Target> targets;
    for (const std::string& text : texts) {
      std::string error;
      const auto some = dio::parseTargets(text, &error);
      if (!some) throw py::value_error(error);
      targets.insert(targets.end(), some->begin(), some->end());
    }
    if (targets.empty()) throw py::value_error("a Fleet needs at least one target");
    return targets;
  }

  static dio::FleetOptions fleetOptions(py::handle parallel, double timeout,
                                        double connectTimeout) {
    const long long atOnce = wholeNumber(parallel);
    if (atOnce < 1)
      throw py::value_error("parallel must be at least 1, not " + std::string(py::repr(parallel)));
    dio::FleetOptions options;
    options.device = optionsFrom(timeout, connectTimeout);
    // More than there are targets serves them all at once, however many more.
    options.parallel =
        static_cast<int>(std::min<long long>(atOnce, std::numeric_limits<int>::max()));
    return options;
  }

  std::mutex mutex_;  // one run or watch at a time
  dio::Fleet fleet_;
  std::thread watcher_;
  std::mutex queueMutex_;
  std::condition_variable readingCame_;
  std::deque<dio::WatchReading> readings_;
  bool watchEnded_ = false;
  std::exception_ptr watchFailure_;  // what ended the watch, if it failed
  bool stopAsked_ = false;

  bool stopped() {
    std::lock_guard lock(queueMutex_);
    return stopAsked_;
  }
};

// The simulator checks the count in its own words once it is an int; a Python int may not fit one.
int devicesFrom(py::handle given) {
  const long long count = wholeNumber(given);
  if (count < std::numeric_limits<int>::min() || count > std::numeric_limits<int>::max())
    throw py::value_error("devices wants 1 to " + std::to_string(sim::MAX_DEVICES) + ", not " +
                          std::string(py::repr(given)));
  return static_cast<int>(count);
}

// The simulator library on a thread of its own. Control requests are the control interface's
// JSON lines; events are gathered here, as JSON lines, until Python takes them.
class PySimulator {
 public:
  PySimulator(py::handle devices, const std::string& host) {
    sim::SimulatorConfig config;
    config.devices = devicesFrom(devices);
    config.host = host;
    sim::StartResult started;
    {
      py::gil_scoped_release released;
      started = sim::Simulator::start(config);
    }
    if (!started.simulator) throw py::value_error(started.error);
    simulator_ = std::move(started.simulator);
    subscription_ = simulator_->subscribe([this](const sim::Event& event) {
      std::lock_guard lock(eventsMutex_);
      if (events_.size() >= MAX_KEPT_EVENTS) events_.pop_front();
      events_.push_back(sim::jsonLine(sim::eventJson(event)));
    });
  }

  ~PySimulator() { close(); }

  std::string host() const {
    refuseInAnotherProcess();
    return simulator_ ? simulator_->host() : std::string();
  }
  std::vector<int> ports() const {
    refuseInAnotherProcess();
    std::vector<int> ports;
    if (!simulator_) return ports;
    for (int device = 0; device < simulator_->devices(); ++device)
      ports.push_back(simulator_->port(device));
    return ports;
  }

  std::string request(const std::string& line) {
    refuseInAnotherProcess();
    if (!simulator_) throw py::value_error("the simulator is closed");
    py::gil_scoped_release released;
    return simulator_->request(line);
  }

  // Every event gathered since the last call, oldest first, as JSON lines.
  std::vector<std::string> takeEvents() {
    refuseInAnotherProcess();
    std::lock_guard lock(eventsMutex_);
    std::vector<std::string> taken(std::make_move_iterator(events_.begin()),
                                   std::make_move_iterator(events_.end()));
    events_.clear();
    return taken;
  }

  // In a forked child the simulator is let go of, never stopped: stopping waits for its thread.
  void close() {
    if (!simulator_) return;
    if (getpid() != creator_) {
      [[maybe_unused]] sim::Simulator* leftToTheParent = simulator_.release();
      return;
    }
    py::gil_scoped_release released;
    simulator_->unsubscribe(subscription_);
    simulator_->stop();
    simulator_.reset();
  }

 private:
  // A test that never looks at its events must not grow without end.
  static constexpr std::size_t MAX_KEPT_EVENTS = 100'000;

  // A forked child has the simulator's memory but not its thread, nor the other threads that may
  // have held its locks at the fork: a request there would wait for ever.
  void refuseInAnotherProcess() const {
    if (getpid() != creator_)
      throw std::runtime_error("the simulator was started in another process (pid " +
                               std::to_string(creator_) +
                               "): a forked child cannot use it; start one of its own");
  }

  const pid_t creator_ = getpid();
  std::unique_ptr<sim::Simulator> simulator_;
  sim::SubscriberId subscription_{};
  std::mutex eventsMutex_;
  std::deque<std::string> events_;
};

}  // namespace

PYBIND11_MODULE(_corvane_dio, m) {
  m.doc() = "The Corvane DIO client library; use the corvane_dio package, not this module.";

  // The facts the package's enums, constants and defaults are made of: it writes none again.
  py::list outcomes;
  for (const protocol::OutcomeClassInfo& info : protocol::OUTCOME_CLASSES) {
    const auto outcome = static_cast<dio::Outcome>(static_cast<int>(info.outcome));
    outcomes.append(
        py::make_tuple(std::string(dio::outcomeName(outcome)), static_cast<int>(outcome)));
  }
  m.attr("OUTCOMES") = outcomes;
  py::dict modes;
  for (const dio::Mode mode : {dio::Mode::Input, dio::Mode::Output})
    modes[py::str(std::string(dio::modeName(mode)))] = static_cast<int>(mode);
  m.attr("MODES") = modes;
  py::dict levels;
  for (const dio::Level level : {dio::Level::Low, dio::Level::High})
    levels[py::str(std::string(dio::levelName(level)))] = static_cast<int>(level);
  m.attr("LEVELS") = levels;
  py::list commands;
  for (const dio::Command command : COMMANDS)
    commands.append(std::string(dio::commandName(command)));
  m.attr("COMMANDS") = py::tuple(commands);
  m.attr("CHANNEL_COUNT") = dio::CHANNEL_COUNT;
  m.attr("DEFAULT_PORT") = dio::DEFAULT_PORT;
  m.attr("DEFAULT_TIMEOUT") = secondsOf(dio::DEFAULT_REPLY_TIMEOUT);
  m.attr("DEFAULT_CONNECT_TIMEOUT") = secondsOf(dio::DEFAULT_CONNECT_TIMEOUT);
  m.attr("DEFAULT_PARALLEL") = dio::FleetOptions{}.parallel;
  m.attr("DEFAULT_WATCH_INTERVAL") = secondsOf(dio::WatchOptions{}.interval);

  m.def(
      "parse_target",
      [](const std::string& text) {
        const dio::Target target = targetFrom(text);
        return py::make_tuple(target.host, target.port, target.name());
      },
      py::arg("text"));
  m.def(
      "parse_settings",
      [](const std::string& text) {
        std::string error;
        const auto settings = dio::parseSettings(text, &error);
        if (!settings) throw py::value_error(error);
        py::list pairs;
        for (const dio::ChannelState& state : *settings)
          pairs.append(py::make_tuple(static_cast<int>(state.mode), static_cast<int>(state.level)));
        return pairs;
      },
      py::arg("text"));
  m.def(
      "parse_mode",
      [](const std::string& word) -> py::object {
        const auto mode = dio::parseMode(word);
        if (!mode) return py::none();
        return py::int_(static_cast<int>(*mode));
      },
      py::arg("word"));
  m.def(
      "parse_level",
      [](const std::string& word) -> py::object {
        const auto level = dio::parseLevel(word);
        if (!level) return py::none();
        return py::int_(static_cast<int>(*level));
      },
      py::arg("word"));

  m.def(
      "bind",
      [](py::object channelValue, py::object mode, py::object level, py::object outcome,
         const py::dict& errors) {
        auto* bound = new PackageTypes;
        bound->channelValue = std::move(channelValue);
        for (int value = 0; value < 2; ++value) {
          bound->modes[static_cast<std::size_t>(value)] = mode(value);
          bound->levels[static_cast<std::size_t>(value)] = level(value);
        }
        for (int channel = 0; channel < dio::CHANNEL_COUNT; ++channel) {
          for (const dio::Mode oneMode : {dio::Mode::Input, dio::Mode::Output}) {
            for (const dio::Level oneLevel : {dio::Level::Low, dio::Level::High})
              bound->values[valueIndex(channel, {oneMode, oneLevel})] =
                  newChannelValue(*bound, channel, {oneMode, oneLevel});
          }
        }
        bound->outcome = std::move(outcome);
        for (const auto& [number, kind] : errors)
          bound->errors.at(number.cast<std::size_t>()) = py::reinterpret_borrow<py::object>(kind);
        types = bound;
      },
      "Hands the package's own classes to the module, once.");

  py::class_<PyDevice>(m, "Device")
      .def(py::init<const std::string&, double, double>(), py::arg("target"),
           py::arg("timeout") = secondsOf(dio::DEFAULT_REPLY_TIMEOUT),
           py::arg("connect_timeout") = secondsOf(dio::DEFAULT_CONNECT_TIMEOUT))
      .def_property_readonly("target", &PyDevice::target, "The device, as \"host:port\".")
      .def_property_readonly("closed", &PyDevice::closed, "Whether close() has been called.")
      .def("read", &PyDevice::read, py::arg("channel"),
           "The mode and level of one channel (0-7), as a ChannelValue.")
      .def("write", &PyDevice::write, py::arg("channel"), py::arg("mode"), py::arg("level"),
           "Sets one channel: its mode, then its level once the device has acknowledged the\n"
           "mode. mode is a Mode, 0, 1 or a word (in, input, out, output); level a Level, 0, 1,\n"
           "low or high.")
      .def("read_all", &PyDevice::readAll,
           "The mode and level of all eight channels, channel 0 first: eight ChannelValues.")
      .def("write_all", &PyDevice::writeAll, py::arg("settings"),
           "Sets all eight channels, channel 0 first. settings is what corvane-dio's write-all\n"
           "takes (\"10000001/10000000\", or eight MODE:LEVEL entries separated by commas), or\n"
           "eight (mode, level) pairs or ChannelValues. A channel that fails does not stop the\n"
           "next; the first failure is raised once all have been tried.")
      .def("close", &PyDevice::close, "Ends the connection. The Device cannot be used after this.");

  py::class_<PyFleet>(m, "Fleet")
      .def(py::init<const std::vector<std::string>&, py::handle, double, double>(),
           py::arg("targets"), py::arg("parallel"), py::arg("timeout"), py::arg("connect_timeout"))
      .def("run", &PyFleet::run, py::arg("command"), py::arg("channel"), py::arg("mode"),
           py::arg("level"), py::arg("settings"))
      .def("start_watch", &PyFleet::startWatch, py::arg("interval"), py::arg("count"))
      .def("next_reading", &PyFleet::nextReading, py::arg("wait"))
      .def("stop_watch", &PyFleet::stopWatch);

  py::class_<PySimulator>(m, "Simulator")
      .def(py::init<py::handle, const std::string&>(), py::arg("devices"), py::arg("host"))
      .def_property_readonly("host", &PySimulator::host)
      .def_property_readonly("ports", &PySimulator::ports)
      .def("request", &PySimulator::request, py::arg("line"))
      .def("take_events", &PySimulator::takeEvents)
      .def("close", &PySimulator::close);
}
