/*
 * Turns a line of JSON into a typed request, or into the reason it is refused, and builds the JSON
 * of replies and events. A line is streamed through a shape check first and parsed into a value
 * only if it passes. Its request name then picks a table row, whose reader takes the fields
 * through one shared object that keeps the first problem and remembers the keys asked for, so that
 * leftover keys can be refused. Readers carry on past a bad field, so their result counts only
 * once the error is found empty.
 */
#include "sim/control.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "protocol/hex.h"

namespace sim {

using nlohmann::json;

namespace {

// Values quoted in a reason are cut to this many characters.
constexpr std::size_t QUOTE_LIMIT = 40;

// The limit counts bytes of the JSON text, quotation marks included, so a cut can fall inside a
// UTF-8 character; jsonLine() replaces the broken piece when the reason is written out.
std::string quoted(const json& value) {
  std::string text = jsonLine(value);
  if (text.size() > QUOTE_LIMIT) text = text.substr(0, QUOTE_LIMIT) + "...";
  return text;
}

// This form of std::equal compares lengths too, so "hi" does not match "high". The casts matter:
// tolower is undefined for most negative values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Reads a line's shape before it is taken as a value: whether it is JSON, how deep its arrays and
// objects nest, and whether an object gives a key twice (which would leave one of the two
// unread without a word). The first problem ends the reading.
class ShapeCheck : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Each object gets its own set, so {"a":{"a":1}} passes while {"a":1,"a":2} does not.
    keys_.emplace_back();
    return deeper();
  }
  bool key(string_t& key) override {
    if (!keys_.back().insert(key).second) {
      problem = "field " + quoted(json(key)) + " given twice";
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return deeper(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    std::string reason = error.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (const std::size_t end = reason.find("] ");
        reason.starts_with('[') && end != std::string::npos)
      reason.erase(0, end + 2);
    problem = "not JSON: " + reason;
    return false;
  }

  std::optional<std::string> problem;

 private:
  // Arrays and objects share one count, the request's own object being 1: level 32 passes and
  // level 33 ends the reading.
  bool deeper() {
    if (++depth_ <= MAX_CONTROL_DEPTH) return true;
    problem =
        "a request nests arrays and objects at most " + std::to_string(MAX_CONTROL_DEPTH) + " deep";
    return false;
  }

  int depth_ = 0;
  std::vector<std::set<std::string>> keys_;  // those of each object open, the innermost last
};

// The fields of one request object, read one by one; the first problem is kept.
class Fields {
 public:
  // Keeps a reference and a view, not copies: the object and the request's name must both outlive
  // it.
  Fields(const json& object, std::string_view request) : object_(object), request_(request) {}

  const std::string& error() const { return error_; }

  std::optional<long long> integer(std::string_view key, bool required) {
    const json* value = find(key, required);
    if (value == nullptr) return std::nullopt;
    // Tested first because is_number_integer() also holds for unsigned values. A number past the
    // signed range, such as 9223372036854775808, falls through to the failure below instead of
    // wrapping to a negative one.
    if (value->is_number_unsigned()) {
      const auto number = value->get<std::uint64_t>();
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
        return static_cast<long long>(number);
    } else if (value->is_number_integer()) {
      return value->get<std::int64_t>();
    }
    fail(std::string(key) + " wants a whole number, not " + quoted(*value));
    return std::nullopt;
  }

  // A whole number, or null for "none".
  std::optional<std::optional<long long>> integerOrNull(std::string_view key) {
    // An absent field leaves the outer optional empty, a null only the inner one. A value of the
    // wrong type looks like a null but sets the error, so the result means nothing until error()
    // is checked.
    const json* value = find(key, false);
    if (value == nullptr) return std::nullopt;
    if (value->is_null()) return std::optional<long long>{};
    return std::optional<long long>{integer(key, false)};
  }

  std::optional<bool> boolean(std::string_view key) {
    const json* value = find(key, false);
    if (value == nullptr) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    fail(std::string(key) + " wants true or false, not " + quoted(*value));
    return std::nullopt;
  }

  // 0, 1, "low" or "high"; a number other than 0 or 1 is left for the range check.
  std::optional<long long> level(std::string_view key) {
    const json* value = find(key, true);
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) {
      const auto& text = value->get_ref<const std::string&>();
      if (equalsIgnoringCase(text, "low")) return 0;
      if (equalsIgnoringCase(text, "high")) return 1;
    } else if (value->is_number_integer()) {
      return integer(key, true);
    }
    fail(std::string(key) + " wants 0, 1, \"low\" or \"high\", not " + quoted(*value));
    return std::nullopt;
  }

  std::optional<ChannelRef> channelRef(std::string_view key) {
    const json* value = find(key, true);
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) {
      if (auto channel = parseChannelRef(value->get_ref<const std::string&>())) return channel;
    }
    fail(std::string(key) + " wants \"K:CH\", a device and a channel, not " + quoted(*value));
    return std::nullopt;
  }

