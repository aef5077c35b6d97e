// The simulator program against clients that do it no good: more of them than it has
// descriptors for, more than it may hold, quiet ones, and ones that stop sending while replies
// are still owed to them.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fixtures/sim_runner.h"
#include "sim/sim_client.h"

namespace {

using namespace simtest;
using fixtures::SimRunner;

const Bytes READ_BYTE_REPLY{4, 1, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// How many lines of `output` hold `text`.
std::size_t linesWith(const std::string& output, const std::string& text) {
  std::istringstream lines(output);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

// The lines of one throttled notice: those printed as they came, and the counts of those held
// back, from the summaries ("... and 12 <summary> in the last second").
struct NoticeLines {
  std::size_t printed = 0;
  std::size_t summaries = 0;
  std::size_t held = 0;
};

NoticeLines noticeLines(const std::string& output, const std::string& text,
                        const std::string& summary) {
  NoticeLines lines;
  std::istringstream in(output);
  const std::string held = "... and ";
  for (std::string line; std::getline(in, line);) {
    if (const std::size_t at = line.find(held);
        at != std::string::npos && line.find(summary) != std::string::npos) {
      ++lines.summaries;
      lines.held += std::stoul(line.substr(at + held.size()));
    } else if (line.find(text) != std::string::npos) {
      ++lines.printed;
    }
  }
  return lines;
}

// A throttled notice opens a window of a second with each line it prints: whatever the storm,
// it prints no more lines than the seconds since `start`, and one.
std::size_t windowsSince(Clock::time_point start) {
  return static_cast<std::size_t>(
             std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()) +
         1;
}

// A client that only connects, without waiting for the connection to be taken: one of a crowd
// that the simulator cannot all take.
class Caller {
 public:
  explicit Caller(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      close(fd_);
      throw std::runtime_error("connect failed: " + std::to_string(errno));
    }
  }
  ~Caller() { close(fd_); }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Whether the connection is made (the simulator's system has taken it, accepted or not) by
  // the timeout. One that is not waits in the listening queue, which is full.
  bool connected(std::chrono::milliseconds timeout) {
    pollfd entry{fd_, POLLOUT, 0};
    if (poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }

 private:
  int fd_ = -1;
};

// Half-closed clients: a request, then the end of the client's sending side. Every reply owed
// still comes, whole, and then the end of the connection.
enum class Timing { Plain, Delay, Split };

struct Command {
  const char* name;
  Bytes request;
  Bytes reply;  // from a simulator just started
};

const std::vector<Command> COMMANDS = {
    {"WriteMode", writeMode(3, 1), {2, 1, 0}},
    {"WriteStatus", writeStatus(3, 1), {3, 1, 0}},
    {"ReadSingle", readSingle(3), {1, 1, 3, 3, 0, 0}},
    {"ReadByte", READ_BYTE, READ_BYTE_REPLY},
};

std::vector<std::string> timingOptions(Timing timing) {
  switch (timing) {
    case Timing::Delay:
      return {"--delay-ms", "200"};
    case Timing::Split:
      return {"--split-ms", "150"};
    case Timing::Plain:
      break;
  }
  return {};
}

void PrintTo(Timing timing, std::ostream* out);

std::string timingName(Timing timing) {
  switch (timing) {
    case Timing::Delay:
      return "Delay";
    case Timing::Split:
      return "Split";
    case Timing::Plain:
      break;
  }
  return "Plain";
}

void PrintTo(Timing timing, std::ostream* out) {
  *out << timingName(timing);
}

class HalfClosedClient : public ::testing::TestWithParam<std::tuple<Timing, std::size_t>> {};

TEST_P(HalfClosedClient, GetsEveryReplyOwedThenTheEnd) {
  const auto [timing, commandIndex] = GetParam();
  const Command& command = COMMANDS[commandIndex];
  SimRunner sim(timingOptions(timing));
  Client client(sim.port());
  client.send(command.request);
  client.finishSending();
  EXPECT_EQ(client.receive(command.reply.size()), command.reply);
  EXPECT_TRUE(client.closedByPeer());
}

INSTANTIATE_TEST_SUITE_P(TimingsAndCommands, HalfClosedClient,
                         ::testing::Combine(::testing::Values(Timing::Plain, Timing::Delay,
                                                              Timing::Split),
                                            ::testing::Range<std::size_t>(0, 4)),
                         [](const auto& row) {
                           return timingName(std::get<0>(row.param)) +
                                  COMMANDS[std::get<1>(row.param)].name;
                         });

TEST(HalfClosedClient, GetsTheRepliesToEveryRequestSentBeforeItsEnd) {
  SimRunner sim({"--delay-ms", "50", "--split-ms", "50"});
  Client client(sim.port());
  Bytes requests = writeMode(6, 1);
  for (const Bytes& request : {writeStatus(6, 1), readSingle(6), READ_BYTE})
    requests.insert(requests.end(), request.begin(), request.end());
  client.send(requests);
  client.finishSending();
  EXPECT_EQ(client.receive(3 + 3 + 6 + 20),
            (Bytes{2, 1, 0,  3, 1, 0, 1, 1, 3, 6, 1, 1,  // the writes, then the read of one channel
                   4, 1, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0}));
  EXPECT_TRUE(client.closedByPeer());
}

// More clients than the simulator has descriptors for: it stops accepting for a while rather
// than trying again at once, keeps serving those it has, and takes new ones once they leave.
class OutOfDescriptors : public ::testing::TestWithParam<unsigned long> {};

TEST_P(OutOfDescriptors, NoSpinTheConnectedServedAndNewClientsTakenOnceTheyLeave) {
  // Spinning on a failed accept costs a whole processor; the bound leaves room for a slow,
  // sanitized, loaded machine and none for a spin.
  constexpr auto CPU_BOUND = 500ms;
  constexpr auto MEASURED = 2s;
  const auto start = Clock::now();
  SimRunner sim({"--quiet"}, {.openFiles = GetParam()});
  auto first = std::make_unique<Client>(sim.port());
  // More callers than descriptors, but not so many more that those it cannot take overflow
  // the listening queue (50): each call is made once the one before has been taken, so that
  // none is dropped to come back only a second or more later.
  constexpr unsigned long MORE_CALLERS = 24;
  std::vector<std::unique_ptr<Caller>> crowd;
  while (crowd.size() < GetParam() + MORE_CALLERS) {
    crowd.push_back(std::make_unique<Caller>(sim.port()));
    ASSERT_TRUE(crowd.back()->connected(REPLY_TIMEOUT)) << "caller " << crowd.size();
  }
  EXPECT_TRUE(sim.waitForOutput("cannot accept a client: Too many open files")) << sim.output();

  const auto cpuBefore = sim.cpuTime();
  std::this_thread::sleep_for(MEASURED);  // a window to measure over, not a wait for an event
  EXPECT_LT(sim.cpuTime() - cpuBefore, CPU_BOUND);
  EXPECT_EQ(first->exchange(READ_BYTE, 20), READ_BYTE_REPLY);

  first.reset();
  crowd.clear();
  Client next(sim.port());
  EXPECT_EQ(next.exchange(READ_BYTE, 20), READ_BYTE_REPLY);
  // Where it listens, then one line and at most one a second with a count of the rest.
  const std::string output = sim.output();
  const NoticeLines pauses = noticeLines(output, "cannot accept a client: Too many open files",
                                         "more pauses for want of descriptors");
  EXPECT_LE(pauses.printed + pauses.summaries, windowsSince(start)) << output;
  EXPECT_EQ(linesWith(output, ""), 1 + pauses.printed + pauses.summaries) << output;
}

// A small crowd and a large one. A QTcpServer that accepts by itself fails either way at
// either limit, from run to run: it spins, or it stops accepting for good.
INSTANTIATE_TEST_SUITE_P(Limits, OutOfDescriptors, ::testing::Values(64ul, 256ul),
                         [](const auto& row) { return "Limit" + std::to_string(row.param); });

// Clients that send a request and leave without reading its reply, then come back, while the
// simulator is out of descriptors, and a control client waiting among them: each client's
// departure lets the next in, from inside the departing connection's own handlers, and leaves
// the simulator no descriptor to spare (in the sanitizer build, none for its checks either).
TEST(OutOfDescriptors, ClientsComingAndGoingAtTheLimitAndAWaitingControlClientAreServed) {
  constexpr int CROWD = 120;
  constexpr int ROUNDS = 5;
  SimRunner sim({"--control", "127.0.0.1:0", "--quiet"}, {.openFiles = 64});
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < CROWD; ++i) crowd.push_back(std::make_unique<Client>(sim.port()));
  ASSERT_TRUE(sim.waitForOutput("cannot accept a client: Too many open files")) << sim.output();
  ControlClient control(sim.controlPort());
  control.sendLine(R"({"request":"get","device":0,"id":"waiting"})");
  for (int round = 0; round < ROUNDS; ++round) {
    for (auto& client : crowd) {
      client->send(READ_BYTE);
      client = std::make_unique<Client>(sim.port());
    }
  }
  crowd.clear();

  const auto reply = control.nextLine(10s);
  ASSERT_TRUE(reply) << sim.output();
  const nlohmann::json got = nlohmann::json::parse(*reply, nullptr, false);
  EXPECT_EQ(got.value("ok", false), true) << *reply;
  EXPECT_EQ(got.value("id", ""), "waiting") << *reply;
  Client next(sim.port());
  EXPECT_EQ(next.exchange(READ_BYTE, 20), READ_BYTE_REPLY);
  EXPECT_EQ(sim.stop(), 0) << sim.output();
}

TEST(MaxClients, OneMoreIsClosedAtOnceAndServedOnceAPlaceIsFree) {
  SimRunner sim({"--max-clients", "2"});
  auto first = std::make_unique<Client>(sim.port());
  Client second(sim.port());
  EXPECT_EQ(first->exchange(READ_BYTE, 20), READ_BYTE_REPLY);
  EXPECT_EQ(second.exchange(READ_BYTE, 20), READ_BYTE_REPLY);
  {
    Client third(sim.port());
    EXPECT_TRUE(third.closedByPeer());
  }
  EXPECT_TRUE(sim.waitForOutput("client 3 refused: 2 clients already (--max-clients 2)\n"));

  first.reset();
  ASSERT_TRUE(sim.waitForOutput("client 1 disconnected\n"));
  Client fourth(sim.port());
  EXPECT_EQ(fourth.exchange(READ_BYTE, 20), READ_BYTE_REPLY);
  EXPECT_EQ(second.exchange(READ_BYTE, 20), READ_BYTE_REPLY);
}

TEST(MaxClients, AStormOfRefusalsIsSummedUpNotPrintedLineByLine) {
  constexpr std::size_t STORM = 40;
  const auto start = Clock::now();
  SimRunner sim({"--max-clients", "1", "--quiet"});
  Client kept(sim.port());
  EXPECT_EQ(kept.exchange(READ_BYTE, 20), READ_BYTE_REPLY);
  for (std::size_t i = 0; i < STORM; ++i) {
    Client refused(sim.port());
    EXPECT_TRUE(refused.closedByPeer());
  }
  // Each refusal is said or counted, once the summary of the last window has come.
  const auto refusals = [&] {
    return noticeLines(sim.output(), "refused: 1 clients already (--max-clients 1)",
                       "more clients refused (--max-clients) in the last second");
  };
  NoticeLines lines = refusals();
  for (const auto deadline = Clock::now() + 5s;
       lines.printed + lines.held < STORM && Clock::now() < deadline; lines = refusals())
    std::this_thread::sleep_for(50ms);
  const std::string output = sim.output();
  EXPECT_EQ(lines.printed + lines.held, STORM) << output;
  EXPECT_GE(lines.summaries, 1u) << output;
  EXPECT_LE(lines.printed + lines.summaries, windowsSince(start)) << output;
  EXPECT_EQ(kept.exchange(READ_BYTE, 20), READ_BYTE_REPLY);
}

const Bytes HALF_A_REQUEST{4, 0};
const Bytes REST_OF_THE_REQUEST{1, 0};

TEST(IdleTimeout, AClientQuietForThatLongIsClosedWithALine) {
  SimRunner sim({"--idle-timeout", "1", "--quiet"});
  Client stalled(sim.port());
  const auto start = Clock::now();
  stalled.send(HALF_A_REQUEST);
  EXPECT_TRUE(stalled.closedByPeer(5s));
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_TRUE(sim.waitForOutput("client 1 idle for 1 s: closed\n"));
  Client next(sim.port());
  EXPECT_EQ(next.exchange(READ_BYTE, 20), READ_BYTE_REPLY);
}

// The client waits on the simulator, not the other way round: no cut while a reply is owed.
TEST(IdleTimeout, AReplyOwedLongerThanThatStillComesThenTheQuietCounts) {
  SimRunner sim({"--idle-timeout", "1", "--delay-ms", "1500", "--quiet"});
  Client client(sim.port());
  client.send(READ_BYTE);
  EXPECT_EQ(client.receive(20), READ_BYTE_REPLY);
  EXPECT_TRUE(client.closedByPeer(5s));
}

TEST(IdleTimeout, OffUnlessAskedForSoATesterLeftConnectedIsNeverCut) {
  SimRunner sim({"--quiet"});
  Client client(sim.port());
  client.send(HALF_A_REQUEST);
  std::this_thread::sleep_for(1500ms);  // quiet for longer than any timeout the tests ask for
  client.send(REST_OF_THE_REQUEST);
  EXPECT_EQ(client.receive(20), READ_BYTE_REPLY);
}

// --- The control interface ---------------------------------------------------------------------

const std::vector<std::string> CONTROLLED{"--control", "127.0.0.1:0", "--quiet"};

// Every line is answered, blank ones too: a client that waits for one reply a line never hangs.
TEST(HostileControl, EveryBadLineGetsItsReasonAndTheConnectionStaysOpen) {
  SimRunner sim(CONTROLLED);
  ControlClient control(sim.controlPort());
  const std::string deep(2000, '[');
  for (const std::string& line :
       {std::string("hello"), std::string("{\"request\":"), std::string("[]"),
        std::string("{\"request\":\"format-disk\"}"),
        std::string("{\"request\":\"set\",\"device\":1,\"channel\":0,\"level\":1}"),
        std::string("{\"request\":\"set\",\"channel\":9,\"level\":1}"), std::string("\x01\x02\xff"),
        std::string(), std::string("   "), std::string("\r"),
        std::string("{\"request\":\"set\",\"channel\":0,\"level\":0,\"level\":1}"), deep,
        "{\"request\":\"get\",\"id\":" + deep + std::string(2000, ']') + "}"}) {
    const nlohmann::json reply = control.request(line);
    ASSERT_TRUE(reply.is_object()) << "no reply to " << line.substr(0, 40);
    EXPECT_EQ(reply["ok"], false) << line.substr(0, 40);
    EXPECT_TRUE(reply["reason"].is_string()) << line.substr(0, 40);
  }
  EXPECT_EQ(control.request(R"({"request":"set","channel":0,"level":1})")["ok"], true);
  Client client(sim.port());
  EXPECT_EQ(client.exchange(readSingle(0), 6), (Bytes{1, 1, 3, 0, 0, 1}));
}

TEST(HostileControl, AnEndlessLineIsRefusedOnceAndSkippedToItsEnd) {
  SimRunner sim(CONTROLLED);
  ControlClient control(sim.controlPort());
  const std::string endless(100 * 1024, 'x');
  control.sendLine(endless.substr(0, 5000));  // as one line, and ...
  control.sendLine(endless);                  // ... in pieces of whatever size the socket makes
  const std::string refusal =
      R"({"ok":false,"reason":"a request line is longer than 4096 bytes: skipped to its end"})";
  EXPECT_EQ(control.nextLine(), refusal);
  EXPECT_EQ(control.nextLine(), refusal);
  EXPECT_EQ(control.request(R"({"request":"get","device":0,"id":1})")["id"], 1);
  EXPECT_FALSE(control.nextLine(std::chrono::milliseconds(100)));  // nothing else was said
}

TEST(HostileControl, OneClientMoreThanTheCapIsToldWhyAndClosed) {
  SimRunner sim(CONTROLLED);
  std::vector<std::unique_ptr<ControlClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<ControlClient>(sim.controlPort()));
    ASSERT_EQ(clients.back()->request(R"({"request":"get","device":0})")["ok"], true) << i;
  }
  ControlClient refused(sim.controlPort());
  EXPECT_EQ(refused.nextLine(),
            R"({"ok":false,"reason":"too many control clients (16 at once); try again once one )"
            R"(has left"})");
  EXPECT_TRUE(refused.closedByPeer());
  EXPECT_TRUE(sim.waitForOutput("control client 17 refused: 16 control clients already"));

  clients.front().reset();
  // The simulator sees it go on its own time: ask until a place is free.
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    ControlClient next(sim.controlPort());
    served = next.request(R"({"request":"get","device":0})")["ok"] == true;
  }
  EXPECT_TRUE(served);
}

