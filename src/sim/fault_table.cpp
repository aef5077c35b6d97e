#include "sim/fault_table.h"

#include <type_traits>

#include "sim/rack.h"

namespace sim {

using nlohmann::json;

namespace {

// A close after a thousand million replies is as good as never; a toggle counts as far.
constexpr long long MAX_CLOSE_AFTER = 1'000'000'000;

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

// A change set's field: not asked, or asked a value (none: off).
template <typename T>
std::optional<std::optional<long long>> askedOf(const std::optional<T>& field) {
  if (!field) return std::nullopt;
  if constexpr (std::is_same_v<T, std::optional<long long>>) {
    return *field;
  } else {
    return std::optional<long long>(static_cast<long long>(*field));
  }
}

template <typename T>
void askOf(std::optional<T>& field, std::optional<long long> value) {
  if constexpr (std::is_same_v<T, std::optional<long long>>) {
    field = value;
  } else if constexpr (std::is_same_v<T, bool>) {
    field = value.value_or(0) != 0;
  } else {
    field = value.value_or(0);
  }
}

// The words of a row, then `at`, its field of a device's Faults, and `change`, its field of a
// change set.
struct Words {
  std::string_view key;
  std::string_view option;
  FaultForm form;
  std::string_view valueName;
  std::string_view wants;
  long long lowest;
  long long highest;
  std::string_view help;
};

template <typename At, typename Change>
FaultRow row(const Words& words, At at, std::optional<Change> FaultChanges::*change) {
  FaultRow base;
  base.key = words.key;
  base.option = words.option;
  base.form = words.form;
  base.valueName = words.valueName;
  base.wants = words.wants;
  base.lowest = words.lowest;
  base.highest = words.highest;
  base.help = words.help;
  base.value = [at](const Faults& faults) { return numberOf(at(faults)); };
  base.assign = [at](Faults& faults, std::optional<long long> value) {
    assignNumber(at(faults), value);
  };
  base.asked = [change](const FaultChanges& changes) { return askedOf(changes.*change); };
  base.ask = [change](FaultChanges& changes, std::optional<long long> value) {
    askOf(changes.*change, value);
  };
  return base;
}

std::string joined(std::string_view FaultRow::*name, std::string_view lastJoin) {
  const auto& table = faultTable();
  std::string text;
  for (std::size_t index = 0; index < table.size(); ++index) {
    if (index > 0) text += index + 1 == table.size() ? lastJoin : std::string_view(", ");
    text += table[index].*name;
  }
  return text;
}

}  // namespace

const std::vector<FaultRow>& faultTable() {
  static const std::vector<FaultRow> table = {
      row(
          {"silent", "--silent", FaultForm::Switch, "", "", 0, 1,
           "Read and log requests but never carry them out or answer them."},
          [](auto& faults) -> auto& { return faults.reply.silent; }, &FaultChanges::silent),
      row(
          {"delay_ms", "--delay-ms", FaultForm::Amount, "MS", "milliseconds", 0, MAX_DELAY_MS,
           "Wait MS milliseconds before sending each reply; a client's replies still go "
           "out in order, each MS after the one before."},
          [](auto& faults) -> auto& { return faults.delayMs; }, &FaultChanges::delayMs),
      row(
          {"fail_command", "--fail-command", FaultForm::Optional, "CODE", "a command code", 0, 255,
           "Refuse every request with command code CODE: the state is left as it is and "
           "the command's full reply is sent with status 0."},
          [](auto& faults) -> auto& { return faults.reply.failCommand; },
          &FaultChanges::failCommand),
      row(
          {"split_ms", "--split-ms", FaultForm::Optional, "MS", "milliseconds", 0, MAX_DELAY_MS,
           "Send each reply in two pieces, its first half and then the rest MS "
           "milliseconds later."},
          [](auto& faults) -> auto& { return faults.splitGapMs; }, &FaultChanges::splitMs),
      row(
          {"close_after", "--close-after", FaultForm::Count, "N", "a number of replies", 1,
           MAX_CLOSE_AFTER, "Close a client's connection once it has been sent N replies."},
          [](auto& faults) -> auto& { return faults.closeAfterReplies; },
          &FaultChanges::closeAfter),
      row(
          {"bad_length", "--bad-length", FaultForm::Switch, "", "", 0, 1,
           "Send every reply with a data length one above the right one."},
          [](auto& faults) -> auto& { return faults.reply.badDataLength; },
          &FaultChanges::badLength),
      row(
          {"bad_mode", "--bad-mode", FaultForm::Switch, "", "", 0, 1,
           "Give every mode in a read reply as 2, neither input nor output."},
          [](auto& faults) -> auto& { return faults.reply.badMode; }, &FaultChanges::badMode),
      row(
          {"bad_level", "--bad-level", FaultForm::Switch, "", "", 0, 1,
           "Give every level in a read reply as 2, neither low nor high."},
          [](auto& faults) -> auto& { return faults.reply.badLevel; }, &FaultChanges::badLevel),
  };
  return table;
}

std::string faultKeys(std::string_view lastJoin) {
  return joined(&FaultRow::key, lastJoin);
}

std::string faultOptions() {
  return joined(&FaultRow::option, ", ");
}

bool takesValue(const FaultRow& row, long long value, bool overControl) {
  if (row.form == FaultForm::Switch) return value == 0 || value == 1;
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
    const std::optional<long long> value = row.value(faults);
    if (row.form == FaultForm::Switch) {
      object[row.key] = value.value_or(0) != 0;
    } else {
      object[row.key] = value ? json(*value) : json(nullptr);
    }
  }
  return object;
}

std::optional<std::string> checkFaults(const Faults& faults) {
  for (const FaultRow& row : faultTable()) {
    const std::optional<long long> value = row.value(faults);
    if (value && !takesValue(row, *value, true)) return controlRangeError(row, *value);
  }
  return std::nullopt;
}

std::optional<std::string> checkFaultChanges(const FaultChanges& changes) {
  for (const FaultRow& row : faultTable()) {
    const auto asked = row.asked(changes);
    if (asked && *asked) {
      if (auto error = controlRangeError(row, **asked)) return error;
    }
  }
  return std::nullopt;
}

void applyFaultChanges(const FaultChanges& changes, Faults& faults) {
  if (changes.clear) faults = Faults{};
  for (const FaultRow& row : faultTable()) {
    if (const auto asked = row.asked(changes)) row.assign(faults, *asked);
  }
}

}  // namespace sim
