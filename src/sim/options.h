#pragma once
// The simulator's command line.

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <optional>

#include "sim/device.h"

namespace sim {

inline constexpr quint16 DEFAULT_PORT = 5001;

struct SimOptions {
  QHostAddress address{QHostAddress::LocalHost};
  quint16 port = DEFAULT_PORT;
  bool quiet = false;
  int delayMs = 0;                    // before every reply
  std::optional<int> splitGapMs;      // replies in two pieces, this far apart
  std::size_t closeAfterReplies = 0;  // 0: never
  ReplyFaults faults;
};

struct ParsedOptions {
  enum class Outcome { Run, Help, Version, Error };
  Outcome outcome = Outcome::Error;
  SimOptions options;
  QString error;     // for Error
  QString helpText;  // usage, for Help and Error
};

ParsedOptions parseOptions(const QStringList& arguments);

}  // namespace sim
