/*
 * Turns the readings of a watched rack into rows sent to browsers, and the browsers' messages into
 * runs of device requests. A reading enters through watch() and noteReading(), which marks its row
 * changed and, when one is due, posts sendRows() to the server's thread. A message enters through
 * received(), is checked by actionOf(), and is either refused at once or queued for act(), whose
 * thread lets perform() run it and send the results. Rows and queued actions pass between the
 * threads under mutex_, which is not held while a fleet runs. stop() ends the actions' thread
 * before the server, since that thread still sends.
 */
#include "web/rack_panel.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "web/rack_page.h"

namespace web {

using nlohmann::json;

namespace {

long long millisecondsOf(std::chrono::system_clock::time_point time) {
  // A default time point stands for "no good reading yet" and becomes the 0 the page expects.
  if (time == std::chrono::system_clock::time_point{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// A device's number in a browser's action, or why it is none.
std::optional<std::size_t> deviceOf(const json& value, std::size_t devices, std::string& why) {
  // The type is tested before the value is taken, so -1, 1.5 and "3" are turned down without get()
  // throwing. With 4 devices, 3 passes and 4 gives "device must be 0 to 3, not 4".
  if (value.is_number_unsigned() && value.get<std::size_t>() < devices)
    return value.get<std::size_t>();
  why = "device must be 0 to " + std::to_string(devices - 1) + ", not " + value.dump();
  return std::nullopt;
}

// The view points into `action`'s own string, so it must not outlive that JSON value. A missing
// key and a value that is no string look the same to the caller.
std::optional<std::string_view> wordOf(const json& action, const char* key) {
  const auto found = action.find(key);
  if (found == action.end() || !found->is_string()) return std::nullopt;
  return found->get_ref<const std::string&>();
}

}  // namespace

RackPanel::RackPanel(RackPanelConfig config)
    : config_(std::move(config)), rows_(config_.targets.size()) {
  // A reading is matched to its rows by target name. Two targets of the same name share one entry,
  // as {"a": [0, 2]}, and a reading of either updates both rows.
  for (std::size_t device = 0; device < config_.targets.size(); ++device)
    devicesByName_[config_.targets[device].name()].push_back(device);
  // The program's own check (a stop signal) and stop()'s, in every wait of both fleets.
  std::function<bool()> interrupted = std::move(config_.fleet.device.interrupted);
  // The old check is moved out first, then wrapped. The wrapper holds `this`, which works because
  // a panel is made on the heap and cannot be copied or moved.
  config_.fleet.device.interrupted = [this, interrupted] {
    return stopped_.load() || (interrupted && interrupted());
  };
}

// An actions' thread still joinable when its std::thread is destroyed would end the process, so it
// is joined here at the latest, while the members it uses still stand.
RackPanel::~RackPanel() {
  stop();
}

RackPanelStart RackPanel::start(RackPanelConfig config) {
  std::unique_ptr<RackPanel> panel(new RackPanel(std::move(config)));
  panel->config_.web.assets = rackPageAssets();
  const WebConfig& web = panel->config_.web;  // the panel's own: it stays where it is
  RackPanelStart result = serve(std::move(panel), web);
  // The thread is started only when serving succeeded. An action received before then is not lost:
  // it waits in queued_, which act() looks at before it first sleeps.
  if (RackPanel* self = result.panel.get()) self->actions_ = std::thread([self] { self->act(); });
  return result;
}

void RackPanel::stop() {
  {
    // Set under the lock so that act() cannot test stopping_, find it false, and go to sleep just
    // after the wake-up was sent.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    stopped_ = true;
  }
  actionsWake_.notify_all();
  // Joined without the lock, which act() needs to wake and see the flag. After a first stop() the
  // thread is no longer joinable, so the destructor's call passes by.
  if (actions_.joinable()) actions_.join();
  if (server_) server_->stop();
}

std::vector<dio::WatchSummary> RackPanel::watch(
    const std::function<void(const dio::WatchReading&)>& shown) {
  dio::Fleet fleet(config_.targets, config_.fleet);
  dio::WatchOptions options;
  options.interval = config_.interval;
  // Rows need readings that `shown` does not: an unchanged device still gets a new time and round
  // trip. worthShowing then picks out those passed on.
  options.everyReading = true;
  return fleet.watch(options, [&](const dio::WatchReading& reading) {
    noteReading(reading);
    if (reading.worthShowing && shown) shown(reading);
  });
}

void RackPanel::noteReading(const dio::WatchReading& reading) {
  const dio::Result& result = reading.result;
  const auto found = devicesByName_.find(result.target.name());
  // An interrupted result tells of the stop, not of the device, so it leaves the row as it was.
  if (found == devicesByName_.end() || result.interrupted) return;
  const std::lock_guard lock(mutex_);
  for (const std::size_t device : found->second) {
    Row& row = rows_[device];
    row.outcome = result.outcome;
    // Only a good reading replaces the channels, time and round trip. After a failure the row
    // keeps the last known state beside the new outcome and reason.
    if (result.ok()) {
      dio::AllChannels channels{};
      for (const dio::ChannelValue& value : result.values)
        channels[static_cast<std::size_t>(value.channel)] = value.state;
      row.channels = channels;
      row.reason.clear();
      row.lastGood = reading.time;
      row.roundTrip = result.elapsed;
    } else {
      row.reason = result.message;
    }
    // The flag keeps a device in dirty_ at most once, so the list never outgrows the rack, however
    // long no browser is open.
    if (!row.dirty) {
      row.dirty = true;
      dirty_.push_back(device);
    }
  }
  // Rows wait while no browser is there to see them, and for ROWS_GAP after the last message:
  // the next reading of any device, within the interval, sends them.
  const auto now = std::chrono::steady_clock::now();
  // rowsPending_ covers a sendRows() posted but not yet run, which will take this change too. With
  // the last post at 0 ms, a reading at 60 ms only marks its row, and one at 110 ms sends both.
  if (readyCount_ == 0 || rowsPending_ || now - rowsPosted_ < ROWS_GAP) return;
  rowsPending_ = true;
  rowsPosted_ = now;
  // Posted with mutex_ held: post() queues the work and never runs it inside the call, so
  // sendRows() can take the same mutex later.
  server_->post([this] { sendRows(); });
}

std::string RackPanel::rowJson(std::size_t device) const {
  // A device not read yet has the default outcome, Ok, with empty channels and time 0. A reason
  // that is not valid UTF-8 has its bad bytes replaced, where a plain dump() would throw.
  const Row& row = rows_[device];
  return json::array({device, row.channels ? dio::compactSettings(*row.channels) : "",
                      dio::outcomeName(row.outcome), row.reason, millisecondsOf(row.lastGood),
                      row.roundTrip.count()})
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

void RackPanel::sendRows() {
  std::string message = R"({"kind":"rows","rows":[)";
  {
    const std::lock_guard lock(mutex_);
    // Cleared under the same lock that empties dirty_, so a reading noted later can post again and
    // is not left waiting on this message.
    rowsPending_ = false;
    for (std::size_t index = 0; index < dirty_.size(); ++index) {
      if (index > 0) message += ',';
      message += rowJson(dirty_[index]);
      rows_[dirty_[index]].dirty = false;
    }
    dirty_.clear();
  }
  message += "]}";
  // ready_ is changed only on this thread, so it is read without the lock. send() merely posts, so
  // no browser can be closed, and ready_ altered, during the loop.
  for (const BrowserId browser : ready_) server_->send(browser, message);
}

void RackPanel::opened(BrowserId browser) {
  json targets = json::array();
  for (const dio::Target& target : config_.targets) targets.push_back(target.name());
  std::string message = R"({"kind":"rack","interval_ms":)" +
                        std::to_string(config_.interval.count()) + R"(,"targets":)" +
                        targets.dump() + R"(,"rows":[)";
  {
    const std::lock_guard lock(mutex_);
    // Sends every row, changed or not, and leaves the dirty flags alone, as browsers already open
    // still need those changes.
    for (std::size_t device = 0; device < rows_.size(); ++device) {
      if (device > 0) message += ',';
      message += rowJson(device);
    }
    // Joined under the lock that took the snapshot, so any later change reaches this browser as a
    // rows message. That message cannot overtake this one: sendRows() runs on this same thread,
    // after opened() has returned.
    ready_.insert(browser);
    readyCount_ = ready_.size();
  }
  message += "]}";
  server_->send(browser, std::move(message));
}

void RackPanel::closed(BrowserId browser) {
  const std::lock_guard lock(mutex_);
  ready_.erase(browser);
  // At 0 the watch's thread stops posting rows, and changes gather in dirty_.
  readyCount_ = ready_.size();
}

void RackPanel::received(BrowserId browser, std::string message) {
  Action action = actionOf(browser, message);
  if (!action.refusal.empty()) {
    // The id is already JSON and goes in unquoted. {"do":"x","id":7} is answered with "id":7, and
    // one without an id with null.
    server_->send(browser, R"({"kind":"refused","id":)" + action.id + R"(,"reason":)" +
                               json(action.refusal).dump() + "}");
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    queued_.push_back(std::move(action));
  }
  actionsWake_.notify_one();
}

RackPanel::Action RackPanel::actionOf(BrowserId browser, const std::string& message) const {
  Action action;
  action.browser = browser;
  // With exceptions off, malformed text gives a discarded value, which is no object and so fails
  // the next test.
  const json given = json::parse(message, nullptr, false);
  if (!given.is_object()) {
    action.refusal = "an action is a JSON object";
    return action;
  }
  if (const auto id = given.find("id"); id != given.end()) action.id = id->dump();
  const std::size_t devices = config_.targets.size();
  // An empty refusal means the action was accepted, so each early return below has filled this
  // first.
  std::string& why = action.refusal;
  const auto device = [&](const char* key) -> std::optional<std::size_t> {
    const auto found = given.find(key);
    if (found == given.end()) {
      why = std::string("no ") + key + " given";
      return std::nullopt;
    }
    return deviceOf(*found, devices, why);
  };
  // A missing or non-string "do" becomes an empty kind and ends in the last branch's refusal.
  action.kind = wordOf(given, "do").value_or("");
  if (action.kind == "write") {
    const std::optional<std::size_t> target = device("device");
    if (!target) return action;
    const auto channel = given.find("channel");
    const std::optional<dio::Mode> mode = dio::parseMode(wordOf(given, "mode").value_or(""));
    const std::optional<dio::Level> level = dio::parseLevel(wordOf(given, "level").value_or(""));
    if (channel == given.end() || !channel->is_number_unsigned() ||
        channel->get<unsigned>() >= dio::CHANNEL_COUNT || !mode || !level) {
      why = "write wants a channel 0-7, a mode (input, output) and a level (low, high)";
      return action;
    }
    Part part{*target, {}, {}};
    part.request.command = dio::Command::Write;
    part.request.channel = channel->get<int>();
    part.request.setting = {*mode, *level};
    action.parts.push_back(std::move(part));
  } else if (action.kind == "save") {
    const auto listed = given.find("devices");
    if (listed != given.end() && !listed->is_array()) {
      why = "save wants devices as a list";
      return action;
    }
    std::vector<std::size_t> chosen;
    if (listed != given.end())
      for (const json& each : *listed) {
        // One bad number refuses the whole save. Parts are made only after the list has passed,
        // and a device listed twice is asked twice.
        const std::optional<std::size_t> one = deviceOf(each, devices, why);
        if (!one) return action;
        chosen.push_back(*one);
      }
    // No list and an empty list both mean the whole rack.
    if (chosen.empty())
      for (std::size_t each = 0; each < devices; ++each) chosen.push_back(each);
    for (const std::size_t each : chosen) action.parts.push_back({each, dio::Request{}, {}});
  } else if (action.kind == "restore") {
    const std::optional<std::size_t> target = device("device");
    if (!target) return action;
    const std::optional<std::string_view> text = wordOf(given, "text");
    if (!text) {
      why = "restore wants the state as text";
      return action;
    }
    Part part{*target, {}, {}};
    std::string error;
    // Runs the program's callback on the server's thread. Text it cannot read refuses this part
    // alone: the action is still queued and answered with a done message of class Usage, not a
    // refused one.
    const std::optional<dio::AllChannels> settings = config_.settingsFrom(*text, error);
    if (settings) {
      part.request.command = dio::Command::WriteAll;
      part.request.settings = *settings;
    } else {
      part.refused = error;
    }
    action.parts.push_back(std::move(part));
  } else {
    why = "do must be write, save or restore";
  }
  return action;
}

void RackPanel::act() {
  for (;;) {
    std::vector<Action> batch;
    {
      std::unique_lock lock(mutex_);
      actionsWake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
      // Actions still queued at a stop are dropped without an answer.
      if (stopping_) return;
      // Takes all that is queued, so actions arriving during a run form the next batch. The lock
      // is gone before perform(), so received() and noteReading() do not wait on devices.
      batch.swap(queued_);
    }
    perform(batch);
  }
}

void RackPanel::perform(const std::vector<Action>& batch) {
  // Every device's part of the batch at once, each on its own connection.
  std::vector<dio::Target> targets;
  std::vector<dio::Request> requests;
  for (const Action& action : batch)
    for (const Part& part : action.parts)
      if (!part.refused) {
        // The two lists stay in step, and refused parts enter neither.
        targets.push_back(config_.targets[part.device]);
        requests.push_back(part.request);
      }
  std::vector<dio::Result> results;
  if (!targets.empty()) {
    dio::Fleet fleet(targets, config_.fleet);
    results = fleet.runEach(requests, [this](const dio::Result& result) {
      if (config_.acted) config_.acted(result);
    });
  }
  // After stop() the results may have been cut short, and the server is next to go, so nothing is
  // sent.
  if (stopped_) return;
  std::size_t next = 0;
  for (const Action& action : batch) {
    json shown = json::array();
    for (const Part& part : action.parts) {
      json one = {{"device", part.device}};
      if (part.refused) {
        one["class"] = dio::outcomeName(dio::Outcome::Usage);
        one["message"] = *part.refused;
      } else {
        // Counts on results standing in the order of the requests. For parts A, B (refused) and C
        // there are two results: A takes 0, B takes none, C takes 1.
        const dio::Result& result = results.at(next++);
        one["class"] = dio::outcomeName(result.outcome);
        one["message"] = result.message;
        if (action.kind == "save" && result.ok()) one["text"] = config_.stateText(result);
      }
      shown.push_back(std::move(one));
    }
    // Each action gets its own message even when several shared a run. If its browser has left,
    // send() finds no such id and drops it.
    server_->send(action.browser, R"({"kind":"done","id":)" + action.id + R"(,"do":)" +
                                      json(action.kind).dump() + R"(,"results":)" +
                                      shown.dump(-1, ' ', false, json::error_handler_t::replace) +
                                      "}");
  }
}

}  // namespace web
