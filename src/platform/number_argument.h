#pragma once
// A whole number given on the command line, checked against the range the option allows.

#include <QString>

namespace platform {

// Sets `out` and returns true when `text` is a decimal number from `lowest` to `highest`;
// otherwise leaves `out` as it was.
bool parseNumber(const QString& text, int lowest, int highest, int& out);

}  // namespace platform
