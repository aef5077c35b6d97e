#pragma once
// libcorvane-dio: set and read the eight channels of Corvane DIO devices over TCP.
//
//   corvane::dio::Device device(*corvane::dio::parseTarget("10.0.0.7:5001"));
//   corvane::dio::Result result = device.read(3);
//   if (result.ok()) use(result.values[0].state);
//   else std::cerr << result.message << '\n';
//
// Errors are values: every command returns a Result whose outcome is one of the classes below,
// and the library throws nothing on the command path; only an exception of the caller's own
// callback passes through it (see Callbacks). Arguments are checked first: a channel outside 0-7,
// a mode or level out of range, a malformed target or settings text, or an option outside its
// range (each option says its own) gives Outcome::Usage and a reason, and nothing is sent.
//
// Threads. The library starts no thread of its own for numeric addresses (a name is looked up
// by Asio's resolver, which has a thread of its own). A Device is used by one
// thread at a time (different Devices from different threads freely); a Fleet likewise. Every
// blocking call runs on the calling thread and holds no lock of the library's while it waits, so
// a caller may release its own locks (a Python binding its GIL) around it. cancel() and stop()
// may be called from any thread, at any time.
//
// Callbacks (Options::trace, Options::interrupted, run()'s `each`, watch()'s `reading`). One that
// throws ends the call under way as cancel() or stop() would: no callback is called after it,
// its connections are closed and nothing is left running; then the exception is rethrown, as it
// was thrown, to the caller of that call (a Device's command or close(), run(), watch()). The
// Device or Fleet is ready for the next call. An exception from the trace of ~Device's closing
// is dropped.
//
// Misuse. A moved-from Device has no target: its commands give Outcome::Usage ("moved-from
// Device"), close() and cancel() do nothing. A moved-from Fleet has no targets: run() and
// watch() return none, stop() does nothing. A Fleet may be destroyed or assigned to from within
// its own callback: the run under way ends as on stop() and returns as usual. A Device may not
// (checked in debug builds).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/dio_export.h"

namespace corvane::dio {

inline constexpr int CHANNEL_COUNT = 8;
inline constexpr std::uint16_t DEFAULT_PORT = 5001;
// The tester's bound on a reply, and the library's on a connect.
inline constexpr std::chrono::milliseconds DEFAULT_REPLY_TIMEOUT{3000};
inline constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{3000};

// The outcome classes, numbered as corvane-dio's exit status.
enum class Outcome : int {
  Ok = 0,
  Usage = 2,      // a bad argument: nothing was sent
  Connect = 3,    // bad address, refused, unreachable, unknown name, no connection in time
  Refused = 4,    // the device answered with a status byte other than 1
  Malformed = 5,  // data length, mode or level byte out of range; or more than 4096 bytes sent
                  // unasked before a request (a device that floods)
  Timeout = 6,    // no reply or part of one, or the connection closed while waiting
};

// "ok", "usage", "connect", "refused", "malformed", "timeout".
CORVANE_DIO_API std::string_view outcomeName(Outcome outcome);

enum class Mode : std::uint8_t { Input = 0, Output = 1 };
enum class Level : std::uint8_t { Low = 0, High = 1 };

struct ChannelState {
  Mode mode = Mode::Input;
  Level level = Level::Low;
  bool operator==(const ChannelState&) const = default;
};

using AllChannels = std::array<ChannelState, CHANNEL_COUNT>;

struct ChannelValue {
  int channel = 0;
  ChannelState state;
  bool operator==(const ChannelValue&) const = default;
};

// One device: a name or an IP literal (IPv6 without brackets, a zone after '%'), and a port.
struct Target {
  std::string host;
  std::uint16_t port = DEFAULT_PORT;

