#pragma once
// corvane-dio-sim's panel: every device of the rack in the browser, live, and every action a
// control request carried out by the simulator's control core, as the control interface's are.
//
// To the browser, one JSON object a message, by "kind":
//   state   the whole rack (the get request's reply) and the fault table, when it opens
//   reply   the reply to a request it sent
//   device  one device anew, after a request that changed it
//   events  what the devices saw and did since the last such message
// From the browser: one control request a message, as a line of the control interface.
//
// Everything for the browsers is queued on the simulator's thread in the order it happened and
// sent from the web server's, so that a browser's first state and the events after it never
// cross, and the simulator never waits on a browser.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim/events.h"
#include "sim/simulator.h"
#include "web/server.h"

namespace web {

class SimPanel;
using SimPanelStart = PanelStart<SimPanel>;

class SimPanel final : public ServedPanel {
 public:
  // Serves `simulator` as `config` says (its assets are the page). Replies owed to a browser
  // reach the panel from the simulator's thread: stop the simulator before the panel goes.
  static SimPanelStart start(sim::Simulator& simulator, WebConfig config);
  ~SimPanel();
  SimPanel(const SimPanel&) = delete;
  SimPanel& operator=(const SimPanel&) = delete;
  void stop();

  void opened(BrowserId browser) override;
  void received(BrowserId browser, std::string message) override;
  void closed(BrowserId browser) override;

 private:
  explicit SimPanel(sim::Simulator& simulator);

  struct Outgoing {
    enum class To { Ready, One, Welcome } to = To::Ready;  // Welcome: one, ready from now on
    BrowserId browser = 0;
    std::string message;
    std::vector<sim::Event> events;  // instead of a message: made one on the web server's thread
  };
  // On the simulator's thread.
  void onEvent(const sim::Event& event);
  void sendDevice(const nlohmann::json& state);  // a get request's reply for one device
  void queue(Outgoing outgoing);
  void scheduleFlush(std::chrono::milliseconds interval);  // with mutex_ held
  void closeEvents();
  // On the web server's thread.
  void flush();
  std::string eventsMessage(const std::vector<sim::Event>& events);

  sim::Simulator& simulator_;
  sim::SubscriberId subscription_ = 0;
  std::string faultTable_;       // JSON, sent with each browser's first state
  std::set<int> toggledUnsent_;  // the simulator's thread: toggled devices not yet sent anew

  std::mutex mutex_;  // guards what follows, filled on the simulator's thread
  std::vector<Outgoing> pending_;
  std::vector<sim::Event> events_;                                 // not yet closed into a message
  std::optional<std::chrono::steady_clock::time_point> flushDue_;  // a flush posted for then
  std::chrono::steady_clock::time_point lastFlush_;

  // The web server's thread: browsers open, and those among them that have their first state.
  std::set<BrowserId> open_;
  std::set<BrowserId> ready_;
  // What of the list's events may still be sent now, and when that was reckoned.
  double listBudget_ = 0;
  std::chrono::steady_clock::time_point listBudgetAt_;
  std::size_t leftOutUntold_ = 0;  // left out of messages not sent, for the next one to say
};

}  // namespace web
