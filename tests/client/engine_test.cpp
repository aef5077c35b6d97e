// The library in process against a scripted device: replies in pieces, late replies, bytes
// nobody asked for, floods, names to resolve, connects that fail, and many targets at once. The
// cases that one target shows run on both engines: a Device (blocking calls on this thread) and
// a Fleet of one (coroutines on Asio's loop).

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "client/command_run.h"
#include "client/self_connect.h"
#include "corvane/dio.h"
#include "fixtures/frames.h"
#include "fixtures/refusing_port.h"
#include "platform/socket_ops.h"
#include "protocol/frame.h"
#include "protocol/reply.h"
#include "scripted_peer.h"

namespace {

namespace dio = corvane::dio;
using clienttest::Bytes;
using clienttest::PeerConnection;
using clienttest::ScriptedPeer;
using dio::Outcome;
using dio::Result;
using namespace std::chrono_literals;

// A good read byte DIO reply in which only `channel` is an output at high.
Bytes readAllReply(int channel) {
  protocol::ChannelStates states{};
  states[static_cast<std::size_t>(channel)] = {1, 1};
  return fixtures::readByteReplyBytes(states);
}

// A reply's bytes as they go on the wire.
Bytes bytesOf(const protocol::Reply& reply) {
  const auto wire = reply.wire();
  return {wire.begin(), wire.end()};
}

Bytes writeReply(std::uint8_t command, std::uint8_t status = protocol::STATUS_OK) {
  return bytesOf(protocol::headerReply(command, status));
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes prefix(const Bytes& bytes, std::size_t count) {
  return {bytes.begin(), bytes.begin() + static_cast<long>(count)};
}

// Which channels a read-all found to be outputs.
std::vector<int> outputs(const Result& result) {
  std::vector<int> channels;
  for (const dio::ChannelValue& value : result.values)
    if (value.state.mode == dio::Mode::Output) channels.push_back(value.channel);
  return channels;
}

dio::Target local(std::uint16_t port) {
  return {"127.0.0.1", port};
}

dio::Options timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds reply) {
  dio::Options options;
  options.connectTimeout = connect;
  options.replyTimeout = reply;
  return options;
}

dio::Request readAll() {
  return {};
}

// Remembers what the engine says it does; safe to call from any thread.
class RecordingTrace {
 public:
  dio::TraceHook hook() {
    return [this](const dio::TraceEvent& event) {
      const std::lock_guard lock(guard_);
      if (event.kind == dio::TraceEvent::Kind::Received) received_ += event.bytes.size();
      if (event.kind != dio::TraceEvent::Kind::Event) return;
      const std::string text(event.text);
      events_.push_back(text);
      if (text.starts_with("connecting")) mostOpen_ = std::max(mostOpen_, ++open_);
      if (text == "closing" || text.starts_with("could not connect")) --open_;
    };
  }
  int count(const std::string& text) const {
    const std::lock_guard lock(guard_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const auto& event) {
      return event.find(text) != std::string::npos;
    }));
  }
  std::string all() const {
    const std::lock_guard lock(guard_);
    std::string text;
    for (const std::string& event : events_) text += event + '\n';
    return text;
  }
  int mostOpen() const { return mostOpen_; }
  std::size_t received() const { return received_; }

 private:
  mutable std::mutex guard_;
  std::vector<std::string> events_;
  int open_ = 0;
  int mostOpen_ = 0;
  std::size_t received_ = 0;
};

// One target served by either engine, commands one after another on the same connection where
// the engine keeps one (a Device does; a Fleet opens one per command).
enum class Engine { Device, Fleet };

class OneTarget {
 public:
  OneTarget(Engine engine, dio::Target target, dio::Options options = {})
      : engine_(engine), device_(target, options), fleet_({target}, {options, 1}) {}
  Result run(const dio::Request& request) {
    if (engine_ == Engine::Fleet) return fleet_.run(request).at(0);
    switch (request.command) {
      case dio::Command::Read:
        return device_.read(request.channel);
      case dio::Command::Write:
        return device_.write(request.channel, request.setting);
      case dio::Command::WriteAll:
        return device_.writeAll(request.settings);
      case dio::Command::ReadAll:
        break;
    }
    return device_.readAll();
  }

 private:
  Engine engine_;
  dio::Device device_;
  dio::Fleet fleet_;
};

std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::Device ? "Device" : "Fleet";
}

class EachEngine : public ::testing::TestWithParam<Engine> {};

INSTANTIATE_TEST_SUITE_P(Client, EachEngine, ::testing::Values(Engine::Device, Engine::Fleet),
                         engineName);

TEST_P(EachEngine, GathersAReplyThatComesOneByteAtATime) {
  const Bytes reply = readAllReply(7);
  ScriptedPeer peer([&](PeerConnection& connection, int, int, const Bytes&) {
    for (std::size_t i = 0; i < reply.size(); ++i)
      connection.sendLater({reply[i]}, std::chrono::milliseconds(5 * i));
  });
  OneTarget target(GetParam(), local(peer.port()));

  const Result result = target.run(readAll());
  EXPECT_EQ(result.outcome, Outcome::Ok) << result.message;
  EXPECT_EQ(outputs(result), std::vector<int>{7});
  EXPECT_EQ(result.message, "00000001/00000001");
  EXPECT_EQ(result.reply, reply);
}

TEST_P(EachEngine, BytesBeyondAReplyGoWithIt) {
  ScriptedPeer peer([](PeerConnection& connection, int, int, const Bytes&) {
    connection.send(readAllReply(0) + readAllReply(5));
  });
  OneTarget target(GetParam(), local(peer.port()));

  const Result result = target.run(readAll());
  EXPECT_EQ(outputs(result), std::vector<int>{0});
  EXPECT_EQ(result.reply, readAllReply(0) + readAllReply(5));
}

struct PartialRow {
  const char* name;
  bool closeAfter;
  const char* message;
};

void PrintTo(const PartialRow& row, std::ostream* os) {
  *os << row.name;
}

class PartialReply : public ::testing::TestWithParam<std::tuple<Engine, PartialRow>> {};