// A subscriber that never reads: the simulator keeps a few megabytes for it at most, then lets
// it go, and serves its devices all along.
TEST(HostileControl, ASubscriberThatNeverReadsIsClosed) {
  SimRunner sim(CONTROLLED);
  const int subscriber = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(subscriber, 0);
  const int small = 4096;
  ASSERT_EQ(setsockopt(subscriber, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(sim.controlPort());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(subscriber, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string subscribe = "{\"request\":\"subscribe\"}\n";
  ASSERT_EQ(send(subscriber, subscribe.data(), subscribe.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(subscribe.size()));

  Client client(sim.port());
  Bytes burst;
  for (int i = 0; i < 16; ++i) burst.insert(burst.end(), READ_BYTE.begin(), READ_BYTE.end());
  bool closed = false;
  for (int round = 0; round < 20'000 && !closed; ++round) {
    client.send(burst);
    ASSERT_EQ(client.receive(16 * READ_BYTE_REPLY.size()).size(), 16 * READ_BYTE_REPLY.size());
    if (round % 100 == 0)
      closed = sim.output().find("control client 1 closed: it left") != std::string::npos;
  }
  EXPECT_TRUE(sim.waitForOutput("control client 1 closed: it left")) << sim.output();
  close(subscriber);
}

// A client that sends far more than it reads: the simulator keeps little for it and leaves the
// rest of its requests in the system until it reads, then answers every one, in order; another
// client is served meanwhile. Each thousandth request sets channel 0's level, so that a reply
// lost, doubled or out of place shows.
TEST(GreedyClient, ABurstFarBeyondWhatIsKeptForItIsAnsweredInOrderWhileAnotherIsServed) {
  SimRunner sim({"--quiet"});
  Client greedy(sim.port());
  constexpr std::size_t REQUESTS = 40'000;
  constexpr std::size_t LEVEL_OFFSET = 5;  // channel 0's level in a read byte reply
  Bytes burst;
  Bytes expected;
  std::uint8_t level = 0;
  for (std::size_t i = 0; i < REQUESTS; ++i) {
    if (i % 1000 == 999) {
      level ^= 1;
      const Bytes write = writeStatus(0, level);
      burst.insert(burst.end(), write.begin(), write.end());
      expected.insert(expected.end(), {3, 1, 0});
      continue;
    }
    burst.insert(burst.end(), READ_BYTE.begin(), READ_BYTE.end());
    Bytes reply = READ_BYTE_REPLY;
    reply[LEVEL_OFFSET] = level;
    expected.insert(expected.end(), reply.begin(), reply.end());
  }
  std::thread sender([&] { greedy.send(burst); });

  Client other(sim.port());
  EXPECT_EQ(other.exchange(READ_BYTE, READ_BYTE_REPLY.size()).size(), READ_BYTE_REPLY.size());
  EXPECT_EQ(greedy.receive(expected.size(), std::chrono::seconds(30)), expected);
  sender.join();
}

}  // namespace
