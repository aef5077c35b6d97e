#include "platform/number_argument.h"

namespace platform {

bool parseNumber(const QString& text, int lowest, int highest, int& out) {
  bool ok = false;
  const int value = text.toInt(&ok);
  if (!ok || value < lowest || value > highest) return false;
  out = value;
  return true;
}

}  // namespace platform
