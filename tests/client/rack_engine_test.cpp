// Both engines against the simulator run in process, on any system the library is built for
// (the Windows build runs this under Wine): every outcome class a device can give, and a wait
// that the caller cuts short. The faults are switched through the simulator's control calls
// while it runs, on one rack for the whole table.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "corvane/dio.h"
#include "fixtures/refusing_port.h"
#include "protocol/frame.h"
#include "sim/simulator.h"

namespace {

namespace dio = corvane::dio;
using dio::Level;
using dio::Mode;
using dio::Outcome;
using namespace std::chrono_literals;

enum class Engine { Device, Fleet };

std::string engineName(Engine engine) {
  return engine == Engine::Device ? "Device" : "Fleet";
}

// One command through one engine: a Device's blocking call, or a Fleet of one.
dio::Result runOn(Engine engine, const dio::Target& target, const dio::Request& request,
                  dio::Options options = {}) {
  if (engine == Engine::Fleet) return dio::Fleet({target}, {options, 1}).run(request).front();
  dio::Device device(target, options);
  switch (request.command) {
    case dio::Command::Read:
      return device.read(request.channel);
    case dio::Command::Write:
      return device.write(request.channel, request.setting);
    case dio::Command::ReadAll:
      return device.readAll();
    case dio::Command::WriteAll:
      return device.writeAll(request.settings);
  }
  return {};
}

dio::Request readOf(int channel) {
  dio::Request request;
  request.command = dio::Command::Read;
  request.channel = channel;
  return request;
}

dio::Request writeOf(int channel, Mode mode, Level level) {
  dio::Request request;
  request.command = dio::Command::Write;
  request.channel = channel;
  request.setting = {mode, level};
  return request;
}

dio::Request readAll() {
  return {};
}

class Rack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim::SimulatorConfig config;
    config.quiet = true;
    config.devices = 2;
    auto started = sim::Simulator::start(config);
    ASSERT_TRUE(started.simulator) << started.error;
    rack_ = std::move(started.simulator);
  }
  static void TearDownTestSuite() { rack_.reset(); }
  void TearDown() override {
    for (int device = 0; device < rack_->devices(); ++device) {
      sim::FaultChanges clear;
      clear.clear = true;
      rack_->fault(device, clear);
    }
  }

  static dio::Target target(int device = 0) { return {rack_->host(), rack_->port(device)}; }
  static void fault(const sim::FaultChanges& changes) {
    const auto reply = rack_->fault(0, changes);
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
  }

  static std::unique_ptr<sim::Simulator> rack_;
};

std::unique_ptr<sim::Simulator> Rack::rack_;

class EachEngine : public Rack, public ::testing::WithParamInterface<Engine> {};

INSTANTIATE_TEST_SUITE_P(Client, EachEngine, ::testing::Values(Engine::Device, Engine::Fleet),
                         [](const ::testing::TestParamInfo<Engine>& row) {
                           return engineName(row.param);
                         });

TEST_P(EachEngine, WhatIsWrittenReadsBack) {
  const dio::Result written = runOn(GetParam(), target(1), writeOf(6, Mode::Output, Level::High));
  ASSERT_EQ(written.outcome, Outcome::Ok) << written.message;
  EXPECT_EQ(written.message, "ch6 output high written");

  const dio::Result read = runOn(GetParam(), target(1), readOf(6));
  ASSERT_EQ(read.outcome, Outcome::Ok) << read.message;
  EXPECT_EQ(read.message, "ch6 output high");
  // The other device was not touched.
  const dio::Result other = runOn(GetParam(), target(0), readAll());
  ASSERT_EQ(other.outcome, Outcome::Ok) << other.message;
  EXPECT_EQ(other.message, "00000000/00000000");
}

// A device that misbehaves as the fault says, and what the engine makes of it.
struct FaultRow {
  const char* name;
  sim::FaultChanges fault;
  dio::Request request;
  Outcome outcome;
  const char* message;  // the whole message, or its start when it ends in "..."
};

void PrintTo(const FaultRow& row, std::ostream* os) {
  *os << row.name;
}

