/*
 * Holds the one table of faults and the functions that read it to name, check, print and change a
 * device's faults. Each row reaches its field through a pair of functions that speak in optional
 * numbers, so the loops below need not know a field's type. A change goes through
 * checkFaultChanges, which looks up each key and its range, and then applyFaultChanges, which
 * writes without checking. The table is built once, on first use, and not changed after that, so
 * pointers to its rows stay good.
 */
#include "sim/fault_table.h"

#include <type_traits>

#include "sim/rack.h"

namespace sim {

using nlohmann::json;

namespace {

// A close after a thousand million replies is as good as never; a toggle counts as far.
constexpr long long MAX_CLOSE_AFTER = 1'000'000'000;

// Tells an optional field from a plain one at compile time, so that numberOf and assignNumber
// compile only the branch that suits the field: dereferencing a bool or an int would not build.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A device's field as a number: a switch as 0 or 1, an optional one as none when off.
template <typename T>
std::optional<long long> numberOf(const T& field) {
  if constexpr (IsOptional<T>::value) {
    return field ? std::optional<long long>(static_cast<long long>(*field)) : std::nullopt;
  } else {
    return static_cast<long long>(field);
  }
}

// The way back from numberOf: none empties an optional field, and becomes false or 0 in a plain
// one. The number is cast to the field's type without a range check, so the caller checks it
// first.
template <typename T>
void assignNumber(T& field, std::optional<long long> value) {
  if constexpr (IsOptional<T>::value) {
    field = value ? T(static_cast<typename T::value_type>(*value)) : T();
  } else if constexpr (std::is_same_v<T, bool>) {
    field = value.value_or(0) != 0;
  } else {
    field = static_cast<T>(value.value_or(0));
  }
}

// A fault's member, given by `at`, a function from a device's Faults to its field.
template <typename At>
FaultMember member(At at) {
  // Both functions hold a copy of `at`. The rows pass lambdas taking `auto&`, so one lambda yields
  // a const field for the getter and a writable one for the setter.
  return {
      [at](const Faults& faults) { return numberOf(at(faults)); },
      [at](Faults& faults, std::optional<long long> value) { assignNumber(at(faults), value); }};
}

std::string joined(std::string_view FaultRow::*name, std::string_view lastJoin) {
  const auto& table = faultTable();
  std::string text;
  for (std::size_t index = 0; index < table.size(); ++index) {
    // With eight rows, index 7 gets `lastJoin` before it, and indexes 1 to 6 a comma.
    if (index > 0) text += index + 1 == table.size() ? lastJoin : std::string_view(", ");
    text += table[index].*name;
  }
  return text;
}

}  // namespace

const std::vector<FaultRow>& faultTable() {
  static const std::vector<FaultRow> table = {
      {"silent", "--silent", FaultForm::Switch, 0, 1, "", "",
       "Read and log requests but never carry them out or answer them.",
       member([](auto& faults) -> auto& { return faults.reply.silent; })},
      {"delay_ms", "--delay-ms", FaultForm::Amount, 0, MAX_DELAY_MS, "MS", "milliseconds",
       "Wait MS milliseconds before sending each reply; a client's replies still go out in "
       "order, each MS after the one before.",
       member([](auto& faults) -> auto& { return faults.delayMs; })},
      {"fail_command", "--fail-command", FaultForm::Optional, 0, 255, "CODE", "a command code",
       "Refuse every request with command code CODE: the state is left as it is and the "
       "command's full reply is sent with status 0.",
       member([](auto& faults) -> auto& { return faults.reply.failCommand; })},
      {"split_ms", "--split-ms", FaultForm::Optional, 0, MAX_DELAY_MS, "MS", "milliseconds",
       "Send each reply in two pieces, its first half and then the rest MS milliseconds later.",
       member([](auto& faults) -> auto& { return faults.splitGapMs; })},
      {"close_after", "--close-after", FaultForm::Count, 1, MAX_CLOSE_AFTER, "N",
       "a number of replies", "Close a client's connection once it has been sent N replies.",
       member([](auto& faults) -> auto& { return faults.closeAfterReplies; })},
      {"bad_length", "--bad-length", FaultForm::Switch, 0, 1, "", "",
       "Send every reply with a data length one above the right one.",
       member([](auto& faults) -> auto& { return faults.reply.badDataLength; })},
      {"bad_mode", "--bad-mode", FaultForm::Switch, 0, 1, "", "",
       "Give every mode in a read reply as 2, neither input nor output.",
       member([](auto& faults) -> auto& { return faults.reply.badMode; })},
      {"bad_level", "--bad-level", FaultForm::Switch, 0, 1, "", "",
       "Give every level in a read reply as 2, neither low nor high.",
       member([](auto& faults) -> auto& { return faults.reply.badLevel; })},
  };
  return table;
}

const FaultRow* findFault(std::string_view key) {
  for (const FaultRow& row : faultTable()) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

std::string faultKeys(std::string_view lastJoin) {
  return joined(&FaultRow::key, lastJoin);
}

std::string faultOptions() {
  return joined(&FaultRow::option, ", ");
}

bool takesValue(const FaultRow& row, long long value, bool overControl) {
  if (row.form == FaultForm::Switch) return value == 0 || value == 1;
  // close_after runs from 1, so 0 is refused on the command line but taken here as off.
  if (overControl && row.form == FaultForm::Count && value == 0) return true;
  return value >= row.lowest && value <= row.highest;
}

std::optional<std::string> controlRangeError(const FaultRow& row, long long value) {
  if (takesValue(row, value, true)) return std::nullopt;
  // A count's 0 (off) is one of the values the control interface takes.
  const long long lowest = row.form == FaultForm::Count ? 0 : row.lowest;
  return rangeError(row.key, value, lowest, row.highest);
}

std::string optionError(const FaultRow& row, std::string_view given) {
  return std::string(row.option) + " wants " + std::string(row.wants) + " from " +
         std::to_string(row.lowest) + " to " + std::to_string(row.highest) + ", not \"" +
         std::string(given) + "\".";
}

std::string rangeHelp(const FaultRow& row) {
  if (row.form == FaultForm::Switch) return {};
  return std::string(row.valueName) + ": " + std::to_string(row.lowest) + "-" +
         std::to_string(row.highest) + ".";
}

json faultsJson(const Faults& faults) {
  json object = json::object();
  for (const FaultRow& row : faultTable()) {
    const std::optional<long long> value = row.member.get(faults);
    if (row.form == FaultForm::Switch) {
      object[row.key] = value.value_or(0) != 0;
    } else {
      // An optional fault that is off is written as null, while a count or amount that is off
      // still has a number and is written as 0.
      object[row.key] = value ? json(*value) : json(nullptr);
    }
  }
  return object;
}

std::optional<std::string> checkFaults(const Faults& faults) {
  for (const FaultRow& row : faultTable()) {
    const std::optional<long long> value = row.member.get(faults);
    // None is an optional fault that is off and has no range to meet. The control interface's rule
    // for counts applies, so a configuration with close_after at 0 passes. The first bad row in
    // table order ends the search.
    if (value && !takesValue(row, *value, true)) return controlRangeError(row, *value);
  }
  return std::nullopt;
}

std::optional<std::string> checkFaultChanges(const FaultChanges& changes) {
  for (const auto& [key, value] : changes.values) {
    const FaultRow* row = findFault(key);
    if (row == nullptr) return "no fault is called \"" + key + "\": " + faultKeys();
    // None turns a fault off whatever its form, so only its key is checked.
    if (value) {
      if (auto error = controlRangeError(*row, *value)) return error;
    }
  }
  return std::nullopt;
}

void applyFaultChanges(const FaultChanges& changes, Faults& faults) {
  // Clearing comes first, so that values given in the same change are set on top of the defaults
  // and not wiped.
  if (changes.clear) faults = Faults{};
  for (const FaultRow& row : faultTable()) {
    // The walk is over the table, so a key that names no row is passed over in silence;
    // checkFaultChanges is what reports it.
    if (const auto asked = changes.values.find(row.key); asked != changes.values.end())
      row.member.set(faults, asked->second);
  }
}

}  // namespace sim