TEST_P(PartialReply, IsATimeoutThatSaysWhatCame) {
  const Engine engine = std::get<0>(GetParam());
  const auto& row = std::get<1>(GetParam());
  ScriptedPeer peer([&](PeerConnection& connection, int, int, const Bytes&) {
    connection.send(prefix(readAllReply(0), 5));
    if (row.closeAfter) connection.close();
  });
  OneTarget target(engine, local(peer.port()), timeouts(3000ms, 300ms));

  const Result result = target.run(readAll());
  EXPECT_EQ(result.outcome, Outcome::Timeout);
  EXPECT_TRUE(result.message.starts_with(row.message)) << result.message;
  EXPECT_TRUE(result.message.ends_with("(5 of 20 bytes came: 04 01 11 00 01)")) << result.message;
  EXPECT_EQ(result.reply, prefix(readAllReply(0), 5));
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, PartialReply,
    ::testing::Combine(
        ::testing::Values(Engine::Device, Engine::Fleet),
        ::testing::Values(PartialRow{"ThenSilence", false, "no reply to the read within 300 ms"},
                          PartialRow{"ThenClose", true,
                                     "connection closed while waiting for the reply to the read "
                                     "(the device closed the connection)"})),
    [](const auto& rowInfo) {
      return engineName({std::get<0>(rowInfo.param), 0}) + std::get<1>(rowInfo.param).name;
    });

// What the device answers is judged by the shared checks and worded for people: the reasons
// name the step and the bytes.
struct JudgedRow {
  const char* name;
  dio::Request request;
  std::vector<Bytes> replies;  // by request; the last to every later one
  Outcome outcome;
  const char* message;
};

void PrintTo(const JudgedRow& row, std::ostream* os) {
  *os << row.name;
}

dio::Request readOne(int channel) {
  return {dio::Command::Read, channel, {}, {}};
}
dio::Request writeOne(int channel, dio::Mode mode, dio::Level level) {
  return {dio::Command::Write, channel, {mode, level}, {}};
}

class JudgedReply : public ::testing::TestWithParam<std::tuple<Engine, JudgedRow>> {};

TEST_P(JudgedReply, HasItsClassAndItsWords) {
  const Engine engine = std::get<0>(GetParam());
  const JudgedRow& row = std::get<1>(GetParam());
  ScriptedPeer peer([&](PeerConnection& connection, int, int requestNo, const Bytes&) {
    connection.send(row.replies[std::min<std::size_t>(requestNo, row.replies.size()) - 1]);
  });

  const Result result = OneTarget(engine, local(peer.port())).run(row.request);
  EXPECT_EQ(result.outcome, row.outcome);
  EXPECT_EQ(result.message, row.message);
}

const JudgedRow JUDGED_ROWS[] = {
    JudgedRow{"ReadOk",
              readOne(5),
              {bytesOf(protocol::readSingleReply(1, 5, {1, 1}))},
              Outcome::Ok,
              "ch5 output high"},
    JudgedRow{"WriteOk",
              writeOne(5, dio::Mode::Output, dio::Level::High),
              {writeReply(protocol::DIO_CMD_WRITE_MODE)},
              Outcome::Ok,
              "ch5 output high written"},
    JudgedRow{"ModeRefused",
              writeOne(1, dio::Mode::Output, dio::Level::High),
              {writeReply(protocol::DIO_CMD_WRITE_MODE, 0)},
              Outcome::Refused,
              "device refused the mode (status 0; reply 02 00 00)"},
    JudgedRow{
        "LevelRefused",
        writeOne(1, dio::Mode::Output, dio::Level::High),
        {writeReply(protocol::DIO_CMD_WRITE_MODE), writeReply(protocol::DIO_CMD_WRITE_STATUS, 0)},
        Outcome::Refused,
        "device refused the level (status 0; reply 03 00 00)"},
    JudgedRow{"ReadBadLevel",
              readOne(2),
              {Bytes{0x01, 0x01, 0x03, 0x02, 0x01, 0x07}},
              Outcome::Malformed,
              "malformed reply to the read: level byte of ch2 is 7 (reply 01 01 03 02 01 07)"},
    JudgedRow{"ReadBadLength",
              readOne(2),
              {Bytes{0x01, 0x01, 0x04, 0x02, 0x01, 0x00}},
              Outcome::Malformed,
              "malformed reply to the read: data length 4, not 3 (reply 01 01 04 02 01 00)"},
    JudgedRow{"ReadAllBadMode",
              readAll(),
              {[] {
                Bytes reply = readAllReply(0);
                reply[protocol::readByteModeOffset(3)] = 9;
                return reply;
              }()},
              Outcome::Malformed,
              "malformed reply to the read: mode byte of ch3 is 9 (reply 04 01 11 00 01 01 00 "
              "00 00 00 09 00 00 00 00 00 00 00 00 00)"},
};

INSTANTIATE_TEST_SUITE_P(
    Client, JudgedReply,
    ::testing::Combine(::testing::Values(Engine::Device, Engine::Fleet),
                       ::testing::ValuesIn(JUDGED_ROWS)),
    [](const auto& rowInfo) {
      return engineName({std::get<0>(rowInfo.param), 0}) + std::get<1>(rowInfo.param).name;
    });

TEST(Device, AReplyAfterItsTimeoutIsNeverTakenForTheNextExchanges) {
  // The first read gets no answer in time. Should the next request go out on the same
  // connection, the late reply (channel 0) comes just before its own (channel 1).
  ScriptedPeer peer([](PeerConnection& connection, int connectionNo, int requestNo, const Bytes&) {
    if (connectionNo == 1 && requestNo == 1) return;
    if (connectionNo == 1) connection.send(readAllReply(0));
    connection.send(readAllReply(1));
  });
  dio::Device device(local(peer.port()), timeouts(3000ms, 300ms));

  const Result first = device.readAll();
  EXPECT_EQ(first.outcome, Outcome::Timeout);
  EXPECT_EQ(first.message, "no reply to the read within 300 ms");
  const Result second = device.readAll();
  EXPECT_EQ(second.outcome, Outcome::Ok) << second.message;
  EXPECT_EQ(outputs(second), std::vector<int>{1});
  EXPECT_EQ(peer.connections(), 2);
}

TEST(Device, BytesThatComeUnaskedAreThrownAwayBeforeTheNextRequest) {
  // After its reply the device sends a whole reply more, unasked, then answers the next
  // request properly.
  ScriptedPeer peer([](PeerConnection& connection, int, int requestNo, const Bytes&) {
    if (requestNo == 1) {
      connection.send(readAllReply(0));
      connection.sendLater(readAllReply(5), 20ms);
      return;
    }
    connection.send(readAllReply(1));
  });
  RecordingTrace trace;
  dio::Options options;
  options.trace = trace.hook();
  dio::Device device(local(peer.port()), options);

  EXPECT_EQ(outputs(device.readAll()), std::vector<int>{0});
  while (peer.bytesSent() < 2 * protocol::READ_BYTE_REPLY_SIZE) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);  // on loopback, in the client's socket by now
  EXPECT_EQ(outputs(device.readAll()), std::vector<int>{1});
  EXPECT_EQ(trace.count("discarding 20 bytes that came unasked"), 1) << trace.all();
  EXPECT_EQ(peer.connections(), 1);
}