sim::FaultChanges failing(std::uint8_t command) {
  return sim::FaultChanges().set("fail_command", command);
}

sim::FaultChanges flag(std::string_view key) {
  return sim::FaultChanges().set(key, true);
}

class JudgedFault : public Rack,
                    public ::testing::WithParamInterface<std::tuple<Engine, FaultRow>> {};

TEST_P(JudgedFault, HasItsClassAndItsWords) {
  const auto& [engine, row] = GetParam();
  fault(row.fault);
  dio::Options options;
  options.replyTimeout = 300ms;

  const dio::Result result = runOn(engine, target(), row.request, options);
  EXPECT_EQ(result.outcome, row.outcome) << result.message;
  const std::string expected = row.message;
  if (expected.ends_with("..."))
    EXPECT_TRUE(result.message.starts_with(expected.substr(0, expected.size() - 3)))
        << result.message;
  else
    EXPECT_EQ(result.message, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Client, JudgedFault,
    ::testing::Combine(
        ::testing::Values(Engine::Device, Engine::Fleet),
        ::testing::Values(FaultRow{"Silent", flag("silent"), readAll(), Outcome::Timeout,
                                   "no reply to the read within 300 ms"},
                          FaultRow{"RefusedRead", failing(protocol::DIO_CMD_READ_BYTE), readAll(),
                                   Outcome::Refused, "device refused the read (status 0..."},
                          FaultRow{"RefusedMode", failing(protocol::DIO_CMD_WRITE_MODE),
                                   writeOf(2, Mode::Output, Level::High), Outcome::Refused,
                                   "device refused the mode (status 0..."},
                          FaultRow{"BadLength", flag("bad_length"), readOf(1), Outcome::Malformed,
                                   "malformed reply to the read: data length ..."},
                          FaultRow{"BadMode", flag("bad_mode"), readOf(1), Outcome::Malformed,
                                   "malformed reply to the read: mode byte of ch1 is ..."})),
    [](const ::testing::TestParamInfo<std::tuple<Engine, FaultRow>>& row) {
      return engineName(std::get<0>(row.param)) + std::get<1>(row.param).name;
    });

TEST_P(EachEngine, APortNobodyListensOnCannotBeConnectedTo) {
  const fixtures::RefusingPort refusing;

  const dio::Result result = runOn(GetParam(), {refusing.host(), refusing.port()}, readAll());
  EXPECT_EQ(result.outcome, Outcome::Connect);
  EXPECT_EQ(result.message, "could not connect: Connection refused");
}

TEST_P(EachEngine, TheCallersInterruptedCheckEndsALongWait) {
  fault(flag("silent"));
  std::atomic<int> checks{0};
  dio::Options options;
  options.replyTimeout = 60s;
  options.interruptEvery = 10ms;
  // As a Ctrl-C that comes during the wait: true from the fifth check on.
  options.interrupted = [&] { return ++checks >= 5; };

  const auto begun = std::chrono::steady_clock::now();
  const dio::Result result = runOn(GetParam(), target(), readAll(), options);
  EXPECT_EQ(result.outcome, Outcome::Timeout);
  EXPECT_EQ(result.message, "interrupted");
  EXPECT_GE(checks.load(), 5);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
}

TEST_F(Rack, CancelFromAnotherThreadEndsADeviceWait) {
  fault(flag("silent"));
  dio::Options options;
  options.replyTimeout = 60s;
  // cancel() ends a call under way only: it is called once the request has gone out.
  std::atomic<bool> sent{false};
  options.trace = [&](const dio::TraceEvent& event) {
    if (event.kind == dio::TraceEvent::Kind::Sent) sent = true;
  };
  dio::Device device(target(), options);
  std::thread canceller([&] {
    while (!sent) std::this_thread::sleep_for(5ms);
    device.cancel();
  });

  const dio::Result result = device.readAll();
  canceller.join();
  EXPECT_EQ(result.outcome, Outcome::Timeout);
  EXPECT_EQ(result.message, "interrupted");
}

}  // namespace
