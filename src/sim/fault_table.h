#pragma once
// Every fault a device can be given, one row each: its control key, its command-line option, the
// values it takes, the words that explain it and its member of Faults. The command line's options
// and help, the control interface's fault request and reply, the in-process change set and the
// checks of a configuration are all made from these rows, so that each takes the same values: a
// new fault is a row here and a member of Faults.

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device.h"

namespace sim {

// How a fault's value is written.
enum class FaultForm {
  Switch,    // true or false; a flag on the command line
  Amount,    // a number from lowest to highest; 0 is off
  Count,     // a number from lowest to highest; off is 0, or null over the control interface
  Optional,  // a number from lowest to highest, or null for off
};

// A fault's member of Faults, as a number: a switch as 0 or 1, an optional fault as none when
// off; setting none sets the fault off.
struct FaultMember {
  std::function<std::optional<long long>(const Faults&)> get;
  std::function<void(Faults&, std::optional<long long>)> set;
};

struct FaultRow {
  std::string_view key;     // "delay_ms", in control requests and replies
  std::string_view option;  // "--delay-ms"
  FaultForm form = FaultForm::Switch;
  long long lowest = 0;
  long long highest = 0;
  std::string_view valueName;  // "MS" in --help; empty for a switch
  std::string_view wants;      // "milliseconds": what the value is, in a refusal
  std::string_view help;       // for --help; the range is added
  FaultMember member;
};

// A change to a device's faults, by the faults' control keys: each fault given is set to its
// value (none: off), the others kept; `clear` first clears every fault. The in-process form of
// the control interface's fault request:
//
//   simulator.fault(3, sim::FaultChanges().set("silent", true).set("delay_ms", 500));
struct FaultChanges {
  bool clear = false;
  std::map<std::string, std::optional<long long>, std::less<>> values;

  FaultChanges& set(std::string_view key, std::optional<long long> value) {
    values.insert_or_assign(std::string(key), value);
    return *this;
  }
};

// In the order the control interface and --help list them.
const std::vector<FaultRow>& faultTable();
// The row of the fault with this control key, or none.
const FaultRow* findFault(std::string_view key);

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
// Why the changes cannot be made (a key that names no fault, a value out of range), or
// nothing; every value is checked before any is changed.
std::optional<std::string> checkFaultChanges(const FaultChanges& changes);
// Makes the changes (checked first) on `faults`.
void applyFaultChanges(const FaultChanges& changes, Faults& faults);

}  // namespace sim