  // How it is shown: "127.0.0.1:5001", "localhost:5001", "[fe80::1%eth0]:5001". parseTarget
  // takes every name() back.
  CORVANE_DIO_API std::string name() const;
  bool operator==(const Target&) const = default;
};

// The words corvane-dio takes, in any case: in|input|0, out|output|1; low|0, high|1.
CORVANE_DIO_API std::optional<Mode> parseMode(std::string_view word);
CORVANE_DIO_API std::optional<Level> parseLevel(std::string_view word);
CORVANE_DIO_API std::string_view modeName(Mode mode);     // "input", "output"
CORVANE_DIO_API std::string_view levelName(Level level);  // "low", "high"

// HOST, HOST:PORT, [IPv6]:PORT, [IPv6] or a bare IPv6 literal; the port 1-65535, 5001 when left
// out. IPv4 text has exactly four decimal parts (leading zeros are decimal, as the window reads
// them); short, octal and hex forms are refused, so that a typo never reaches another device.
// Names are not resolved here. On a malformed text: nothing, and `error` (if given) says why.
CORVANE_DIO_API std::optional<Target> parseTarget(std::string_view text,
                                                  std::string* error = nullptr);
// As parseTarget, and a port range HOST:FIRST-LAST gives one target per port.
CORVANE_DIO_API std::optional<std::vector<Target>> parseTargets(std::string_view text,
                                                                std::string* error = nullptr);

// write-all's SETTINGS: eight MODE:LEVEL entries separated by commas, channel 0 first, or eight
// mode digits, a slash and eight level digits ("10000001/10000000"). On a malformed text:
// nothing, and `error` says why (how many entries it found, which one is bad).
CORVANE_DIO_API std::optional<AllChannels> parseSettings(std::string_view text,
                                                         std::string* error = nullptr);
// The compact form parseSettings takes back: "10000001/10000000".
CORVANE_DIO_API std::string compactSettings(const AllChannels& settings);

enum class Command { Read, Write, ReadAll, WriteAll };
CORVANE_DIO_API std::string_view commandName(Command command);  // "read", ..., "write-all"

// One channel's part of a write-all.
struct ChannelResult {
  int channel = 0;
  ChannelState setting;  // what was to be written
  Outcome outcome = Outcome::Ok;
  std::string message;  // "ch3 output high written", or the reason
  std::vector<std::uint8_t> reply;
};

// What one command on one target came to.
struct Result {
  Target target;
  Command command = Command::Read;
  int channel = -1;  // read and write; -1 for the others
  Outcome outcome = Outcome::Ok;
  // On success what was read or written ("ch5 output high", "ch5 output high written", for
  // read-all the state in compact form); otherwise the reason in words, naming the reply bytes.
  std::string message;
  std::vector<ChannelValue> values;     // on success: read 1, read-all 8, write the one written
  std::vector<ChannelResult> channels;  // write-all: every channel
  std::vector<std::uint8_t> reply;      // the last reply, or what came of it; empty if none
  std::chrono::microseconds elapsed{0};
  // Cut short by cancel(), stop() or Options::interrupted before it came to an outcome of its
  // own: the outcome is then Timeout and the message "interrupted". Test this, not the message.
  bool interrupted = false;

  bool ok() const { return outcome == Outcome::Ok; }
};

// What a connection does, for a trace (corvane-dio -v).
struct TraceEvent {
  enum class Kind { Sent, Received, Event };
  Kind kind = Kind::Event;
  const Target* target = nullptr;
  std::span<const std::uint8_t> bytes;  // Sent, Received
  std::string_view text;                // Event: "connected", "closing", ...
  std::chrono::steady_clock::time_point at;
};
using TraceHook = std::function<void(const TraceEvent&)>;

// Every time here is 1 ms to a day (86 400 000 ms). Outside that, a Device's every command and a
// Fleet's every target end with Outcome::Usage and a reason naming the option; nothing is sent.
struct Options {
  std::chrono::milliseconds replyTimeout = DEFAULT_REPLY_TIMEOUT;      // per reply
  std::chrono::milliseconds connectTimeout = DEFAULT_CONNECT_TIMEOUT;  // lookup and connect
  TraceHook trace;  // called on the thread that runs the command
  // Called at least every `interruptEvery` while a blocking call waits; true ends the call at
  // once (the result's `interrupted` is set, its outcome Timeout). For callers that must
  // notice a signal while they wait (the Python binding checks for Ctrl-C here).
  std::function<bool()> interrupted;
  std::chrono::milliseconds interruptEvery{50};
};

// One target and its connection, opened by the first command and kept between commands. After
// a timeout or a malformed reply the connection is ended and the next command opens a new one,
// so a late reply is never taken for a later request's. Bytes that come unasked are thrown away.
class CORVANE_DIO_API Device {
 public:
  explicit Device(Target target, Options options = {});
  ~Device();
  Device(Device&&) noexcept;
  Device& operator=(Device&&) noexcept;

  const Target& target() const;

