#pragma once
// Every fault a device can be given, one row each: its control key, its command-line option, the
// values it takes and the words that explain it. The command line's options, the control
// interface's fault request and reply, and the checks of a configuration are all made from these
// rows, so that each takes the same values.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device.h"

namespace sim {

// A change to a device's faults: each field given is changed, the others kept; `clear` first
// clears every fault. The in-process form of the control interface's fault request.
struct FaultChanges {
  bool clear = false;
  std::optional<bool> silent{};
  std::optional<long long> delayMs{};                     // 0: none
  std::optional<std::optional<long long>> failCommand{};  // an empty inner value clears it
  std::optional<std::optional<long long>> splitMs{};      // an empty inner value clears it
  std::optional<long long> closeAfter{};                  // 0: never
  std::optional<bool> badLength{};
  std::optional<bool> badMode{};
  std::optional<bool> badLevel{};
};

// How a fault's value is written.
enum class FaultForm {
  Switch,    // true or false; a flag on the command line
  Amount,    // a number from lowest to highest; 0 is off
  Count,     // a number from lowest to highest; off is 0, or null over the control interface
  Optional,  // a number from lowest to highest, or null for off
};

struct FaultRow {
  std::string_view key;        // "delay_ms", in control requests and replies
  std::string_view option;     // "--delay-ms"
  std::string_view valueName;  // "MS" in --help; empty for a switch
  std::string_view wants;      // "milliseconds": what the value is, in a refusal
  FaultForm form = FaultForm::Switch;
  long long lowest = 0;
  long long highest = 0;
  std::string_view help;  // for --help; the range is added
  // The value a device has (a switch as 0 or 1; none when an optional fault is off), and its
  // setting; none sets an optional fault off.
  std::function<std::optional<long long>(const Faults&)> value;
  std::function<void(Faults&, std::optional<long long>)> assign;
  // What a change set asks of this fault: nothing, or a value (none: off); and asking it.
  std::function<std::optional<std::optional<long long>>(const FaultChanges&)> asked;
  std::function<void(FaultChanges&, std::optional<long long>)> ask;
};

// In the order the control interface and --help list them.
const std::vector<FaultRow>& faultTable();

// The keys or the options, joined: "silent, delay_ms, ... or bad_level".
std::string faultKeys(std::string_view lastJoin = " or ");
std::string faultOptions();

// Whether `value` is one the fault takes: over the control interface (where a count of 0 is off)
// or on the command line.
bool takesValue(const FaultRow& row, long long value, bool overControl);
// "delay_ms wants 0 to 3600000, not 3600001", or nothing.
std::optional<std::string> controlRangeError(const FaultRow& row, long long value);
// "--delay-ms wants milliseconds from 0 to 3600000, not "-5"."
std::string optionError(const FaultRow& row, std::string_view given);
// "MS: 0-3600000."; empty for a switch.
std::string rangeHelp(const FaultRow& row);

// The faults as the control interface gives them: {"silent":false,"delay_ms":0,...}.
nlohmann::json faultsJson(const Faults& faults);
// Why a device cannot have these faults (a value out of range), or nothing.
std::optional<std::string> checkFaults(const Faults& faults);
// Why the changes cannot be made, or nothing; every value is checked before any is changed.
std::optional<std::string> checkFaultChanges(const FaultChanges& changes);
// Makes the changes (checked first) on `faults`.
void applyFaultChanges(const FaultChanges& changes, Faults& faults);

}  // namespace sim
