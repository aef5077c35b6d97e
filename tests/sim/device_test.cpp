#include "sim/device.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>

#include "sim/replies.h"

namespace {

using sim::Bytes;
using sim::DeviceState;
using sim::Drive;
using sim::ReplyFaults;
using simtest::bytesOf;

struct Channel {
  std::uint8_t mode = 0;
  std::uint8_t level = 0;
  bool operator==(const Channel&) const = default;
};
using Channels = std::array<Channel, protocol::CHANNEL_COUNT>;

Channels channelsOf(const DeviceState& device) {
  Channels channels;
  for (int n = 0; n < protocol::CHANNEL_COUNT; ++n)
    channels[static_cast<std::size_t>(n)] = {device.mode(n), device.level(n)};
  return channels;
}

// A device with channel 2 an output at low and channel 5 an output at high; the rest as at start.
DeviceState preparedDevice() {
  DeviceState device;
  const ReplyFaults none;
  for (const Bytes& request :
       {Bytes{2, 0, 2, 2, 1, 0}, Bytes{2, 0, 2, 5, 1, 0}, Bytes{3, 0, 2, 5, 1, 0}}) {
    EXPECT_EQ(bytesOf(device.answer(request, none)), (Bytes{request[0], 1, 0}));
  }
  return device;
}

struct Row {
  const char* name;
  Bytes request;
  Bytes reply;
  int changedChannel = -1;  // the one channel the request changes, if any
  Channel after{};
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

class DeviceAnswers : public ::testing::TestWithParam<Row> {};

TEST_P(DeviceAnswers, RepliesAndChangesOnlyWhatTheRequestSays) {
  const Row& row = GetParam();
  DeviceState device = preparedDevice();
  Channels expected = channelsOf(device);
  if (row.changedChannel >= 0) expected[static_cast<std::size_t>(row.changedChannel)] = row.after;

  EXPECT_EQ(bytesOf(device.answer(row.request, {})), row.reply);
  EXPECT_EQ(channelsOf(device), expected);
}

const Bytes READ_BYTE_REPLY{4, 1, 17, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Commands, DeviceAnswers,
    ::testing::Values(Row{"WriteModeSetsMode", {2, 0, 2, 3, 1, 0x7E}, {2, 1, 0}, 3, {1, 0}},
                      Row{"WriteModeKeepsLevel", {2, 0, 2, 5, 0, 0}, {2, 1, 0}, 5, {0, 1}},
                      Row{"WriteStatusSetsLevel", {3, 0, 2, 7, 1, 0xFF}, {3, 1, 0}, 7, {0, 1}},
                      Row{"WriteStatusKeepsMode", {3, 0, 2, 5, 0, 0}, {3, 1, 0}, 5, {1, 0}},
                      Row{"ReadSingleHigh", {1, 0, 1, 5}, {1, 1, 3, 5, 1, 1}},
                      Row{"ReadSingleLow", {1, 0, 1, 2}, {1, 1, 3, 2, 1, 0}},
                      Row{"ReadSingleLastChannel", {1, 0, 1, 7}, {1, 1, 3, 7, 0, 0}},
                      Row{"ReadByte", {4, 0, 1, 0}, READ_BYTE_REPLY},
                      Row{"ReadByteAnyDataByte", {4, 0, 1, 9}, READ_BYTE_REPLY},
                      Row{"StatusByteOfRequestNotExamined", {1, 7, 1, 5}, {1, 1, 3, 5, 1, 1}}),
    [](const auto& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(
    BadRequests, DeviceAnswers,
    ::testing::Values(Row{"WriteModeChannel8", {2, 0, 2, 8, 1, 0}, {2, 0, 0}},
                      Row{"WriteModeChannel255", {2, 0, 2, 0xFF, 0, 0}, {2, 0, 0}},
                      Row{"WriteModeNothingChosen", {2, 0, 2, 3, 0xFF, 0}, {2, 0, 0}},
                      Row{"WriteModeTwo", {2, 0, 2, 3, 2, 0}, {2, 0, 0}},
                      Row{"WriteStatusNothingChosen", {3, 0, 2, 5, 0xFF, 0}, {3, 0, 0}},
                      Row{"WriteStatusChannel8", {3, 0, 2, 8, 1, 0}, {3, 0, 0}},
                      Row{"ReadSingleChannel8", {1, 0, 1, 8}, {1, 0, 0}},
                      Row{"UnknownCommand0", {0, 0, 1, 0}, {0, 0, 0}},
                      Row{"UnknownCommand9", {9, 0, 2, 1, 1}, {9, 0, 0}},
                      Row{"UnknownCommand255", {0xFF, 0, 0}, {0xFF, 0, 0}},
                      Row{"WriteModeDataLength1", {2, 0, 1, 3, 0}, {2, 0, 0}},
                      Row{"WriteStatusDataLength3", {3, 0, 3, 5, 0, 0, 0}, {3, 0, 0}},
                      Row{"ReadSingleDataLength2", {1, 0, 2, 3, 0}, {1, 0, 0}},
                      Row{"ReadByteDataLength0", {4, 0, 0}, {4, 0, 0}},
                      Row{"ShorterThanItsHeaderSays", {1, 0, 1}, {1, 0, 0}}),
    [](const auto& row) { return std::string(row.param.name); });

struct FaultRow {
  const char* name;
  ReplyFaults faults;
  Bytes request;
  std::optional<Bytes> reply;
  bool stateChanges = false;
};

void PrintTo(const FaultRow& row, std::ostream* out) {
  *out << row.name;
}

class DeviceFaults : public ::testing::TestWithParam<FaultRow> {};

TEST_P(DeviceFaults, ReplyAsTheFaultSays) {
  const FaultRow& row = GetParam();
  DeviceState device = preparedDevice();
  const Channels before = channelsOf(device);

  EXPECT_EQ(bytesOf(device.answer(row.request, row.faults)), row.reply);
  EXPECT_EQ(channelsOf(device) != before, row.stateChanges);
}

// A connection answers into one reply kept from request to request: what an earlier, longer
// reply left there must not show.
TEST_P(DeviceFaults, IntoAReplyKeptFromAnEarlierOneTheSame) {
  const FaultRow& row = GetParam();
  DeviceState device = preparedDevice();
  protocol::Reply kept;
  ASSERT_TRUE(device.answer(Bytes{4, 0, 1, 0}, ReplyFaults{.badDataLength = true}, kept));
  const Channels before = channelsOf(device);

  const bool replied = device.answer(row.request, row.faults, kept);
  EXPECT_EQ(replied ? std::optional(bytesOf(kept.wire())) : std::nullopt, row.reply);
  EXPECT_EQ(channelsOf(device) != before, row.stateChanges);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeviceFaults,
    ::testing::Values(
        FaultRow{"SilentWriteNeitherAnsweredNorCarriedOut",
                 ReplyFaults{.silent = true},
                 {2, 0, 2, 0, 1, 0},
                 {}},
        FaultRow{"SilentRead", ReplyFaults{.silent = true}, {1, 0, 1, 5}, {}},
        FaultRow{"FailedWriteRefusedStateKept",
                 ReplyFaults{.failCommand = 2},
                 {2, 0, 2, 0, 1, 0},
                 Bytes{2, 0, 0}},
        FaultRow{"FailOtherCommandNoEffect",
                 ReplyFaults{.failCommand = 2},
                 {3, 0, 2, 0, 1, 0},
                 Bytes{3, 1, 0},
                 true},
        FaultRow{"FailedReadSingleFullLength",
                 ReplyFaults{.failCommand = 1},
                 {1, 0, 1, 5},
                 Bytes{1, 0, 3, 5, 1, 1}},
        FaultRow{"FailedReadByteFullLength",
                 ReplyFaults{.failCommand = 4},
                 {4, 0, 1, 0},
                 Bytes{4, 0, 17, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0}},
        FaultRow{"BadLengthWrite",
                 ReplyFaults{.badDataLength = true},
                 {2, 0, 2, 0, 1, 0},
                 Bytes{2, 1, 1},
                 true},
        FaultRow{"BadLengthReadSingle",
                 ReplyFaults{.badDataLength = true},
                 {1, 0, 1, 5},
                 Bytes{1, 1, 4, 5, 1, 1}},
        FaultRow{"BadLengthReadByte",
                 ReplyFaults{.badDataLength = true},
                 {4, 0, 1, 0},
                 Bytes{4, 1, 18, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0}},
        FaultRow{"BadLengthRefusal", ReplyFaults{.badDataLength = true}, {9, 0, 0}, Bytes{9, 0, 1}},
        FaultRow{"BadModeReadSingle",
                 ReplyFaults{.badMode = true},
                 {1, 0, 1, 5},
                 Bytes{1, 1, 3, 5, 2, 1}},
        FaultRow{"BadModeReadByte",
                 ReplyFaults{.badMode = true},
                 {4, 0, 1, 0},
                 Bytes{4, 1, 17, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 1, 2, 0, 2, 0}},
        FaultRow{"BadModeWriteUnaffected",
                 ReplyFaults{.badMode = true},
                 {2, 0, 2, 0, 1, 0},
                 Bytes{2, 1, 0},
                 true},
        FaultRow{"BadLevelReadSingle",
                 ReplyFaults{.badLevel = true},
                 {1, 0, 1, 2},
                 Bytes{1, 1, 3, 2, 1, 2}},
        FaultRow{"BadLevelReadByte",
                 ReplyFaults{.badLevel = true},
                 {4, 0, 1, 0},
                 Bytes{4, 1, 17, 0, 0, 2, 0, 2, 1, 2, 0, 2, 0, 2, 1, 2, 0, 2, 0, 2}}),
    [](const auto& row) { return std::string(row.param.name); });

// An input held from outside (set, toggle, wire) reads its hold; a client's write of a level is
// acknowledged and kept, and shows once the channel is an output or let go.
TEST(DeviceDrive, HeldInputReadsItsHoldAndKeepsWhatIsWrittenForLater) {
  DeviceState device;
  const ReplyFaults none;
  device.drive(3, Drive::Set, 1);
  EXPECT_EQ(device.level(3), 1);
  EXPECT_EQ(device.takeLevelChanges(), 1u << 3);
  EXPECT_EQ(bytesOf(device.answer(Bytes{1, 0, 1, 3}, none)), (Bytes{1, 1, 3, 3, 0, 1}));

  EXPECT_EQ(bytesOf(device.answer(Bytes{3, 0, 2, 3, 0, 0}, none)),
            (Bytes{3, 1, 0}));  // written low
  EXPECT_EQ(device.level(3), 1);
  EXPECT_EQ(device.takeLevelChanges(), 0u);

  EXPECT_EQ(bytesOf(device.answer(Bytes{2, 0, 2, 3, 1, 0}, none)),
            (Bytes{2, 1, 0}));  // an output now
  EXPECT_EQ(device.level(3), 0);
  EXPECT_EQ(device.takeLevelChanges(), 1u << 3);
  EXPECT_EQ(bytesOf(device.answer(Bytes{2, 0, 2, 3, 0, 0}, none)),
            (Bytes{2, 1, 0}));  // an input again
  EXPECT_EQ(device.level(3), 1);

  device.release(3);
  EXPECT_EQ(device.drive(3), Drive::None);
  EXPECT_EQ(device.level(3), 0);
  EXPECT_EQ(device.takeLevelChanges(), 1u << 3);
}

TEST(DeviceDrive, AHoldOnAnOutputShowsOnlyOnceItIsAnInput) {
  DeviceState device;
  const ReplyFaults none;
  device.answer(Bytes{2, 0, 2, 6, 1, 0}, none);
  device.drive(6, Drive::Toggle, 1);
  EXPECT_EQ(device.level(6), 0);
  EXPECT_EQ(device.takeLevelChanges(), 0u);
  device.answer(Bytes{2, 0, 2, 6, 0, 0}, none);
  EXPECT_EQ(device.level(6), 1);
  EXPECT_EQ(device.takeLevelChanges(), 1u << 6);
}

}  // namespace