TEST(Device, AConnectionTheDeviceEndedWhileIdleIsOpenedAnew) {
  ScriptedPeer peer([](PeerConnection& connection, int connectionNo, int, const Bytes&) {
    connection.send(readAllReply(connectionNo));
    connection.close();
  });
  dio::Device device(local(peer.port()));

  EXPECT_EQ(outputs(device.readAll()), std::vector<int>{1});
  while (peer.connections() < 1) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  const Result second = device.readAll();
  EXPECT_EQ(second.outcome, Outcome::Ok) << second.message;
  EXPECT_EQ(outputs(second), std::vector<int>{2});
}

// A device that keeps sending once it has answered the mode: the level's request must not wait
// behind a loop that throws the flood away for ever. The flood ends the write as a malformed
// reply, and the trace has seen no more than the bound.
TEST_P(EachEngine, AFloodingDeviceEndsTheCommandWithinTheTimeout) {
  ScriptedPeer peer([](PeerConnection& connection, int, int requestNo, const Bytes&) {
    if (requestNo > 1) return;
    // The flood's start goes with the reply, so that it stands in the socket before the level.
    connection.send(writeReply(protocol::DIO_CMD_WRITE_MODE) + Bytes(8192, 0xAA));
    connection.flood(Bytes(256, 0xAA));
  });
  RecordingTrace trace;
  dio::Options options = timeouts(3000ms, 3000ms);
  options.trace = trace.hook();
  OneTarget target(GetParam(), local(peer.port()), options);

  const Result result = target.run(writeOne(4, dio::Mode::Output, dio::Level::High));
  EXPECT_EQ(result.outcome, Outcome::Malformed) << result.message;
  EXPECT_EQ(result.message, "malformed reply to the level: more than 4096 bytes came unasked");
  // The mode's reply with what came behind it, then what was thrown away up to the bound.
  EXPECT_LE(trace.received(), client::UNASKED_LIMIT + 2 * client::RECEIVE_CHUNK);
}

TEST_P(EachEngine, ConnectsToANameThroughTheResolver) {
  // The peer listens on 127.0.0.1 only: where localhost also means ::1, that address is refused
  // and the next one tried.
  ScriptedPeer peer(
      [](PeerConnection& connection, int, int, const Bytes&) { connection.send(readAllReply(3)); });
  OneTarget target(GetParam(), {"localhost", peer.port()});

  const Result result = target.run(readAll());
  EXPECT_EQ(result.outcome, Outcome::Ok) << result.message;
  EXPECT_EQ(outputs(result), std::vector<int>{3});
}

TEST_P(EachEngine, ConnectsToAnIPv6LiteralAsWritten) {
  ScriptedPeer peer(
      [](PeerConnection& connection, int, int, const Bytes&) { connection.send(readAllReply(6)); },
      "::1");
  if (!peer.listening()) GTEST_SKIP() << "no IPv6 loopback here";
  OneTarget target(GetParam(), {"::1", peer.port()});

  const Result result = target.run(readAll());
  EXPECT_EQ(result.outcome, Outcome::Ok) << result.message;
  EXPECT_EQ(outputs(result), std::vector<int>{6});
}

TEST_P(EachEngine, AnUnknownNameIsAConnectFailureInTheResolversWords) {
  // .invalid never resolves. Without a name server the lookup may instead run into the
  // connect timeout: a connect failure all the same.
  OneTarget target(GetParam(), {"no-such-device.invalid", 5001}, timeouts(3000ms, 3000ms));
  const Result result = target.run(readAll());
  EXPECT_EQ(result.outcome, Outcome::Connect);
  EXPECT_TRUE(result.message.starts_with("could not connect: ")) << result.message;
  EXPECT_GT(result.message.size(), std::string("could not connect: ").size());
  EXPECT_TRUE(result.reply.empty());
}

// A loopback port whose connects never end: it listens with room for one connection and holds
// one it never accepts, so the kernel drops every further connect's first packet.
class FullPort {
 public:
  FullPort()
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        filler_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    full_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            ::listen(fd_, 0) == 0 &&
            ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    port_ = ntohs(address.sin_port);
  }
  ~FullPort() {
    ::close(filler_);
    ::close(fd_);
  }
  FullPort(const FullPort&) = delete;
  FullPort& operator=(const FullPort&) = delete;
  std::uint16_t port() const { return port_; }
  bool full() const { return full_; }
  // Takes the connection that fills the queue: a connect waiting on it can then go through.
  void makeRoom() const { ::close(::accept(fd_, nullptr, nullptr)); }

 private:
  int fd_;
  int filler_;
  std::uint16_t port_ = 0;
  bool full_ = false;
};

struct ConnectFailureRow {
  const char* name;
  const char* reason;  // after "could not connect: "
};

void PrintTo(const ConnectFailureRow& row, std::ostream* os) {
  *os << row.name;
}

class ConnectFailure : public ::testing::TestWithParam<std::tuple<Engine, ConnectFailureRow>> {};

// Each channel of a write-all is reported, in the system's words, after one connect attempt:
// a target that cannot be connected to is not tried again for every channel.
TEST_P(ConnectFailure, EndsAWriteAllAfterOneAttemptWithTheReasonOnEveryChannel) {
  const Engine engine = std::get<0>(GetParam());
  const auto& row = std::get<1>(GetParam());
  const fixtures::RefusingPort refusing;
  const FullPort full;
  ASSERT_TRUE(full.full());
  const std::map<std::string, dio::Target> targets{
      {"Refused", local(refusing.port())},
      {"NoConnectionInTime", local(full.port())},
  };
  RecordingTrace trace;
  dio::Options options = timeouts(300ms, 300ms);
  options.trace = trace.hook();
  OneTarget target(engine, targets.at(row.name), options);

  const Result result = target.run({dio::Command::WriteAll, -1, {}, {}});
  const std::string reason = std::string("could not connect: ") + row.reason;
  EXPECT_EQ(result.outcome, Outcome::Connect);
  EXPECT_EQ(result.message, "0 of 8 channels written");
  ASSERT_EQ(result.channels.size(), 8u);
  for (const dio::ChannelResult& channel : result.channels) {
    EXPECT_EQ(channel.outcome, Outcome::Connect) << "ch" << channel.channel;
    EXPECT_EQ(channel.message, reason) << "ch" << channel.channel;
  }
  EXPECT_EQ(trace.count("connecting to "), 1) << trace.all();
}

