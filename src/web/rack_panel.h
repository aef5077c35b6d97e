#pragma once
// corvane-dio panel: the real rack in the browser, on the library's watch. Each device's eight
// channels, whether it reads well or how its last reading failed, when it last read well and in
// how long; and from the page, a level or a mode written, the rack's state saved and restored.
//
// To the browser, one JSON object a message, by "kind":
//   rack    the targets and every row, when it opens
//   rows    the rows that changed since the last such message, at most every ROWS_GAP
//   done    what an action it asked for came to, one result per device
//   refused an action it asked for that could not be taken, and why
// A row is [device, "MMMMMMMM/LLLLLLLL" ("" before its first good reading), class ("ok",
// "timeout", ...), reason, last good reading (ms since the epoch, 0: none), its round trip (us)].
// From the browser, one action a message: {"do":"write","device":D,"channel":C,"mode":M,
// "level":L}, {"do":"save","devices":[D...]}, {"do":"restore","device":D,"text":T}; each may
// carry an "id" that its done or refused message carries back.
//
// Threads: the watch runs on the thread that calls watch(); the actions on a thread of their
// own, each batch of them one Fleet run, so that a write or a silent device in a restore never
// holds up the watch; the browsers on the web server's.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "corvane/dio.h"
#include "web/server.h"

namespace web {

namespace dio = corvane::dio;

// The shortest time between two rows messages: a change waits for no more than this (or the
// watch's interval), and a rack of 1,024 devices read every 100 ms costs a browser ten messages
// a second, not ten thousand.
inline constexpr std::chrono::milliseconds ROWS_GAP{100};

struct RackPanelConfig {
  std::vector<dio::Target> targets;
  dio::FleetOptions fleet;  // the watch's, and each batch of actions'
  std::chrono::milliseconds interval{200};
  WebConfig web;  // its assets are the page
  // What a save holds for one device read well (the text read-all prints), and how a restore
  // reads it back (write-all's SETTINGS, or that text): the program's own, given here.
  std::function<std::string(const dio::Result&)> stateText;
  std::function<std::optional<dio::AllChannels>(std::string_view text, std::string& error)>
      settingsFrom;
  // Each action's result on one device as it ends, on the actions' thread (for the program's
  // output and log).
  std::function<void(const dio::Result&)> acted;
};

class RackPanel;
using RackPanelStart = PanelStart<RackPanel>;

class RackPanel final : public ServedPanel {
 public:
  static RackPanelStart start(RackPanelConfig config);
  ~RackPanel();
  RackPanel(const RackPanel&) = delete;
  RackPanel& operator=(const RackPanel&) = delete;

  // Watches the rack on this thread until stop() (from another thread) or the fleet's
  // Options::interrupted ends it; each reading that corvane-dio watch would show goes to
  // `shown` too. Returns each target's summary, as Fleet::watch does.
  std::vector<dio::WatchSummary> watch(const std::function<void(const dio::WatchReading&)>& shown);
  // From any thread but the watch's callbacks: ends the watch, the actions and the server.
  void stop();

  void opened(BrowserId browser) override;
  void received(BrowserId browser, std::string message) override;
  void closed(BrowserId browser) override;

 private:
  explicit RackPanel(RackPanelConfig config);

  struct Row {
    std::optional<dio::AllChannels> channels;  // the last good reading's
    dio::Outcome outcome = dio::Outcome::Ok;   // the last reading's
    std::string reason;                        // its failure, as corvane-dio says it
    std::chrono::system_clock::time_point lastGood{};
    std::chrono::microseconds roundTrip{0};
    bool dirty = false;
  };
  // One device's part of an action, and the Request it comes to, unless it was refused here.
  struct Part {
    std::size_t device = 0;
    dio::Request request;
    std::optional<std::string> refused;
  };
  struct Action {
    BrowserId browser = 0;
    std::string id = "null";  // JSON, as it came
    std::string kind;
    std::vector<Part> parts;
    std::string refusal;  // why it cannot be taken at all
  };

  void noteReading(const dio::WatchReading& reading);
  std::string rowJson(std::size_t device) const;  // mutex_ held
  void sendRows();                                // on the server's thread
  Action actionOf(BrowserId browser, const std::string& message) const;
  void act();  // the actions' thread
  void perform(const std::vector<Action>& batch);

  RackPanelConfig config_;
  std::unordered_map<std::string, std::vector<std::size_t>> devicesByName_;
  std::thread actions_;

  std::mutex mutex_;  // guards what follows
  std::vector<Row> rows_;
  std::vector<std::size_t> dirty_;
  std::chrono::steady_clock::time_point rowsPosted_{};
  bool rowsPending_ = false;
  std::vector<Action> queued_;
  std::condition_variable actionsWake_;
  bool stopping_ = false;
  // Set by stop(): the watch's and the actions' fleets see it within Options::interruptEvery.
  std::atomic<bool> stopped_{false};

  // The web server's thread: browsers that have had their first rack message.
  std::set<BrowserId> ready_;
  std::size_t readyCount_ = 0;  // ready_'s size, for the watch's thread: mutex_ held
};

}  // namespace web