  // Fails on any field that was not asked for: a misspelt one would otherwise do nothing.
  void noOthers() {
    // Has to run after the request's reader, since the known keys are those the reader asked for.
    if (!error_.empty()) return;
    for (const auto& [key, value] : object_.items()) {
      if (key == "request" || key == "id") continue;
      if (std::find(asked_.begin(), asked_.end(), key) == asked_.end())
        return fail("unknown field " + quoted(json(key)) + " for " + std::string(request_));
    }
  }

  void fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
  }

 private:
  const json* find(std::string_view key, bool required) {
    // The key is noted even when the field is absent or an error stands, and once an error stands
    // every later look-up finds nothing. A reader can thus ask for its fields in a row without
    // checking between them.
    asked_.emplace_back(key);
    if (!error_.empty()) return nullptr;
    const auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) fail(std::string(request_) + " wants " + std::string(key));
      return nullptr;
    }
    return &*it;
  }

  const json& object_;
  std::string_view request_;
  std::vector<std::string> asked_;
  std::string error_;
};

// Asks for the key of every row in the fault table. An empty outer optional means the request did
// not mention that fault, and nothing is set; an empty inner one is a null and is passed on as
// such. A switch becomes 1 for true and 0 for false.
FaultChanges readFaultChanges(Fields& fields) {
  FaultChanges changes;
  changes.clear = fields.boolean("clear").value_or(false);
  bool any = changes.clear;
  for (const FaultRow& row : faultTable()) {
    std::optional<std::optional<long long>> value;
    switch (row.form) {
      case FaultForm::Switch:
        if (const auto on = fields.boolean(row.key)) value = std::optional<long long>(*on ? 1 : 0);
        break;
      case FaultForm::Amount:
        // integer() refuses null, so an amount, unlike a count, cannot be given as none.
        if (const auto amount = fields.integer(row.key, false)) value = amount;
        break;
      case FaultForm::Count:
      case FaultForm::Optional:
        value = fields.integerOrNull(row.key);
        break;
    }
    if (value) {
      changes.set(row.key, *value);
      any = true;
    }
  }
  // "clear":false on its own changes nothing, so it counts as no fault given.
  if (!any) fields.fail("fault wants a fault to set or clear: clear, " + faultKeys());
  return changes;
}

// Every request, in the order of ControlRequest's alternatives, and how its fields are read.
struct RequestKind {
  std::string_view name;
  ControlRequest (*read)(Fields& fields);
};

constexpr RequestKind REQUESTS[] = {
    {"set",
     [](Fields& fields) -> ControlRequest {
       // value_or fills in for a field that was missing or wrong, so the reader still returns a
       // complete request; the error kept in Fields is what stops it from being handed on.
       SetRequest set;
       set.device = fields.integer("device", false);
       set.channel = fields.integer("channel", true).value_or(0);
       set.level = fields.level("level").value_or(0);
       return set;
     }},
    {"release",
     [](Fields& fields) -> ControlRequest {
       ReleaseRequest release;
       release.device = fields.integer("device", false);
       release.channel = fields.integer("channel", true).value_or(0);
       return release;
     }},
    {"get",
     [](Fields& fields) -> ControlRequest { return GetRequest{fields.integer("device", false)}; }},
    {"fault",
     [](Fields& fields) -> ControlRequest {
       FaultRequest fault;
       fault.device = fields.integer("device", false);
       fault.changes = readFaultChanges(fields);
       return fault;
     }},
    {"wire",
     [](Fields& fields) -> ControlRequest {
       WireRequest wire;
       wire.wire.from = fields.channelRef("from").value_or(ChannelRef{});
       wire.wire.to = fields.channelRef("to").value_or(ChannelRef{});
       return wire;
     }},
    {"unwire",
     [](Fields& fields) -> ControlRequest {
       return UnwireRequest{fields.channelRef("to").value_or(ChannelRef{})};
     }},
    {"toggle",
     [](Fields& fields) -> ControlRequest {
       ToggleRequest toggle;
       toggle.device = fields.integer("device", false);
       toggle.channel = fields.integer("channel", true).value_or(0);
       toggle.stop = fields.boolean("stop").value_or(false);
       // With stop, the other two fields are not asked for, so noOthers() refuses a period_ms
       // beside "stop":true as an unknown field.
       if (!toggle.stop) {
         toggle.periodMs = fields.integer("period_ms", true).value_or(0);
         toggle.count = fields.integer("count", false);
       }
       return toggle;
     }},
    {"drop",
     [](Fields& fields) -> ControlRequest { return DropRequest{fields.integer("device", false)}; }},
    {"subscribe",
     [](Fields& fields) -> ControlRequest {
       return SubscribeRequest{fields.integer("device", false)};
     }},
    {"unsubscribe", [](Fields&) -> ControlRequest { return UnsubscribeRequest{}; }},
};
// Catches a request added to the variant without a row here, or the reverse. Only the number is
// compared: rows in the wrong order still compile, and requestName(), which uses the variant's
// index as the row, would give the wrong name.
static_assert(std::size(REQUESTS) == std::variant_size_v<ControlRequest>);

