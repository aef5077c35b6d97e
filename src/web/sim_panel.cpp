#include "web/sim_panel.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "sim/control.h"
#include "sim/fault_table.h"
#include "web/sim_page.h"

namespace web {

using nlohmann::json;

namespace {

// A device in the rack's state as a browser first gets it: about 700 bytes, never a kilobyte,
// whatever its faults, wires and toggles.
constexpr std::size_t STATE_BYTES_A_DEVICE = 1024;
// The events the page's list keeps (MAX_EVENTS in page/sim.js).
constexpr std::size_t PAGE_EVENT_TAIL = 500;
// How often the page's list may be filled anew: its own least time between two drawings.
constexpr std::chrono::milliseconds LIST_REFILL{1000};
// The least time between two messages of level changes, about a frame of the page; and between
// two of what only the page's list shows.
constexpr std::chrono::milliseconds EVENTS_INTERVAL{15};
constexpr std::chrono::milliseconds LIST_INTERVAL{250};

std::string_view formName(sim::FaultForm form) {
  switch (form) {
    case sim::FaultForm::Switch:
      return "switch";
    case sim::FaultForm::Amount:
      return "amount";
    case sim::FaultForm::Count:
      return "count";
    case sim::FaultForm::Optional:
      return "optional";
  }
  return "switch";
}

// The fault table as the page builds its controls from it: no fault is described twice.
std::string faultTableJson() {
  json rows = json::array();
  for (const sim::FaultRow& row : sim::faultTable())
    rows.push_back({{"key", row.key},
                    {"form", formName(row.form)},
                    {"lowest", row.lowest},
                    {"highest", row.highest},
                    {"wants", row.wants},
                    {"help", row.help}});
  return sim::jsonLine(rows);
}

// The devices a request names, whose state the browsers are sent anew once it is done.
std::vector<int> devicesNamed(const json& request) {
  std::vector<int> devices;
  if (const auto device = request.find("device");
      device != request.end() && device->is_number_integer())
    devices.push_back(device->get<int>());
  for (const char* key : {"from", "to"}) {
    const auto ref = request.find(key);
    if (ref == request.end() || !ref->is_string()) continue;
    if (const auto channel = sim::parseChannelRef(ref->get_ref<const std::string&>()))
      devices.push_back(channel->device);
  }
  return devices;
}

}  // namespace

SimPanel::SimPanel(sim::Simulator& simulator)
    : simulator_(simulator), faultTable_(faultTableJson()) {}

SimPanel::~SimPanel() {
  stop();
}

SimPanelStart SimPanel::start(sim::Simulator& simulator, WebConfig config) {
  config.assets = simPageAssets();
  // A browser's first state is the whole rack (6.6 MB at 10,000 devices): what may wait for a
  // browser is that twice over at least, or a large rack's page would be dropped as it opens.
  config.maxUnsentBytes =
      std::max(config.maxUnsentBytes,
               2 * STATE_BYTES_A_DEVICE * static_cast<std::size_t>(simulator.devices()));
  SimPanelStart result = serve(std::unique_ptr<SimPanel>(new SimPanel(simulator)), config);
  if (SimPanel* self = result.panel.get())
    self->subscription_ =
        simulator.subscribe([self](const sim::Event& event) { self->onEvent(event); });
  return result;
}

void SimPanel::stop() {
  if (subscription_ != 0) simulator_.unsubscribe(subscription_);
  subscription_ = 0;
  if (server_) server_->stop();
}

void SimPanel::opened(BrowserId browser) {
  open_.insert(browser);
  simulator_.requestLater(R"({"request":"get"})", [this, browser](std::string reply) {
    queue({Outgoing::To::Welcome,
           browser,
           R"({"kind":"state","fault_table":)" + faultTable_ + R"(,"rack":)" + reply + "}",
           {}});
  });
}

void SimPanel::closed(BrowserId browser) {
  open_.erase(browser);
  ready_.erase(browser);
}

void SimPanel::received(BrowserId browser, std::string message) {
  const json request = json::parse(message, nullptr, false);
  std::vector<int> devices;
  if (request.is_object()) {
    const auto name = request.find("request");
    // The panel's own subscription carries the events; a browser's would be a second copy.
    if (name != request.end() && (*name == "subscribe" || *name == "unsubscribe")) {
      json refusal = sim::errorReply(name->get<std::string>(), request.value("id", json()),
                                     "the panel is subscribed already");
      server_->send(browser, R"({"kind":"reply","reply":)" + sim::jsonLine(refusal) + "}");
      return;
    }
    devices = devicesNamed(request);
  }
  // Not JSON, or not a request: the control core's reader says why, as it would on --control.
  simulator_.requestLater(message, [this, browser, devices](std::string reply) {
    queue({Outgoing::To::One, browser, R"({"kind":"reply","reply":)" + reply + "}", {}});
    for (const int device : devices) sendDevice(simulator_.get(device));
  });
}

void SimPanel::onEvent(const sim::Event& event) {
  // Only a copy here: the devices' thread writes no JSON for the browsers.
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    // A level change goes out at once after a quiet while and at most EVENTS_INTERVAL after the
    // last message when the rack is busy; what only the list shows waits up to LIST_INTERVAL.
    scheduleFlush(event.kind == sim::EventKind::Level ? EVENTS_INTERVAL : LIST_INTERVAL);
  }
  // A level held or let go from elsewhere (--control, the in-process API) changes what holds the
  // input too, which no event tells: the device is sent anew.
  const bool held = event.kind == sim::EventKind::Level &&
                    (event.cause == sim::Cause::Set || event.cause == sim::Cause::Wire ||
                     event.cause == sim::Cause::Unwire || event.cause == sim::Cause::Release);
  if (held) sendDevice(simulator_.get(event.device));
  // A toggle given a count holds its input as set once it is done, which no event tells either:
  // the device is sent anew after each of its changes, once the change is over, one request at a
  // time for each device.
  if (event.kind == sim::EventKind::Level && event.cause == sim::Cause::Toggle &&
      toggledUnsent_.insert(event.device).second)
    simulator_.requestLater(R"({"request":"get","device":)" + std::to_string(event.device) + "}",
                            [this, device = event.device](const std::string& reply) {
                              toggledUnsent_.erase(device);
                              sendDevice(json::parse(reply, nullptr, false));
                            });
}

