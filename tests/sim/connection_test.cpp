#include "sim/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "protocol/reply.h"

namespace {

using sim::Bytes;

Bytes bytesFrom(std::uint8_t first, std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

Bytes contentOf(const sim::UnsentBytes& unsent) {
  return {unsent.bytes().begin(), unsent.bytes().end()};
}

// What a connection has still to send, step by step: appends of pieces and of whole replies,
// sends that take part of it, and what must be left, in order, after each.
TEST(UnsentBytes, KeepsWhatIsLeftInOrderThroughPartSendsAndGrowth) {
  sim::UnsentBytes unsent;
  Bytes expected;
  const auto append = [&](const Bytes& bytes) {
    unsent.append(bytes);
    std::copy(bytes.begin(), bytes.end(), std::back_inserter(expected));
  };
  const auto send = [&](std::size_t count) {
    unsent.consume(count);
    expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(count));
  };

  append(bytesFrom(0, 3));
  send(3);  // all gone: the next append starts the store afresh
  EXPECT_TRUE(unsent.empty());
  append(bytesFrom(10, 50));
  send(7);  // part sent: the rest moves to the front when room is made
  append(bytesFrom(100, 40));
  EXPECT_EQ(contentOf(unsent), expected);
  append(bytesFrom(150, 5000));  // beyond anything kept before
  send(4001);
  append(bytesFrom(7, 1));
  EXPECT_EQ(unsent.size(), expected.size());
  EXPECT_EQ(contentOf(unsent), expected);
  send(expected.size());
  EXPECT_TRUE(unsent.empty());
}

// A whole reply is copied with its fixed-size array: only its own bytes may count, whatever
// the array holds beyond them, and a reply appended after a part send follows what is left.
TEST(UnsentBytes, AWholeReplyAddsOnlyItsOwnBytes) {
  sim::UnsentBytes unsent;
  protocol::Reply write =
      protocol::headerReply(protocol::DIO_CMD_WRITE_STATUS, protocol::STATUS_OK);
  write.bytes.fill(0xEE);  // beyond its size: never to be sent
  write.bytes[0] = 3;
  write.bytes[1] = 1;
  write.bytes[2] = 0;
  protocol::ChannelStates states{};
  states[7] = {1, 1};
  const protocol::Reply read = protocol::readByteReply(protocol::STATUS_OK, states);

  Bytes expected;
  for (int round = 0; round < 40; ++round) {
    unsent.append(write);
    unsent.append(read);
    expected.insert(expected.end(), {3, 1, 0});
    std::copy(read.wire().begin(), read.wire().end(), std::back_inserter(expected));
    if (round % 3 == 2) {
      unsent.consume(5);
      expected.erase(expected.begin(), expected.begin() + 5);
    }
  }
  EXPECT_EQ(contentOf(unsent), expected);
}

// Replies owed come out in the order they went in, also once the ring has wrapped.
TEST(OwedReplies, FirstInFirstOutAcrossTheEndOfTheRing) {
  sim::OwedReplies<4> owed;
  std::vector<std::uint8_t> out;
  std::uint8_t next = 0;
  const auto push = [&] { owed.push(protocol::headerReply(next++, protocol::STATUS_OK)); };
  const auto pop = [&] {
    out.push_back(owed.front().bytes[protocol::OFFSET_COMMAND]);
    owed.pop();
  };
  for (int i = 0; i < 4; ++i) push();
  EXPECT_EQ(owed.size(), 4u);
  pop();
  pop();
  push();
  push();  // these two sit at the start of the ring, after the two still owed
  EXPECT_EQ(owed.size(), 4u);
  while (!owed.empty()) pop();
  push();
  pop();
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6}));
}

}  // namespace
