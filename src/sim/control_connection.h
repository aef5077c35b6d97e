#pragma once
// One client of the control interface: request lines in, one reply line each out, and the
// events it has subscribed to. It is hostile input like any device client: its lines are
// bounded, and one that does not read what it is sent is closed before it costs the simulator
// more than a few megabytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "sim/asio_io.h"
#include "sim/console.h"
#include "sim/control_core.h"
#include "sim/rack.h"

namespace sim {

class ControlConnection;

// What a control client is given by whoever took it: the core its requests go to, where lines
// go, and word back when it has gone.
class ControlHost {
 public:
  virtual ControlCore& core() = 0;
  virtual const Console& console() const = 0;
  virtual void controlClosed(ControlConnection& client) = 0;

 protected:
  ~ControlHost() = default;
};

class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
 public:
  ControlConnection(ControlHost& host, std::uint64_t id, Socket socket);
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  void start();
  // Sends `line` and closes (a client beyond the cap is told why).
  void refuse(const nlohmann::json& line);
  void close(std::string_view why);

 private:
  // What the event loop is asked for: the next read, and room to write while replies wait.
  void watch();
  void readMore();
  void onRead(const std::error_code& error, std::size_t got);
  void onWritable(const std::error_code& error);
  void take(std::string_view bytes);
  void handle(std::string_view line);
  // `answer`: the reply to one of its own requests, rather than an event.
  void send(const nlohmann::json& line, bool answer = false);
  void flush();

  ControlHost& host_;
  const std::string name_;  // "control client N ", how its lines begin
  Socket socket_;
  std::array<char, 4096> input_{};
  std::string line_;       // the line being gathered
  bool skipping_ = false;  // the rest of a line too long to take
  std::string unsent_;
  std::size_t largestAnswer_ = 0;  // of the replies it asked for
  bool reading_ = false;
  bool writing_ = false;
  bool closeWhenSent_ = false;
  bool batching_ = false;  // answering what one read brought: replies wait until it is done
  bool gone_ = false;
  ControlCaller caller_;  // its events are sent as lines
};

}  // namespace sim