// " (set, get, fault, wire, unwire, toggle, drop, subscribe, unsubscribe)"
std::string requestNames() {
  std::string names;
  for (const RequestKind& kind : REQUESTS)
    names += (names.empty() ? " (" : ", ") + std::string(kind.name);
  return names + ")";
}

}  // namespace

std::string_view requestName(const ControlRequest& request) {
  return REQUESTS[request.index()].name;
}

ParsedControlLine parseControlLine(std::string_view line) {
  ParsedControlLine parsed;
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    parsed.error = "a request is a JSON object, not a blank line";
    return parsed;
  }
  ShapeCheck shape;
  // This pass builds no value. Parsing straight into one would silently keep just one of two equal
  // keys, and deep nesting has to be refused before quoted() prints it.
  json::sax_parse(line, &shape);
  if (shape.problem) {
    parsed.error = std::move(*shape.problem);
    return parsed;
  }
  // The false turns parse exceptions off. The text has already passed as JSON, so what is left to
  // check is that it is an object and not, say, [1].
  const json object = json::parse(line, nullptr, false);
  if (!object.is_object()) {
    parsed.error = "a request is a JSON object, not " + quoted(object);
    return parsed;
  }
  // Taken before the name is looked at, so that problems found from here on can be answered with
  // the id. It may be of any JSON type.
  if (const auto id = object.find("id"); id != object.end()) parsed.id = *id;
  const auto name = object.find("request");
  if (name == object.end() || !name->is_string()) {
    parsed.error = "a request names what it asks for: {\"request\":\"set\"}" + requestNames();
    return parsed;
  }
  // Stored even if the request proves unknown, so that the error reply can name it. Fields views
  // this string, which must not change while it is in use.
  parsed.name = name->get<std::string>();
  Fields fields(object, parsed.name);
  const auto* kind =
      std::find_if(std::begin(REQUESTS), std::end(REQUESTS),
                   [&](const RequestKind& known) { return known.name == parsed.name; });
  if (kind == std::end(REQUESTS)) {
    parsed.error = "unknown request " + quoted(*name) + requestNames();
    return parsed;
  }
  ControlRequest request = kind->read(fields);
  fields.noOthers();
  if (!fields.error().empty()) {
    parsed.error = fields.error();
    return parsed;
  }
  parsed.request = std::move(request);
  return parsed;
}

std::optional<ChannelRef> parseChannelRef(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view digits, int& out) {
    // from_chars would accept a minus sign, so it is turned away here.
    if (digits.empty() || digits.front() == '-' || digits.front() == '+') return false;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The whole piece must be used up: "2:13" gives device 2, channel 13, while "1:2:3" fails
    // because reading "2:3" stops at the second colon. A number too large for int comes back as an
    // error.
    return error == std::errc() && end == digits.data() + digits.size();
  };
  ChannelRef channel;
  if (!number(text.substr(0, colon), channel.device) ||
      !number(text.substr(colon + 1), channel.channel))
    return std::nullopt;
  return channel;
}

json okReply(std::string_view name, const json& id) {
  json reply = {{"ok", true}, {"request", name}};
  // An id given as null counts as none and is not echoed.
  if (!id.is_null()) reply["id"] = id;
  return reply;
}

json errorReply(std::string_view name, const json& id, std::string_view reason) {
  json reply = {{"ok", false}};
  if (!name.empty()) reply["request"] = name;
  if (!id.is_null()) reply["id"] = id;
  reply["reason"] = reason;
  return reply;
}

json eventJson(const Event& event) {
  json line = {{"event", eventName(event.kind)},
               {"monotonic_ns", event.monotonicNs},
               {"device", event.device}};
  // The kind decides which fields are written; text becomes the peer when a client arrives and the
  // reason when it leaves.
  switch (event.kind) {
    case EventKind::Request:
    case EventKind::Reply:
      line["client"] = event.client;
      line["bytes"] = protocol::hexBytes(event.bytes);
      break;
    case EventKind::Level:
      line["channel"] = event.channel;
      line["mode"] = modeName(event.mode);
      line["level"] = levelName(event.level);
      line["cause"] = causeName(event.cause);
      break;
    case EventKind::ClientIn:
      line["client"] = event.client;
      line["peer"] = event.text;
      break;
    case EventKind::ClientOut:
      line["client"] = event.client;
      line["why"] = event.text;
      break;
  }
  return line;
}

std::string jsonLine(const json& value) {
  // An indent of -1 adds no line breaks, and those inside strings are escaped, so a value stays on
  // one line. The replace handler writes U+FFFD for invalid UTF-8, where the default would throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string_view levelName(std::uint8_t level) {
  return level == 0 ? "low" : "high";
}

std::string_view modeName(std::uint8_t mode) {
  return mode == 0 ? "input" : "output";
}

}  // namespace sim