INSTANTIATE_TEST_SUITE_P(
    Client, ConnectFailure,
    ::testing::Combine(::testing::Values(Engine::Device, Engine::Fleet),
                       ::testing::Values(ConnectFailureRow{"Refused", "Connection refused"},
                                         ConnectFailureRow{"NoConnectionInTime",
                                                           "no connection within 300 ms"})),
    [](const auto& rowInfo) {
      return engineName({std::get<0>(rowInfo.param), 0}) + std::get<1>(rowInfo.param).name;
    });

// The way to a device on a network: the connect is still under way when connect(2) returns,
// and goes on once the socket is writable.
TEST_P(EachEngine, AConnectUnderWayGoesOnWhenTheSocketBecomesWritable) {
  const FullPort full;
  ASSERT_TRUE(full.full());
  RecordingTrace trace;
  dio::Options options = timeouts(10'000ms, 300ms);
  options.trace = trace.hook();
  OneTarget target(GetParam(), local(full.port()), options);
  // The first packet of the handshake is dropped; the kernel's next try, a second later, finds
  // room.
  std::thread room([&] {
    std::this_thread::sleep_for(100ms);
    full.makeRoom();
  });

  const Result result = target.run(readAll());
  room.join();
  EXPECT_EQ(trace.count("connected"), 1) << trace.all();
  // Connected: what ends it is the reply's timeout, for nothing answers on the other side.
  EXPECT_EQ(result.outcome, Outcome::Timeout);
  EXPECT_EQ(result.message, "no reply to the read within 300 ms");
}

// Arguments are checked before anything is sent.
struct UsageRow {
  const char* name;
  dio::Target target;  // port 0: the peer's
  dio::Request request;
  const char* message;
};

void PrintTo(const UsageRow& row, std::ostream* os) {
  *os << row.name;
}

class UsageError : public ::testing::TestWithParam<std::tuple<Engine, UsageRow>> {};

TEST_P(UsageError, SendsNothingAndSaysWhy) {
  const Engine engine = std::get<0>(GetParam());
  const auto& row = std::get<1>(GetParam());
  ScriptedPeer peer(
      [](PeerConnection& connection, int, int, const Bytes&) { connection.send(readAllReply(0)); });
  dio::Target target = row.target;
  if (target.port == 0 && target.host == "127.0.0.1") target.port = peer.port();
  OneTarget one(engine, target);

  const Result result = one.run(row.request);
  EXPECT_EQ(result.outcome, Outcome::Usage);
  EXPECT_EQ(result.message, row.message);
  EXPECT_EQ(peer.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Client, UsageError,
    ::testing::
        Combine(
            ::testing::Values(Engine::Device, Engine::Fleet),
            ::testing::Values(
                UsageRow{
                    "ChannelAbove7", {"127.0.0.1", 0}, readOne(8), "channel must be 0-7, not 8"},
                UsageRow{"ChannelBelow0",
                         {"127.0.0.1", 0},
                         writeOne(-1, dio::Mode::Input, dio::Level::Low),
                         "channel must be 0-7, not -1"},
                UsageRow{"ModeOutOfRange",
                         {"127.0.0.1", 0},
                         writeOne(1, static_cast<dio::Mode>(5), dio::Level::Low),
                         "mode must be 0 (input) or 1 (output), not 5"},
                UsageRow{
                    "LevelOutOfRangeInWriteAll",
                    {"127.0.0.1", 0},
                    [] {
                      dio::Request request{dio::Command::WriteAll, -1, {}, {}};
                      request.settings[6].level = static_cast<dio::Level>(7);
                      return request;
                    }(),
                    "level must be 0 (low) or 1 (high), not 7"},
                UsageRow{"ShortIPv4",
                         {"127.1", 5001},
                         readAll(),
                         "not an IPv4 address (four decimal parts, each 0-255): 127.1"},
                UsageRow{"IPv4AsOneNumber",
                         {"2130706433", 5001},
                         readAll(),
                         "not an IPv4 address (four decimal parts, each 0-255): 2130706433"},
                UsageRow{"HexIPv4",
                         {"0x7f.0.0.1", 5001},
                         readAll(),
                         "not an IPv4 address (four decimal parts, each 0-255): 0x7f.0.0.1"},
                UsageRow{"EmptyHost", {"", 5001}, readAll(), "the host is empty"},
                UsageRow{
                    "PortZero", {"localhost", 0}, readAll(), "the port must be 1-65535, not 0"})),
    [](const auto& rowInfo) {
      return engineName({std::get<0>(rowInfo.param), 0}) + std::get<1>(rowInfo.param).name;
    });

// Options out of their range are refused alike by both engines: every command, nothing sent.
struct OptionRow {
  const char* name;
  dio::Options options;
  const char* message;
};

void PrintTo(const OptionRow& row, std::ostream* os) {
  *os << row.name;
}

dio::Options withTime(std::chrono::milliseconds dio::Options::*option,
                      std::chrono::milliseconds value) {
  dio::Options options;
  options.*option = value;
  return options;
}

class OptionRefused : public ::testing::TestWithParam<std::tuple<Engine, OptionRow>> {};

TEST_P(OptionRefused, OnEveryCommandWithNothingSent) {
  const Engine engine = std::get<0>(GetParam());
  const auto& row = std::get<1>(GetParam());
  ScriptedPeer peer([](PeerConnection& connection, int, int, const Bytes&) {
    connection.send(writeReply(protocol::DIO_CMD_WRITE_MODE));
  });
  OneTarget one(engine, local(peer.port()), row.options);

  for (const dio::Request& request :
       {readAll(), writeOne(2, dio::Mode::Output, dio::Level::High)}) {
    const Result result = one.run(request);
    EXPECT_EQ(result.outcome, Outcome::Usage) << result.message;
    EXPECT_EQ(result.message, row.message);
    EXPECT_TRUE(result.reply.empty());
  }
  EXPECT_EQ(peer.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Client, OptionRefused,
    ::testing::Combine(
        ::testing::Values(Engine::Device, Engine::Fleet),
        ::testing::Values(
            OptionRow{"ReplyTimeoutZero", withTime(&dio::Options::replyTimeout, 0ms),
                      "replyTimeout must be 1 ms to 86400000 ms, not 0 ms"},
            OptionRow{"ReplyTimeoutNegative", withTime(&dio::Options::replyTimeout, -300ms),
                      "replyTimeout must be 1 ms to 86400000 ms, not -300 ms"},
            OptionRow{"ReplyTimeoutBeyondADay",
                      withTime(&dio::Options::replyTimeout, std::chrono::milliseconds::max()),
                      "replyTimeout must be 1 ms to 86400000 ms, not 9223372036854775807 ms"},
            OptionRow{"ConnectTimeoutZero", withTime(&dio::Options::connectTimeout, 0ms),
                      "connectTimeout must be 1 ms to 86400000 ms, not 0 ms"},
            OptionRow{"ConnectTimeoutNegative", withTime(&dio::Options::connectTimeout, -1ms),
                      "connectTimeout must be 1 ms to 86400000 ms, not -1 ms"},
            OptionRow{"InterruptEveryZero", withTime(&dio::Options::interruptEvery, 0ms),
                      "interruptEvery must be 1 ms to 86400000 ms, not 0 ms"})),
    [](const auto& rowInfo) {
      return engineName({std::get<0>(rowInfo.param), 0}) + std::get<1>(rowInfo.param).name;
    });

TEST_P(EachEngine, TakesTheLongestTimesAllowed) {
  ScriptedPeer peer(
      [](PeerConnection& connection, int, int, const Bytes&) { connection.send(readAllReply(4)); });
  dio::Options options = timeouts(24h, 24h);
  options.interruptEvery = 24h;
  OneTarget target(GetParam(), local(peer.port()), options);

  const Result result = target.run(readAll());
  EXPECT_EQ(result.outcome, Outcome::Ok) << result.message;
  EXPECT_EQ(outputs(result), std::vector<int>{4});
}

// A Fleet's own options: its parallel bound refuses run() and watch(), a watch's interval and
// count refuse the watch. Each target's refusal is shown once and the watch ends.
struct FleetOptionRow {
  const char* name;
  int parallel;
  dio::WatchOptions watch;
  const char* message;
};

void PrintTo(const FleetOptionRow& row, std::ostream* os) {
  *os << row.name;
}

class FleetOptionRefused : public ::testing::TestWithParam<FleetOptionRow> {};

TEST_P(FleetOptionRefused, WithNothingSent) {
  const FleetOptionRow& row = GetParam();
  ScriptedPeer peer(
      [](PeerConnection& connection, int, int, const Bytes&) { connection.send(readAllReply(0)); });
  dio::Fleet fleet({local(peer.port()), local(peer.port())}, {{}, row.parallel});

  if (row.parallel < 1) {
    int handedOn = 0;
    for (const Result& result : fleet.run(readAll(), [&](const Result&) { ++handedOn; })) {
      EXPECT_EQ(result.outcome, Outcome::Usage) << result.message;
      EXPECT_EQ(result.message, row.message);
    }
    EXPECT_EQ(handedOn, 2);
  }
  std::vector<dio::WatchReading> shown;
  const std::vector<dio::WatchSummary> summaries =
      fleet.watch(row.watch, [&](const dio::WatchReading& reading) {
        shown.push_back(reading);
        // A watch that was not refused would otherwise read until stop().
        if (reading.result.outcome != Outcome::Usage) fleet.stop();
      });
  ASSERT_EQ(shown.size(), 2u);
  for (const dio::WatchReading& reading : shown) {
    EXPECT_EQ(reading.result.outcome, Outcome::Usage) << reading.result.message;
    EXPECT_EQ(reading.result.message, row.message);
  }
  ASSERT_EQ(summaries.size(), 2u);
  for (const dio::WatchSummary& summary : summaries) EXPECT_EQ(summary.worst, Outcome::Usage);
  EXPECT_EQ(peer.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Client, FleetOptionRefused,
    ::testing::Values(
        FleetOptionRow{"ParallelZero", 0, {}, "parallel must be at least 1, not 0"},
        FleetOptionRow{"ParallelNegative", -4, {}, "parallel must be at least 1, not -4"},
        FleetOptionRow{
            "IntervalZero", 1, {0ms, 3}, "interval must be 1 ms to 86400000 ms, not 0 ms"},
        FleetOptionRow{"IntervalNegative",
                       1,
                       {-200ms, 3},
                       "interval must be 1 ms to 86400000 ms, not -200 ms"},
        FleetOptionRow{"CountNegative", 1, {20ms, -1}, "count must be at least 0, not -1"}),
    [](const auto& rowInfo) { return std::string(rowInfo.param.name); });

// A connect to a port of this host on which nothing listens can meet itself when the system picks
// that port as the socket's own. A socket bound to port P that connects to P on loopback does so
// for certain: TCP's simultaneous open.
struct SelfConnectRow {
  const char* name;
  const char* address;
};

void PrintTo(const SelfConnectRow& row, std::ostream* os) {
  *os << row.name;
}

class SelfConnect : public ::testing::TestWithParam<SelfConnectRow> {};

TEST_P(SelfConnect, CountsAsRefusedAndAnotherPeerDoesNot) {
  const asio::ip::address address = asio::ip::make_address(GetParam().address);
  asio::io_context context;
  asio::ip::tcp::socket itself(context);
  asio::error_code error;
  itself.open(address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), error);
  if (!error) itself.bind({address, 0}, error);
  if (error) GTEST_SKIP() << "no " << GetParam().address << " here: " << error.message();
  const asio::ip::tcp::endpoint own = itself.local_endpoint();
  itself.connect(own, error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_EQ(itself.remote_endpoint(), own);

  const int refused = client::selfConnectError(itself.native_handle(), own);
  EXPECT_NE(refused, 0);
  EXPECT_EQ(platform::sockets::errorText(refused), "Connection refused");

  ScriptedPeer peer([](PeerConnection&, int, int, const Bytes&) {}, GetParam().address);
  asio::ip::tcp::socket other(context);
  const asio::ip::tcp::endpoint device(address, peer.port());
  other.connect(device, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(client::selfConnectError(other.native_handle(), device), 0);
}

INSTANTIATE_TEST_SUITE_P(Client, SelfConnect,
                         ::testing::Values(SelfConnectRow{"IPv4", "127.0.0.1"},
                                           SelfConnectRow{"IPv6", "::1"}),
                         [](const auto& rowInfo) { return std::string(rowInfo.param.name); });

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text << std::flush;
  return static_cast<bool>(file);
}

// Makes the calling process a network of its own, with its loopback up: nothing, or why not.
std::string ownNetwork() {
  const std::string uid = std::to_string(::getuid());
  const std::string gid = std::to_string(::getgid());
  if (::unshare(CLONE_NEWNET) != 0) {
    // Without the right to, as a user who may have a namespace of users of their own.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return std::string("no network namespace: ") + std::strerror(errno);
    writeFile("/proc/self/setgroups", "deny");
    if (!writeFile("/proc/self/uid_map", "0 " + uid + " 1\n") ||
        !writeFile("/proc/self/gid_map", "0 " + gid + " 1\n"))
      return "no user namespace map";
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &loopback) == 0;
  loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0;
  const std::string why = std::strerror(errno);
  ::close(fd);
  return up ? std::string() : "loopback not up: " + why;
}

// The engines themselves meet their own port: in a network of its own (a child process's) whose
// connects may take only the ports P and P+1, a connect to 127.0.0.1:P takes P, the even one,
// first. One write through each engine, each with a pair of its own; each result comes back as
// a line "CLASS MESSAGE", or a line of why the system gave no such network.
TEST(OwnPort, AWriteThatMeetsItselfIsARefusedConnectOnBothEngines) {
  std::array<int, 2> lines{};
  ASSERT_EQ(::pipe(lines.data()), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(lines[0]);
    std::string report = ownNetwork();
    std::uint16_t port = 40000;
    for (const Engine engine : {Engine::Device, Engine::Fleet}) {
      if (!report.empty() && !std::isdigit(static_cast<unsigned char>(report[0]))) break;
      const std::string range = std::to_string(port) + " " + std::to_string(port + 1);
      if (!writeFile("/proc/sys/net/ipv4/ip_local_port_range", range)) {
        report = "the connect ports cannot be set";
        break;
      }
      const Result result =
          OneTarget(engine, local(port)).run(writeOne(3, dio::Mode::Output, dio::Level::High));
      report += std::to_string(static_cast<int>(result.outcome)) + " " + result.message + "\n";
      port = static_cast<std::uint16_t>(port + 2);
    }
    const bool written =
        ::write(lines[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(lines[1]);
  std::string report;
  std::array<char, 512> piece{};
  for (ssize_t got; (got = ::read(lines[0], piece.data(), piece.size())) > 0;)
    report.append(piece.data(), static_cast<std::size_t>(got));
  ::close(lines[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  if (report.empty() || !std::isdigit(static_cast<unsigned char>(report[0])))
    GTEST_SKIP() << report;
  EXPECT_EQ(report,
            "3 could not connect: Connection refused\n3 could not connect: Connection refused\n");
}

TEST(Device, CancelFromAnotherThreadEndsTheWaitAsInterrupted) {
  ScriptedPeer silent([](PeerConnection&, int, int, const Bytes&) {});
  dio::Device device(local(silent.port()), timeouts(3000ms, 60'000ms));
  std::thread canceller([&] {
    while (silent.connections() == 0) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    device.cancel();
  });

  const Result result = device.readAll();
  canceller.join();
  EXPECT_EQ(result.outcome, Outcome::Timeout);
  EXPECT_EQ(result.message, "interrupted");
}

TEST_P(EachEngine, TheCallersInterruptedCheckEndsALongWait) {
  ScriptedPeer silent([](PeerConnection&, int, int, const Bytes&) {});
  std::atomic<int> checks{0};
  dio::Options options = timeouts(3000ms, 60'000ms);
  options.interruptEvery = 10ms;
  // As a signal that arrives during the wait: true from the fifth check on.
  options.interrupted = [&] { return ++checks >= 5; };
  OneTarget target(GetParam(), local(silent.port()), options);

  const Result result = target.run(readAll());
  EXPECT_EQ(result.outcome, Outcome::Timeout);
  EXPECT_EQ(result.message, "interrupted");
  EXPECT_GE(checks.load(), 5);
}

// Interruption is told by the result's field, never by its words: a reply that does not come is
// a timeout that was not interrupted, and a write-all cut short is interrupted.
TEST_P(EachEngine, InterruptionIsAFieldOfTheResult) {
  ScriptedPeer silent([](PeerConnection&, int, int, const Bytes&) {});
  std::atomic<bool> signalled{false};
  // The reply bound is well above the interruption check, so that the second run is cut by the
  // signal and not by its own bound.
  dio::Options options = timeouts(3000ms, 500ms);
  options.interruptEvery = 10ms;
  options.interrupted = [&] { return signalled.load(); };
  OneTarget target(GetParam(), local(silent.port()), options);

  const Result timedOut = target.run(readAll());
  EXPECT_EQ(timedOut.outcome, Outcome::Timeout);
  EXPECT_FALSE(timedOut.interrupted) << timedOut.message;

  signalled = true;
  dio::Request writeAll;
  writeAll.command = dio::Command::WriteAll;
  const Result cut = target.run(writeAll);
  EXPECT_TRUE(cut.interrupted);
  EXPECT_EQ(cut.outcome, Outcome::Timeout);
}

// Keeps the results in the order they are handed on.
std::vector<Result> runAll(dio::Fleet& fleet, const dio::Request& request,
                           std::vector<Result>& handedOn) {
  return fleet.run(request, [&](const Result& result) { handedOn.push_back(result); });
}

TEST(Fleet, ASilentTargetHoldsUpNoOtherResult) {
  ScriptedPeer silent([](PeerConnection&, int, int, const Bytes&) {});
  ScriptedPeer prompt(
      [](PeerConnection& connection, int, int, const Bytes&) { connection.send(readAllReply(2)); });
  dio::Fleet fleet({local(silent.port()), local(prompt.port())}, {timeouts(3000ms, 1000ms), 64});
  std::vector<Result> handedOn;

  const std::vector<Result> results = runAll(fleet, readAll(), handedOn);
  ASSERT_EQ(handedOn.size(), 2u);
  // The prompt device's result is handed on first, though it was listed second.
  EXPECT_EQ(handedOn[0].target, local(prompt.port()));
  EXPECT_EQ(handedOn[0].outcome, Outcome::Ok);
  EXPECT_EQ(handedOn[1].target, local(silent.port()));
  EXPECT_EQ(handedOn[1].outcome, Outcome::Timeout);
  // All of them, in the order of the targets.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].target, local(silent.port()));
  EXPECT_EQ(results[1].target, local(prompt.port()));
}

TEST(Fleet, ServesAtMostParallelTargetsAtOnce) {
  ScriptedPeer peer([](PeerConnection& connection, int, int, const Bytes&) {
    connection.sendLater(readAllReply(4), 30ms);
  });
  RecordingTrace trace;
  dio::FleetOptions options;
  options.device.trace = trace.hook();
  options.parallel = 2;
  dio::Fleet fleet(std::vector<dio::Target>(5, local(peer.port())), options);

  const std::vector<Result> results = fleet.run(readAll());
  EXPECT_EQ(results.size(), 5u);
  for (const Result& result : results) EXPECT_EQ(result.outcome, Outcome::Ok) << result.message;
  EXPECT_EQ(trace.mostOpen(), 2);
  EXPECT_EQ(peer.connections(), 5);
}

TEST(Fleet, StopFromAnotherThreadEndsTheRunAndMarksWhatDidNotEnd) {
  ScriptedPeer silent([](PeerConnection&, int, int, const Bytes&) {});
  ScriptedPeer prompt(
      [](PeerConnection& connection, int, int, const Bytes&) { connection.send(readAllReply(1)); });
  dio::Fleet fleet({local(prompt.port()), local(silent.port()), local(silent.port())},
                   {timeouts(3000ms, 60'000ms), 2});
  // Stopped once the prompt device's result is in and the silent ones are waiting (a machine
  // under load may take its time over the prompt one).
  std::atomic<bool> promptEnded{false};
  std::thread stopper([&] {
    while (!promptEnded || silent.connections() < 2) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    fleet.stop();
  });

  const std::vector<Result> results = fleet.run(readAll(), [&](const Result& result) {
    if (result.target == local(prompt.port())) promptEnded = true;
  });
  stopper.join();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].outcome, Outcome::Ok);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(results[i].outcome, Outcome::Timeout);
    EXPECT_EQ(results[i].message, "interrupted");
  }
  // What ended before the stop is no interrupted result.
  EXPECT_FALSE(results[0].interrupted);
  EXPECT_TRUE(results[1].interrupted);
  EXPECT_TRUE(results[2].interrupted);
}

// The rack's deadlines share one clock: one armed later for an earlier time (a reply's, after a
// long connect's) still comes at its own time.
TEST(Fleet, ADeadlineArmedAfterALaterOneComesInItsOwnTime) {
  const FullPort full;
  ASSERT_TRUE(full.full());
  ScriptedPeer silent([](PeerConnection&, int, int, const Bytes&) {});
  // The connect to the full port waits out its 60 s first; a stop ends the run if the reply's
  // 300 ms are not kept, and then the silent device's result says "interrupted".
  dio::Fleet fleet({local(full.port()), local(silent.port())}, {timeouts(60'000ms, 300ms), 2});
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {
    for (int waited = 0; waited < 200 && !ended; ++waited) std::this_thread::sleep_for(50ms);
    fleet.stop();
  });

  const std::vector<Result> results = fleet.run(readAll(), [&](const Result& result) {
    if (result.target == local(silent.port())) ended = true;
  });
  ended = true;
  watchdog.join();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].message, "no reply to the read within 300 ms");
  EXPECT_FALSE(results[1].interrupted);
  // The connect was still under way when the watchdog stopped the run.
  EXPECT_TRUE(results[0].interrupted);
}

// Deadlines that did not come hold nothing up: the run ends once its targets are served.
TEST(Fleet, ARunEndsWithItsTargetsNotAtTheirDeadlines) {
  ScriptedPeer prompt(
      [](PeerConnection& connection, int, int, const Bytes&) { connection.send(readAllReply(3)); });
  dio::Fleet fleet(std::vector<dio::Target>(3, local(prompt.port())),
                   {timeouts(60'000ms, 60'000ms), 2});
  std::atomic<bool> returned{false};
  std::atomic<bool> stoppedFromOutside{false};
  std::thread watchdog([&] {
    for (int waited = 0; waited < 200 && !returned; ++waited) std::this_thread::sleep_for(50ms);
    stoppedFromOutside = !returned;
    fleet.stop();
  });

  const std::vector<Result> results = fleet.run(readAll());
  returned = true;
  watchdog.join();
  EXPECT_FALSE(stoppedFromOutside);
  for (const Result& result : results) EXPECT_EQ(result.outcome, Outcome::Ok) << result.message;
}

// A watch's device: the same reading twice, a change, the same refusal twice, the last reading
// again.
struct WatchedPeer {
  const Bytes refused = bytesOf(protocol::readByteReply(protocol::STATUS_FAIL, {}));
  const std::vector<Bytes> replies{
      readAllReply(0), readAllReply(0), readAllReply(1), refused, refused, readAllReply(1),
  };
  ScriptedPeer peer{[this](PeerConnection& connection, int, int requestNo, const Bytes&) {
    connection.send(replies.at(static_cast<std::size_t>(requestNo - 1)));
  }};
};

// The readings a watch shows: the first, one that changed something, a new failure (not the same
// failure again), the first good one after failures; nothing for a reading like the last.
TEST(Fleet, WatchShowsFirstReadingsChangesAndNewFailures) {
  WatchedPeer watched;
  const std::vector<Bytes>& replies = watched.replies;
  ScriptedPeer& peer = watched.peer;
  dio::Fleet fleet({local(peer.port())});
  std::vector<dio::WatchReading> shown;

  const std::vector<dio::WatchSummary> summaries =
      fleet.watch({1ms, static_cast<int>(replies.size())},
                  [&](const dio::WatchReading& reading) { shown.push_back(reading); });
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].changes.size(), 8u);
  ASSERT_EQ(shown[1].changes.size(), 2u);
  EXPECT_EQ(shown[1].changes[0].channel, 0);
  EXPECT_EQ(shown[1].changes[1].channel, 1);
  EXPECT_EQ(shown[2].result.outcome, Outcome::Refused);
  EXPECT_EQ(shown[2].result.message,
            "device refused the read (status 0; reply 04 00 11 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00)");
  EXPECT_EQ(shown[3].result.outcome, Outcome::Ok);
  EXPECT_TRUE(shown[3].changes.empty());
  // Each reading's result holds its own exchange alone, whatever the reading before it held.
  for (const dio::WatchReading& reading : shown) {
    EXPECT_EQ(reading.result.values.size(), reading.result.ok() ? 8u : 0u);
    EXPECT_EQ(reading.result.reply.size(), replies[0].size());
  }
  EXPECT_EQ(shown[3].result.message, shown[1].result.message);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].exchanges, 6);
  EXPECT_EQ(summaries[0].failures, 2);
  EXPECT_EQ(summaries[0].worst, Outcome::Refused);
  // One connection throughout: a refusal does not end it.
  EXPECT_EQ(peer.connections(), 1);
}

// Asked for every reading, a watch hands each one over, a reading like the last with no
// changes and the same failure again with its outcome, so that a caller's last good time and
// round trip stay current; what changed is judged as when only those worth showing come.
TEST(Fleet, WatchHandsOverEveryReadingWhenAsked) {
  WatchedPeer watched;
  const std::vector<Bytes>& replies = watched.replies;
  ScriptedPeer& peer = watched.peer;
  dio::Fleet fleet({local(peer.port())});
  std::vector<dio::WatchReading> shown;
  dio::WatchOptions watch{1ms, static_cast<int>(replies.size())};
  watch.everyReading = true;

  fleet.watch(watch, [&](const dio::WatchReading& reading) { shown.push_back(reading); });
  struct Expected {
    Outcome outcome;
    std::size_t changes;
    bool worthShowing;
  };
  const std::vector<Expected> expected{{Outcome::Ok, 8, true},       {Outcome::Ok, 0, false},
                                       {Outcome::Ok, 2, true},       {Outcome::Refused, 0, true},
                                       {Outcome::Refused, 0, false}, {Outcome::Ok, 0, true}};
  ASSERT_EQ(shown.size(), expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(shown[index].result.outcome, expected[index].outcome);
    EXPECT_EQ(shown[index].changes.size(), expected[index].changes);
    EXPECT_EQ(shown[index].worthShowing, expected[index].worthShowing);
    EXPECT_EQ(shown[index].result.target, local(peer.port()));
  }
  EXPECT_GT(shown[1].result.elapsed.count(), 0);
}

TEST(Fleet, WatchEndsOnStopWithEachTargetsSummary) {
  ScriptedPeer peer(
      [](PeerConnection& connection, int, int, const Bytes&) { connection.send(readAllReply(3)); });
  dio::Fleet fleet({local(peer.port()), local(peer.port())});
  std::atomic<int> shown{0};
  std::thread stopper([&] {
    while (shown < 2) std::this_thread::sleep_for(5ms);
    fleet.stop();
  });

  const std::vector<dio::WatchSummary> summaries =
      fleet.watch({20ms, 0}, [&](const dio::WatchReading&) { ++shown; });
  stopper.join();
  ASSERT_EQ(summaries.size(), 2u);
  for (const dio::WatchSummary& summary : summaries) {
    EXPECT_GE(summary.exchanges, 1);
    EXPECT_EQ(summary.failures, 0);
  }
  EXPECT_EQ(shown.load(), 2);
}

}  // namespace

// A watch's targets share the rack's rounds, but a device slower than the interval holds up no
// other: the quick ones have all their readings while the slow one is still on its third.
TEST(Fleet, WatchKeepsItsRoundsForQuickTargetsWhileASlowOneTakesLongerThanTheInterval) {
  ScriptedPeer quick(
      [](PeerConnection& connection, int, int, const Bytes&) { connection.send(readAllReply(1)); });
  ScriptedPeer slow([](PeerConnection& connection, int, int, const Bytes&) {
    std::this_thread::sleep_for(60ms);
    connection.send(readAllReply(2));
  });
  const std::vector<dio::Target> targets{local(slow.port()), local(quick.port()),
                                         local(quick.port())};
  dio::Fleet fleet(targets);
  constexpr int COUNT = 5;
  std::vector<dio::Target> order;
  dio::WatchOptions watch{20ms, COUNT};
  watch.everyReading = true;

  const std::vector<dio::WatchSummary> summaries = fleet.watch(
      watch, [&](const dio::WatchReading& reading) { order.push_back(reading.result.target); });
  ASSERT_EQ(summaries.size(), targets.size());
  for (const dio::WatchSummary& summary : summaries) {
    EXPECT_EQ(summary.exchanges, COUNT);
    EXPECT_EQ(summary.failures, 0);
  }
  ASSERT_EQ(order.size(), targets.size() * COUNT);
  // Where the quick targets' last reading came, against the slow one's third.
  std::size_t quickDone = 0;
  std::size_t slowThird = 0;
  int quickSeen = 0;
  int slowSeen = 0;
  for (std::size_t index = 0; index < order.size(); ++index) {
    if (order[index] == targets[0]) {
      if (++slowSeen == 3) slowThird = index;
    } else if (++quickSeen == 2 * COUNT) {
      quickDone = index;
    }
  }
  EXPECT_LT(quickDone, slowThird);
}

// Between a watch's readings, what a device sends unasked or its end of the connection is found
// before the next request goes out (one look at the whole round's sockets): a stale reply is never
// taken for the next reading's, and a closed connection is opened again rather than failing.
TEST(Fleet, WatchFindsWhatCameBetweenReadings) {
  struct Row {
    const char* name;
    bool closeAfterReply;
    bool staleReplyLater;
    int connections;
  };
  constexpr int COUNT = 4;
  for (const Row& row : {Row{"the device closes after each reply", true, false, COUNT},
                         Row{"a stale reply comes during the pause", false, true, 1}}) {
    SCOPED_TRACE(row.name);
    ScriptedPeer peer([&](PeerConnection& connection, int, int, const Bytes&) {
      connection.send(readAllReply(1));
      // Well into the pause: a client that a loaded machine holds up for a few milliseconds
      // before it takes the reply must not find the stale one beside it.
      if (row.staleReplyLater) connection.sendLater(readAllReply(2), 30ms);
      if (row.closeAfterReply) connection.close();
    });
    dio::Fleet fleet({local(peer.port())});
    // Long enough for the client's delayed acknowledgement to let the stale reply out of the
    // peer's socket (it does not turn Nagle's algorithm off) well before the next reading.
    dio::WatchOptions watch{100ms, COUNT};
    watch.everyReading = true;
    std::vector<dio::Result> readings;

    const std::vector<dio::WatchSummary> summaries = fleet.watch(
        watch, [&](const dio::WatchReading& reading) { readings.push_back(reading.result); });
    ASSERT_EQ(readings.size(), static_cast<std::size_t>(COUNT));
    for (const dio::Result& reading : readings) {
      EXPECT_EQ(reading.outcome, Outcome::Ok) << reading.message;
      EXPECT_EQ(reading.reply, readAllReply(1));
    }
    EXPECT_EQ(summaries.at(0).failures, 0);
    EXPECT_EQ(peer.connections(), row.connections);
  }
}
