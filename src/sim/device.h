#pragma once
// The simulated device: eight channels' mode and level, and its answer to each framed request.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/reply.h"
#include "protocol/request.h"

namespace sim {

using Bytes = std::vector<std::uint8_t>;

// A mode or level byte that is neither 0 nor 1, for the replies that must carry a bad one.
inline constexpr std::uint8_t BAD_VALUE = 2;

// Misbehaviour asked for that changes what the device carries out or answers. Faults of timing
// and of the connection (delay, split, close) belong to the server.
struct ReplyFaults {
  bool silent = false;                        // carry out nothing and answer nothing
  std::optional<std::uint8_t> failCommand{};  // refuse this command: its full reply, status 0
  bool badDataLength = false;                 // every reply's data length one above the right one
  bool badMode = false;                       // read replies give every mode as BAD_VALUE
  bool badLevel = false;                      // read replies give every level as BAD_VALUE

  bool operator==(const ReplyFaults&) const = default;
};

// Every misbehaviour of one device: of timing and of the connection, which the server carries
// out, and of the replies' bytes, which the device does.
struct Faults {
  int delayMs = 0;                    // before every reply
  std::optional<int> splitGapMs;      // replies in two pieces, this far apart
  std::size_t closeAfterReplies = 0;  // 0: never
  ReplyFaults reply;

  bool operator==(const Faults&) const = default;
};

// What holds an input channel's level from outside, as a real device's inputs follow their
// wiring: a level set through the control interface, a toggle, or a wire from an output.
enum class Drive : std::uint8_t { None, Set, Toggle, Wire };

class DeviceState {
 public:
  // Carries out one whole request as framed on the wire and returns its reply; nothing when
  // silent. A request that is not well formed leaves the state as it is and is answered with
  // three bytes: its command code, status 0, data length 0.
  std::optional<protocol::Reply> answer(std::span<const std::uint8_t> request,
                                        const ReplyFaults& faults);
  // As above, the reply written into `out`, which a connection keeps from one request to the
  // next; whether there is one.
  bool answer(std::span<const std::uint8_t> request, const ReplyFaults& faults,
              protocol::Reply& out);

  // As a read reports them.
  std::uint8_t mode(int channel) const { return reported_[index(channel)].mode; }
  std::uint8_t level(int channel) const { return reported_[index(channel)].level; }
  const protocol::ChannelStates& channels() const { return reported_; }
  Drive drive(int channel) const { return channels_[index(channel)].drive; }
  // The level held from outside (meaningful while drive() is not None).
  std::uint8_t drivenLevel(int channel) const { return channels_[index(channel)].driven; }

  // Holds channel's input level at `level` (0 or 1): while the channel is an input it reads
  // that level, whatever a client writes to it. A client's write of a level is still kept, and
  // shows once the channel is made an output.
  void drive(int channel, Drive by, std::uint8_t level);
  // Lets go of the channel: as an input it reads again the level a client last wrote.
  void release(int channel);

  // The channels whose reported level has changed since the last call, bit n for channel n.
  std::uint8_t takeLevelChanges();

 private:
  struct Channel {
    std::uint8_t mode = 0;
    std::uint8_t written = 0;  // the last level a client wrote
    std::uint8_t driven = 0;   // the level held from outside, when drive is not None
    Drive drive = Drive::None;
  };

  static std::size_t index(int channel) { return static_cast<std::size_t>(channel); }
  void carryOut(const protocol::ParsedRequest& request);
  void refresh(std::size_t channel);
  void reply(const protocol::ParsedRequest& request, std::uint8_t status, const ReplyFaults& faults,
             protocol::Reply& out) const;

  // All channels start as inputs, low.
  std::array<Channel, protocol::CHANNEL_COUNT> channels_{};
  protocol::ChannelStates reported_{};
  // The reply to a read of every channel, made when a channel changes rather than at each read.
  protocol::Reply readByteOk_ = protocol::readByteReply(protocol::STATUS_OK, reported_);
  std::uint8_t levelChanges_ = 0;
};

}  // namespace sim
