// The library against the real simulator: what is written reads back, on one device and on a
// fleet, and a fleet that runs short of descriptors waits for them instead of failing.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "corvane/dio.h"
#include "fixtures/sim_runner.h"

namespace {

namespace dio = corvane::dio;
using dio::Level;
using dio::Mode;
using dio::Outcome;

dio::Target targetOf(const fixtures::SimRunner& sim, int device = 0) {
  return {sim.host(), static_cast<std::uint16_t>(sim.port() + device)};
}

TEST(Simulator, WhatADeviceWritesReadsBack) {
  fixtures::SimRunner sim({"--quiet"});
  dio::Device device(targetOf(sim));

  const dio::Result written = device.write(5, Mode::Output, Level::High);
  ASSERT_EQ(written.outcome, Outcome::Ok) << written.message;
  EXPECT_EQ(written.message, "ch5 output high written");
  const dio::Result read = device.read(5);
  ASSERT_EQ(read.outcome, Outcome::Ok) << read.message;
  EXPECT_EQ(read.message, "ch5 output high");

  dio::AllChannels settings{};
  settings[0] = {Mode::Output, Level::High};
  settings[7] = {Mode::Output, Level::Low};
  const dio::Result all = device.writeAll(settings);
  ASSERT_EQ(all.outcome, Outcome::Ok) << all.message;
  EXPECT_EQ(all.message, "8 of 8 channels written");
  ASSERT_EQ(all.channels.size(), 8u);
  const dio::Result state = device.readAll();
  ASSERT_EQ(state.outcome, Outcome::Ok) << state.message;
  EXPECT_EQ(state.message, "10000001/10000000");
}

// A request of its own for each target: each device gets its own write, and reads back what
// it was given; a count of requests other than the targets' is refused with nothing sent.
TEST(Simulator, AFleetRunsARequestOfItsOwnOnEachTarget) {
  fixtures::SimRunner rack({"--quiet", "--devices", "3"});
  std::vector<dio::Target> targets;
  for (int device = 0; device < 3; ++device) targets.push_back(targetOf(rack, device));
  dio::Fleet fleet(targets, {{}, 3});
  std::vector<dio::Request> requests(3);
  requests[0].command = dio::Command::Write;
  requests[0].channel = 2;
  requests[0].setting = {Mode::Output, Level::High};
  requests[1].command = dio::Command::WriteAll;
  requests[1].settings = *dio::parseSettings("11000000/01000000");
  requests[2].command = dio::Command::ReadAll;

  const std::vector<dio::Result> results = fleet.runEach(requests);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].message, "ch2 output high written");
  EXPECT_EQ(results[1].message, "8 of 8 channels written");
  EXPECT_EQ(results[2].message, "00000000/00000000");
  const std::vector<dio::Result> after = fleet.run(dio::Request{});
  const std::vector<std::string> expected{"00100000/00100000", "11000000/01000000",
                                          "00000000/00000000"};
  for (std::size_t device = 0; device < expected.size(); ++device)
    EXPECT_EQ(after[device].message, expected[device]) << device;

  int handedOn = 0;
  const std::vector<dio::Result> refused =
      fleet.runEach(std::vector<dio::Request>(2), [&](const dio::Result&) { ++handedOn; });
  ASSERT_EQ(refused.size(), 3u);
  for (const dio::Result& result : refused) {
    EXPECT_EQ(result.outcome, Outcome::Usage);
    EXPECT_EQ(result.message, "2 requests for 3 targets");
  }
  EXPECT_EQ(handedOn, 3);
  // Nothing was written by the refused run: device 1 keeps what it had.
  EXPECT_EQ(fleet.run(dio::Request{})[1].message, "11000000/01000000");
}

TEST(Simulator, AFleetReadsEveryDevice) {
  fixtures::SimRunner fleet({"--quiet", "--devices", "4"});
  std::vector<dio::Target> targets;
  for (int device = 0; device < 4; ++device) targets.push_back(targetOf(fleet, device));
  dio::Fleet many(targets, {{}, 4});

  const std::vector<dio::Result> results = many.run({});
  ASSERT_EQ(results.size(), 4u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].target, targets[i]);
    EXPECT_EQ(results[i].outcome, Outcome::Ok) << results[i].message;
    EXPECT_EQ(results[i].values.size(), 8u);
  }
}

// The number the next descriptor would get: a descriptor limit of this leaves none to be had.
int lowestFreeDescriptor() {
  const int probe = ::dup(0);
  ::close(probe);
  return probe;
}

// Lowers this process's descriptor limit for the test's length.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Forty targets at once with room for a few sockets: each waits for a descriptor to come free,
// and every one is read. Today's client reported most of them as "could not connect".
TEST(Simulator, AFleetShortOfDescriptorsWaitsForThemInsteadOfFailing) {
  fixtures::SimRunner sim({"--quiet"});
  const std::vector<dio::Target> targets(40, targetOf(sim));
  std::mutex guard;
  int waits = 0;
  dio::FleetOptions options;
  options.parallel = 40;
  options.device.trace = [&](const dio::TraceEvent& event) {
    const std::lock_guard lock(guard);
    if (event.text == "waiting for a descriptor to come free") ++waits;
  };
  dio::Fleet fleet(targets, options);
  std::vector<dio::Result> results;
  {
    // The loop's own descriptors (epoll, its wake-up and timer) and three sockets.
    const DescriptorLimit limit(static_cast<rlim_t>(lowestFreeDescriptor() + 6));
    results = fleet.run({});
  }
  ASSERT_EQ(results.size(), targets.size());
  for (const dio::Result& result : results)
    EXPECT_EQ(result.outcome, Outcome::Ok) << result.message;
  EXPECT_GT(waits, 0) << "the limit never bit";
}

// With no descriptor to be had at all, waiting cannot help: each target fails as a connect
// failure that says why, and nothing hangs.
TEST(Simulator, WithNoDescriptorAtAllEachTargetSaysWhy) {
  fixtures::SimRunner sim({"--quiet"});
  dio::Device device(targetOf(sim));
  dio::Fleet fleet(std::vector<dio::Target>(3, targetOf(sim)));
  dio::Result single;
  std::vector<dio::Result> results;
  {
    const DescriptorLimit limit(static_cast<rlim_t>(lowestFreeDescriptor()));
    single = device.readAll();
    results = fleet.run({});
  }
  EXPECT_EQ(single.outcome, Outcome::Connect);
  EXPECT_EQ(single.message, "could not connect: Too many open files");
  ASSERT_EQ(results.size(), 3u);
  for (const dio::Result& result : results) {
    EXPECT_EQ(result.outcome, Outcome::Connect);
    EXPECT_EQ(result.message, "could not connect: Too many open files");
  }
}

}  // namespace
