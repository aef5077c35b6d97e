// The codec against itself: what the request builders put on the wire, the parser takes back;
// what the reply encoder builds, the checks accept with the same values; and every malformed
// request is told from a good one. Frames are written out in hex, byte for byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/hex.h"
#include "protocol/outcome.h"
#include "protocol/reply.h"
#include "protocol/reply_check.h"
#include "protocol/request.h"

namespace {

using protocol::ChannelState;
using protocol::ChannelStates;
using protocol::ParsedRequest;
using protocol::ReplyKind;
using protocol::ReplyOutcome;
using Bytes = std::vector<std::uint8_t>;
using Kind = ParsedRequest::Kind;

Bytes fromHex(const std::string& text) {
  Bytes bytes;
  std::istringstream in(text);
  unsigned value = 0;
  while (in >> std::hex >> value) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

Bytes bytesOf(std::span<const std::uint8_t> wire) {
  return {wire.begin(), wire.end()};
}

// ---- Requests: built, then parsed back ------------------------------------------------------

struct BuiltRequest {
  const char* name;
  protocol::Request request;
  std::string wire;  // hex
  ParsedRequest parsed;
};

void PrintTo(const BuiltRequest& row, std::ostream* os) {
  *os << row.name;
}

class RequestRoundTrip : public testing::TestWithParam<BuiltRequest> {};

TEST_P(RequestRoundTrip, BuilderWritesTheLayoutAndTheParserTakesItBack) {
  const BuiltRequest& row = GetParam();
  EXPECT_EQ(protocol::hexBytes(row.request.wire()), row.wire);
  EXPECT_EQ(protocol::parseRequest(row.request.wire()), row.parsed);

  // The window's buffer gets the same bytes from the same builder.
  protocol::DioFrame frame{};
  std::size_t size = 0;
  switch (row.parsed.kind) {
    case Kind::WriteMode:
      size = frame.setWriteMode(row.parsed.channel, row.parsed.value);
      break;
    case Kind::WriteStatus:
      size = frame.setWriteStatus(row.parsed.channel, row.parsed.value);
      break;
    case Kind::ReadSingle:
      size = frame.setReadSingle(row.parsed.channel);
      break;
    default:
      size = frame.setReadByte();
      break;
  }
  EXPECT_EQ(protocol::hexBytes(std::span(frame.bytes).first(size)), row.wire);
}

INSTANTIATE_TEST_SUITE_P(Builders, RequestRoundTrip,
                         testing::Values(BuiltRequest{"WriteModeCh3Output",
                                                      protocol::writeModeRequest(3, 1),
                                                      "02 00 02 03 01 00",
                                                      {Kind::WriteMode, 2, 3, 1}},
                                         BuiltRequest{"WriteModeCh0Input",
                                                      protocol::writeModeRequest(0, 0),
                                                      "02 00 02 00 00 00",
                                                      {Kind::WriteMode, 2, 0, 0}},
                                         BuiltRequest{"WriteStatusCh7High",
                                                      protocol::writeStatusRequest(7, 1),
                                                      "03 00 02 07 01 00",
                                                      {Kind::WriteStatus, 3, 7, 1}},
                                         BuiltRequest{"ReadSingleCh5",
                                                      protocol::readSingleRequest(5),
                                                      "01 00 01 05",
                                                      {Kind::ReadSingle, 1, 5, 0}},
                                         BuiltRequest{"ReadByte",
                                                      protocol::readByteRequest(),
                                                      "04 00 01 00",
                                                      {Kind::ReadByte, 4, 0, 0}}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Requests: every form that is not one -----------------------------------------------------

struct ParsedRow {
  const char* name;
  std::string wire;  // hex, one whole framed request
  ParsedRequest parsed;
};

void PrintTo(const ParsedRow& row, std::ostream* os) {
  *os << row.name;
}

class RequestParse : public testing::TestWithParam<ParsedRow> {};

TEST_P(RequestParse, MalformedFormsAreToldFromGoodOnes) {
  const ParsedRow& row = GetParam();
  EXPECT_EQ(protocol::parseRequest(fromHex(row.wire)), row.parsed);
}

const ParsedRequest MALFORMED_WRITE_MODE{Kind::Malformed, 2, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Forms, RequestParse,
    testing::Values(
        // What a device takes although no client of ours sends it so.
        ParsedRow{"StatusByteNotExamined", "01 07 01 05", {Kind::ReadSingle, 1, 5, 0}},
        ParsedRow{"ReadByteAnyDataByte", "04 00 01 09", {Kind::ReadByte, 4, 0, 0}},
        ParsedRow{"TrailingByteAnyValue", "03 00 02 04 00 ff", {Kind::WriteStatus, 3, 4, 0}},
        // Malformed; the command code is kept for the refusal.
        ParsedRow{"Empty", "", {Kind::Malformed, 0, 0, 0}},
        ParsedRow{"ShorterThanAHeader", "02 00", MALFORMED_WRITE_MODE},
        ParsedRow{"ShorterThanItsHeaderSays", "01 00 01", {Kind::Malformed, 1, 0, 0}},
        ParsedRow{"LongerThanItsHeaderSays", "01 00 01 02 03", {Kind::Malformed, 1, 0, 0}},
        ParsedRow{"WriteWithoutTrailingByte", "02 00 02 03 01", MALFORMED_WRITE_MODE},
        ParsedRow{"UnknownCommand0", "00 00 01 00", {Kind::Malformed, 0, 0, 0}},
        ParsedRow{"UnknownCommand9", "09 00 02 01 01", {Kind::Malformed, 9, 0, 0}},
        ParsedRow{"UnknownCommand255", "ff 00 00", {Kind::Malformed, 0xFF, 0, 0}},
        ParsedRow{"WriteModeDataLength1", "02 00 01 03 00", MALFORMED_WRITE_MODE},
        ParsedRow{"WriteStatusDataLength3", "03 00 03 05 00 00 00", {Kind::Malformed, 3, 0, 0}},
        ParsedRow{"ReadSingleDataLength2", "01 00 02 03 00", {Kind::Malformed, 1, 0, 0}},
        ParsedRow{"ReadByteDataLength0", "04 00 00", {Kind::Malformed, 4, 0, 0}},
        ParsedRow{"WriteModeChannel8", "02 00 02 08 01 00", MALFORMED_WRITE_MODE},
        ParsedRow{"WriteModeChannel255", "02 00 02 ff 00 00", MALFORMED_WRITE_MODE},
        ParsedRow{"WriteModeNothingChosen", "02 00 02 03 ff 00", MALFORMED_WRITE_MODE},
        ParsedRow{"WriteModeTwo", "02 00 02 03 02 00", MALFORMED_WRITE_MODE},
        ParsedRow{"WriteStatusNothingChosen", "03 00 02 05 ff 00", {Kind::Malformed, 3, 0, 0}},
        ParsedRow{"ReadSingleChannel8", "01 00 01 08", {Kind::Malformed, 1, 0, 0}}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Framing ----------------------------------------------------------------------------------

// A stream of requests, good and bad, cut at every place into two reads: the framer gives back
// each request whole and in order, never a byte of the next one.
TEST(RequestFramer, FramesEveryRequestByItsHeaderWhereverTheStreamIsCut) {
  std::string longest = "07 00 10";  // the most data a header may declare: 16 bytes
  for (int i = 0; i < protocol::MAX_FRAMED_DATA_LENGTH; ++i) longest += " ee";
  const std::vector<std::string> requests = {
      "02 00 02 03 01 a5", "09 00 02 ff ff", "03 00 02 03 01 5a", "02 00 00 11",
      "01 00 01 03",       longest,          "04 00 01 00",       "01 00 02 03 01"};
  std::vector<Bytes> expected;
  Bytes stream;
  for (const std::string& text : requests) {
    expected.push_back(fromHex(text));
    stream.insert(stream.end(), expected.back().begin(), expected.back().end());
  }

  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    protocol::RequestFramer framer;
    std::vector<Bytes> framed;
    for (const auto piece : {std::span(stream).first(cut), std::span(stream).subspan(cut)}) {
      std::span<const std::uint8_t> rest = piece;
      while (!rest.empty()) {
        rest = rest.subspan(framer.take(rest));
        if (framer.complete()) {
          framed.push_back(bytesOf(framer.gathered()));
          framer.next();
        }
      }
    }
    EXPECT_EQ(framed, expected) << "cut at " << cut;
    EXPECT_EQ(framer.missing(), protocol::HEADER_SIZE);
  }
}

TEST(RequestFramer, HeaderDeclaringMoreDataThanAnyRequestIsJunk) {
  protocol::RequestFramer framer;
  const Bytes junk{1, 0, protocol::MAX_FRAMED_DATA_LENGTH + 1, 0, 0};
  EXPECT_EQ(framer.take(junk), protocol::HEADER_SIZE);  // nothing past the header is taken
  EXPECT_TRUE(framer.junk());
  EXPECT_FALSE(framer.complete());
  EXPECT_EQ(framer.missing(), 0u);
  EXPECT_EQ(framer.take(junk), 0u);
}

// A request that lies whole at the front of a read is framed where it lies, as the framer
// would frame it; a partial or junk header is left to the framer.
struct WholeRow {
  const char* name;
  std::string wire;
  std::size_t whole;
};

class WholeAtFront : public testing::TestWithParam<WholeRow> {};

TEST_P(WholeAtFront, FramesAsTheFramerDoes) {
  const Bytes bytes = fromHex(GetParam().wire);
  EXPECT_EQ(protocol::RequestFramer::wholeAtFront(bytes), GetParam().whole);
  if (GetParam().whole == 0) return;
  protocol::RequestFramer framer;
  EXPECT_EQ(framer.take(bytes), GetParam().whole);
  EXPECT_TRUE(framer.complete());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeAtFront,
    testing::Values(
        WholeRow{"ReadByte", "04 00 01 00", 4},
        WholeRow{"ReadByteAndTheNextHeader", "04 00 01 00 01 00", 4},
        WholeRow{"WriteWithItsTrailingByte", "02 00 02 03 01 a5 04", 6},
        WholeRow{"WriteWithoutItsTrailingByte", "02 00 02 03 01", 0},
        WholeRow{"UnknownCommandFramedByItsLength", "09 00 02 ff ff 04", 5},
        WholeRow{"LongestFramed", "07 00 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f", 19},
        WholeRow{"JunkHeader", "07 00 11 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11", 0},
        WholeRow{"HalfAHeader", "04 00", 0}, WholeRow{"Nothing", "", 0}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Replies: encoded, then judged -------------------------------------------------------------

ChannelStates statesFrom(int modes, int levels) {
  ChannelStates states;
  for (int channel = 0; channel < protocol::CHANNEL_COUNT; ++channel)
    states[static_cast<std::size_t>(channel)] = {
        static_cast<std::uint8_t>((modes >> channel) & 1),
        static_cast<std::uint8_t>((levels >> channel) & 1)};
  return states;
}

struct EncodedReply {
  const char* name;
  protocol::Reply reply;
  ReplyKind kind;
  std::string wire;  // hex
  ReplyOutcome outcome;
  int modes = 0;  // read single: the mode; read byte: the modes word
  int levels = 0;
};

void PrintTo(const EncodedReply& row, std::ostream* os) {
  *os << row.name;
}

class ReplyRoundTrip : public testing::TestWithParam<EncodedReply> {};

TEST_P(ReplyRoundTrip, EncoderWritesTheLayoutAndTheChecksReadTheValuesBack) {
  const EncodedReply& row = GetParam();
  EXPECT_EQ(protocol::hexBytes(row.reply.wire()), row.wire);
  const protocol::ReplyCheck check = protocol::checkReply(row.kind, row.reply.wire());
  EXPECT_EQ(check.outcome, row.outcome);
  if (row.kind == ReplyKind::ReadSingle) {
    EXPECT_EQ(check.mode, row.modes);
    EXPECT_EQ(check.level, row.levels);
  } else if (row.kind == ReplyKind::ReadByte) {
    EXPECT_EQ(check.modes, row.modes);
    EXPECT_EQ(check.levels, row.levels);
    if (row.outcome == ReplyOutcome::Ok) {
      EXPECT_EQ(check.states(), statesFrom(row.modes, row.levels));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, ReplyRoundTrip,
    testing::Values(
        EncodedReply{"WriteModeAck", protocol::headerReply(2, protocol::STATUS_OK),
                     ReplyKind::Write, "02 01 00", ReplyOutcome::Ok},
        EncodedReply{"WriteStatusRefused", protocol::headerReply(3, protocol::STATUS_FAIL),
                     ReplyKind::Write, "03 00 00", ReplyOutcome::StatusFail},
        EncodedReply{"ReadSingleOutputLow",
                     protocol::readSingleReply(protocol::STATUS_OK, 2, {1, 0}),
                     ReplyKind::ReadSingle, "01 01 03 02 01 00", ReplyOutcome::Ok, 1, 0},
        EncodedReply{"ReadSingleInputHigh",
                     protocol::readSingleReply(protocol::STATUS_OK, 7, {0, 1}),
                     ReplyKind::ReadSingle, "01 01 03 07 00 01", ReplyOutcome::Ok, 0, 1},
        EncodedReply{"ReadSingleRefused",
                     protocol::readSingleReply(protocol::STATUS_FAIL, 5, {1, 1}),
                     ReplyKind::ReadSingle, "01 00 03 05 01 01", ReplyOutcome::StatusFail},
        EncodedReply{"ReadSingleBadMode", protocol::readSingleReply(protocol::STATUS_OK, 5, {2, 1}),
                     ReplyKind::ReadSingle, "01 01 03 05 02 01", ReplyOutcome::ModeError},
        EncodedReply{"ReadSingleBadLevel",
                     protocol::readSingleReply(protocol::STATUS_OK, 5, {1, 5}),
                     ReplyKind::ReadSingle, "01 01 03 05 01 05", ReplyOutcome::LevelError},
        EncodedReply{
            "ReadByteAllInputsLow", protocol::readByteReply(protocol::STATUS_OK, statesFrom(0, 0)),
            ReplyKind::ReadByte, "04 01 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
            ReplyOutcome::Ok, 0, 0},
        EncodedReply{"ReadByteOnlyChannel7OutputHigh",
                     protocol::readByteReply(protocol::STATUS_OK, statesFrom(0x80, 0x80)),
                     ReplyKind::ReadByte,
                     "04 01 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 01",
                     ReplyOutcome::Ok, 0x80, 0x80},
        EncodedReply{
            "ReadByteMixed", protocol::readByteReply(protocol::STATUS_OK, statesFrom(0x55, 0x0F)),
            ReplyKind::ReadByte, "04 01 11 00 01 01 00 01 01 01 00 01 01 00 00 00 01 00 00 00",
            ReplyOutcome::Ok, 0x55, 0x0F},
        EncodedReply{
            "ReadByteRefused", protocol::readByteReply(protocol::STATUS_FAIL, statesFrom(0xFF, 0)),
            ReplyKind::ReadByte, "04 00 11 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00",
            ReplyOutcome::StatusFail}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Hex, ShowsBytesAsSpacedLowercasePairs) {
  EXPECT_EQ(protocol::hexBytes(Bytes{0x02, 0x00, 0xAB, 0xFF}), "02 00 ab ff");
  EXPECT_EQ(protocol::hexBytes(Bytes{}), "");
}

// ---- Outcome classes --------------------------------------------------------------------------

TEST(OutcomeClasses, EachJudgementFallsInItsClassAndEachClassHasItsName) {
  using protocol::OutcomeClass;
  const std::vector<std::pair<ReplyOutcome, OutcomeClass>> judged = {
      {ReplyOutcome::Ok, OutcomeClass::Ok},
      {ReplyOutcome::Timeout, OutcomeClass::Timeout},
      {ReplyOutcome::StatusFail, OutcomeClass::Refused},
      {ReplyOutcome::LengthError, OutcomeClass::Malformed},
      {ReplyOutcome::ModeError, OutcomeClass::Malformed},
      {ReplyOutcome::LevelError, OutcomeClass::Malformed}};
  for (const auto& [outcome, expected] : judged)
    EXPECT_EQ(protocol::outcomeClassOf(outcome), expected);

  std::vector<std::pair<int, std::string>> names;
  for (const auto& info : protocol::OUTCOME_CLASSES)
    names.emplace_back(static_cast<int>(info.outcome),
                       std::string(protocol::outcomeName(info.outcome)));
  EXPECT_EQ(names, (std::vector<std::pair<int, std::string>>{{0, "ok"},
                                                             {2, "usage"},
                                                             {3, "connect"},
                                                             {4, "refused"},
                                                             {5, "malformed"},
                                                             {6, "timeout"}}));
  EXPECT_EQ(protocol::worse(OutcomeClass::Refused, OutcomeClass::Connect), OutcomeClass::Refused);
}

}  // namespace