void SimPanel::sendDevice(const json& state) {
  if (!state.is_object() || !state.value("ok", false)) return;
  queue({Outgoing::To::Ready,
         0,
         R"({"kind":"device","device":)" + sim::jsonLine(state["devices"][0]) + "}",
         {}});
}

void SimPanel::closeEvents() {
  if (events_.empty()) return;
  pending_.push_back({Outgoing::To::Ready, 0, {}, std::move(events_)});
  events_.clear();
}

// Every level change, which the page's grid follows; of what only the page's list shows
// (requests, replies, clients in and out), the latest, up to what the page's list can take: its
// tail at once, PAGE_EVENT_TAIL each LIST_REFILL over time. Those left out are counted, and their
// clients in and out summed for each device, so that the grid's counts stay right: a busy rack
// sends the browser no more than the page can use.
std::string SimPanel::eventsMessage(const std::vector<sim::Event>& events) {
  const auto now = std::chrono::steady_clock::now();
  const double refilled = std::chrono::duration<double>(now - listBudgetAt_) / LIST_REFILL;
  listBudget_ = std::min(static_cast<double>(PAGE_EVENT_TAIL),
                         listBudget_ + refilled * static_cast<double>(PAGE_EVENT_TAIL));
  listBudgetAt_ = now;
  const auto listOnly = [](const sim::Event& event) { return event.kind != sim::EventKind::Level; };
  const auto listed =
      static_cast<std::size_t>(std::count_if(events.begin(), events.end(), listOnly));
  const auto sent = std::min(listed, static_cast<std::size_t>(listBudget_));
  listBudget_ -= static_cast<double>(sent);
  const std::size_t leftOut = listed - sent;
  std::size_t skipping = leftOut;
  std::map<int, int> clientChanges;
  std::string message = R"({"kind":"events","events":[)";
  bool first = true;
  for (const sim::Event& event : events) {
    if (skipping > 0 && listOnly(event)) {
      --skipping;
      if (event.kind == sim::EventKind::ClientIn) ++clientChanges[event.device];
      if (event.kind == sim::EventKind::ClientOut) --clientChanges[event.device];
      continue;
    }
    if (!first) message += ',';
    first = false;
    message += sim::jsonLine(sim::eventJson(event));
  }
  message += "]";
  json changes = json::array();
  for (const auto& [device, change] : clientChanges)
    if (change != 0) changes.push_back({device, change});
  // Nothing the page would show: the count waits for the next message, and none is sent.
  leftOutUntold_ += leftOut;
  if (first && changes.empty()) return {};
  if (leftOutUntold_ > 0)
    message += R"(,"left_out":)" + std::to_string(leftOutUntold_) + R"(,"client_changes":)" +
               sim::jsonLine(changes);
  leftOutUntold_ = 0;
  return message + "}";
}

void SimPanel::queue(Outgoing outgoing) {
  std::lock_guard lock(mutex_);
  closeEvents();
  pending_.push_back(std::move(outgoing));
  scheduleFlush(std::chrono::milliseconds(0));
}

void SimPanel::scheduleFlush(std::chrono::milliseconds interval) {
  const auto now = std::chrono::steady_clock::now();
  const auto due = std::max(now, lastFlush_ + interval);
  // One due already, as soon or sooner: it takes this too. A later one left behind finds
  // nothing, or what has come since.
  if (flushDue_ && *flushDue_ <= due) return;
  flushDue_ = due;
  if (due == now)
    server_->post([this] { flush(); });
  else
    server_->postAfter(std::chrono::ceil<std::chrono::milliseconds>(due - now),
                       [this] { flush(); });
}

void SimPanel::flush() {
  std::vector<Outgoing> due;
  {
    std::lock_guard lock(mutex_);
    closeEvents();
    due.swap(pending_);
    flushDue_.reset();
    lastFlush_ = std::chrono::steady_clock::now();
  }
  for (Outgoing& outgoing : due) {
    if (!outgoing.events.empty()) outgoing.message = eventsMessage(outgoing.events);
    if (outgoing.message.empty()) continue;
    switch (outgoing.to) {
      case Outgoing::To::Welcome:
        if (open_.contains(outgoing.browser)) ready_.insert(outgoing.browser);
        [[fallthrough]];
      case Outgoing::To::One:
        server_->send(outgoing.browser, std::move(outgoing.message));
        break;
      case Outgoing::To::Ready:
        for (const BrowserId browser : ready_) server_->send(browser, outgoing.message);
        break;
    }
  }
}

}  // namespace web
