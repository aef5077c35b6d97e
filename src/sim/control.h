#pragma once
// The control interface's requests: one JSON object a line, read into a request the simulator
// carries out, and the JSON that carries replies and events back.
//
//   {"request":"set","device":0,"channel":3,"level":"high"}
//   {"request":"fault","device":2,"silent":true}
//   {"request":"wire","from":"0:0","to":"0:1"}
//
// Reading checks the form only: which requests and fields there are, and their types. Whether
// a device, channel or time is in range is the simulator's to say when it carries the request
// out, so that the same checks hold for requests made in process.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sim/events.h"
#include "sim/fault_table.h"
#include "sim/rack.h"

namespace sim {

// The longest request line taken; a longer one is answered with an error and skipped.
inline constexpr std::size_t MAX_CONTROL_LINE = 4096;
// The deepest a request line may nest arrays and objects, the request itself being the first: a
// request needs a few, and a value nested thousands deep would exhaust the stack of the printer
// that quotes it in a reason or echoes it as an id.
inline constexpr int MAX_CONTROL_DEPTH = 32;

// Device numbers are optional where a one-device simulator may leave them out.
struct SetRequest {
  std::optional<long long> device;
  long long channel = 0;
  long long level = 0;
};
// Lets go of an input held by a set or a toggle: it reads again what is written to it.
struct ReleaseRequest {
  std::optional<long long> device;
  long long channel = 0;
};
struct GetRequest {
  std::optional<long long> device;  // none: all devices
};
struct FaultRequest {
  std::optional<long long> device;
  FaultChanges changes;
};
struct WireRequest {
  Wire wire;
};
struct UnwireRequest {
  ChannelRef to;
};
struct ToggleRequest {
  std::optional<long long> device;
  long long channel = 0;
  bool stop = false;
  long long periodMs = 0;          // unless stop
  std::optional<long long> count;  // level changes; none: until stopped
};
struct DropRequest {
  std::optional<long long> device;
};
struct SubscribeRequest {
  std::optional<long long> device;  // none: every device
};
struct UnsubscribeRequest {};

using ControlRequest =
    std::variant<SetRequest, ReleaseRequest, GetRequest, FaultRequest, WireRequest, UnwireRequest,
                 ToggleRequest, DropRequest, SubscribeRequest, UnsubscribeRequest>;

// "set", "get", ... as the "request" field names them.
std::string_view requestName(const ControlRequest& request);

struct ParsedControlLine {
  std::optional<ControlRequest> request;  // none: `error` says why
  std::string error;
  std::string name;   // the "request" field, when it was a string
  nlohmann::json id;  // the "id" field, echoed in the reply; null when none
};

// Reads one line (without its end of line). Never throws.
ParsedControlLine parseControlLine(std::string_view line);

// "K:CH", both whole numbers.
std::optional<ChannelRef> parseChannelRef(std::string_view text);

// Replies: {"ok":true,"request":NAME,...} and {"ok":false,"request":NAME,"reason":...}; with the
// request's "id" when it had one.
nlohmann::json okReply(std::string_view name, const nlohmann::json& id);
nlohmann::json errorReply(std::string_view name, const nlohmann::json& id, std::string_view reason);

// {"event":"request","monotonic_ns":...,"device":0,"client":1,"bytes":"04 00 01 00"}, ...
nlohmann::json eventJson(const Event& event);

// One line of JSON, never throwing on text that is not UTF-8.
std::string jsonLine(const nlohmann::json& value);

// "low" or "high" for 0 or 1; "input" or "output".
std::string_view levelName(std::uint8_t level);
std::string_view modeName(std::uint8_t mode);

}  // namespace sim
