#pragma once
// The simulator's command line.

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <optional>

#include "sim/device.h"

namespace sim {

inline constexpr quint16 DEFAULT_PORT = 5001;
// A rack of a thousand devices is beyond any bench; each costs one listening descriptor.
inline constexpr int MAX_DEVICES = 1024;
// Clients one device holds at once unless told otherwise: far more than a bench connects, few
// enough that a flood of connections cannot take every descriptor.
inline constexpr int DEFAULT_MAX_CLIENTS = 256;

// Every misbehaviour asked for on the command line: of timing and of the connection, which the
// server carries out, and of the replies' bytes, which the device does.
struct Faults {
  int delayMs = 0;                    // before every reply
  std::optional<int> splitGapMs;      // replies in two pieces, this far apart
  std::size_t closeAfterReplies = 0;  // 0: never
  ReplyFaults reply;
};

struct SimOptions {
  QHostAddress address{QHostAddress::LocalHost};
  quint16 port = DEFAULT_PORT;  // the first device's; device K listens on port + K
  int devices = 1;
  int maxClients = DEFAULT_MAX_CLIENTS;  // per device
  int idleTimeoutS = 0;                  // 0: a quiet client is never closed
  bool quiet = false;
  Faults faults;
  std::optional<int> faultDevice;  // the one device the faults apply to; none: all of them

  // The faults that device `index` shows: all of them, or none for a device other than the
  // one --fault-device names.
  const Faults& faultsOf(int index) const;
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