  Result read(int channel);
  // The mode, then the level once the device has acknowledged the mode.
  Result write(int channel, ChannelState state);
  Result write(int channel, Mode mode, Level level) { return write(channel, {mode, level}); }
  Result readAll();
  // Channel 0 first; a failed channel does not stop the next, unless the device cannot be
  // connected to: the channels left then carry that reason without another attempt each.
  Result writeAll(const AllChannels& settings);

  // Ends the connection; the next command opens a new one.
  void close();
  // From any thread: the command under way (if any) ends at once as interrupted (a connect
  // under way or a name lookup within Options::interruptEvery), and its connection is ended.
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct FleetOptions {
  Options device;
  // Targets served at once, at least 1 (below that, every target's result is Outcome::Usage),
  // with no upper bound: each holds one descriptor while it is served, so the limit of open
  // files is what bounds it (a process may raise its soft limit to the hard one; corvane-dio
  // does). When the system runs out of descriptors, targets wait for one to come free instead;
  // only with none held by the Fleet does a target fail ("could not connect: Too many open
  // files").
  int parallel = 64;
  // Called on the calling thread once the loop has dealt with all that was ready, after one or
  // more of the other callbacks: where a caller that gathers what they produced (output, a
  // page's update) hands it on at once instead of once per target.
  std::function<void()> settled = {};
};

// What one command on one target asks for: a Fleet's commands and a watch take it.
struct Request {
  Command command = Command::ReadAll;
  int channel = -1;        // read, write
  ChannelState setting;    // write
  AllChannels settings{};  // write-all
};

// One watch reading worth showing: the first, one that changed something, a new failure, or
// the first good one after failures (or any, with WatchOptions::everyReading).
struct WatchReading {
  std::chrono::system_clock::time_point time;
  Result result;                      // read-all
  std::vector<ChannelValue> changes;  // on success: the channels that differ from before
  // Whether it is one worth showing, as above: with WatchOptions::everyReading, others come too.
  bool worthShowing = true;
};

struct WatchSummary {
  Target target;
  int exchanges = 0;  // readings that ended, good or not
  int failures = 0;
  Outcome worst = Outcome::Ok;
};

// Out of range (or with Options or parallel out of theirs), a watch shows each target one reading
// with Outcome::Usage and the reason, and ends.
struct WatchOptions {
  std::chrono::milliseconds interval{200};  // 1 ms to a day
  int count = 0;                            // readings per target, at least 0; 0 until stop()
  // Every reading goes to `reading`, not only those worth showing (its changes are the same),
  // for a caller that keeps each target's last good reading time and round trip current.
  bool everyReading = false;
};

// The same command on many targets at once, each on its own connection, up to `parallel` at a
// time, so a slow or silent device holds up no other.
class CORVANE_DIO_API Fleet {
 public:
  explicit Fleet(std::vector<Target> targets, FleetOptions options = {});
  ~Fleet();
  Fleet(Fleet&&) noexcept;
  Fleet& operator=(Fleet&&) noexcept;

  const std::vector<Target>& targets() const;

  // Runs `request` on every target; `each` (if given) is called with each target's result as it
  // ends, on the calling thread. Returns every result, in the order of the targets.
  std::vector<Result> run(const Request& request,
                          const std::function<void(const Result&)>& each = {});
  // As above, with a request of its own for each target, in the order of the targets (a panel's
  // writes to many devices at once, each its own). A count other than the targets' gives every
  // target Outcome::Usage, each handed to `each` too, and nothing is sent.
  std::vector<Result> runEach(const std::vector<Request>& requests,
                              const std::function<void(const Result&)>& each = {});

  // Reads all channels of every target every interval: `reading` is called with the first
  // reading of each target and then with each that differs. The rack's readings keep one clock,
  // a round every interval from the start; a target whose reading outlasted the interval is
  // read again at once and then keeps the rounds. Ends after `count` readings of each target or
  // on stop(); returns each target's summary, in the order of the targets.
  std::vector<WatchSummary> watch(const WatchOptions& options,
                                  const std::function<void(const WatchReading&)>& reading);

  // From any thread: ends run() or watch() under way; exchanges in flight are dropped. run()
  // returns a result for every target all the same: those that had not ended are `interrupted`
  // (Outcome::Timeout, the message "interrupted"), and were not handed to `each`.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::dio
