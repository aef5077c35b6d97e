#pragma once
// What a simulator is started with: the program's command line comes to this, and so does a
// test's or the Python module's in-process rack.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/console.h"
#include "sim/device.h"
#include "sim/rack.h"

namespace sim {

inline constexpr std::uint16_t DEFAULT_PORT = 5001;
inline constexpr char DEFAULT_HOST[] = "127.0.0.1";
// As many devices as there are TCP ports above 0: a plant's racks in one process. Each costs one
// listening descriptor, so the descriptor limit is what bounds a rack in practice.
inline constexpr int MAX_DEVICES = 65'535;
// Descriptors a rack needs beyond one a device, its control socket and those the process holds
// when it starts: the reserve held back from clients, the port search's probe, timers and a few
// clients.
inline constexpr int DESCRIPTOR_MARGIN = 8;
// Clients one device holds at once unless told otherwise: far more than a bench connects, few
// enough that a flood of connections cannot take every descriptor.
inline constexpr int DEFAULT_MAX_CLIENTS = 256;
inline constexpr int MAX_CLIENTS_LIMIT = 65'535;
inline constexpr int MAX_IDLE_TIMEOUT_S = 86'400;
// Control clients at once: a test rig, a person and a few subscribers.
inline constexpr int MAX_CONTROL_CLIENTS = 16;

struct SimulatorConfig {
  // Where the devices listen: an IP address or a name (its first IPv4 address is taken, else
  // its first IPv6 one), and the first device's port; device K listens on port + K. Port 0: the
  // first of N consecutive free ports.
  std::string host = DEFAULT_HOST;
  std::uint16_t port = 0;
  int devices = 1;
  int maxClients = DEFAULT_MAX_CLIENTS;  // per device
  int idleTimeoutS = 0;                  // 0: a quiet client is never closed
  Faults faults;
  std::optional<int> faultDevice;  // the one device the faults apply to; none: all of them
  std::vector<Wire> wires;
  std::vector<ToggleSetting> toggles;

  // The control interface, when a host is given; it must be a loopback address unless
  // controlAllowRemote.
  std::optional<std::string> controlHost;
  std::uint16_t controlPort = 0;
  bool controlAllowRemote = false;

  // Where the lines go, one at a time on the simulator's thread (none: nowhere); quiet keeps
  // only the notices.
  LineSink output;
  bool quiet = false;
  TimeStyle timeStyle = TimeStyle::Iso;
};

}  // namespace sim
