// corvane-dio's engine against the simulator, each figure beside its floor from the same run:
// a read-all exchange beside the raw loopback round trip.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <array>
#include <cerrno>

#include "bench/loopback_client.h"
#include "bench/ratio_report.h"
#include "cli/command_run.h"
#include "cli/device_link.h"
#include "dio/frame.h"
#include "dio/reply_check.h"
#include "fixtures/sim_runner.h"

namespace {

cli::Target targetOf(const fixtures::SimRunner& sim) {
  return {QString::fromStdString(sim.host()), sim.port()};
}

void BM_RawReadByteRoundTrip(benchmark::State& state) {
  fixtures::SimRunner sim({"--quiet"});
  bench::rawReadByteRoundTrips(state, sim.host(), sim.port());
}
BENCHMARK(BM_RawReadByteRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One read-all per iteration on one open connection, as watch does: request, reply gathered,
// judged and worded, result handed on.
void BM_EngineReadAllExchange(benchmark::State& state) {
  fixtures::SimRunner sim({"--quiet"});
  cli::DeviceLink link(targetOf(sim), {}, nullptr);
  cli::Command readAll;
  readAll.kind = cli::CommandKind::ReadAll;
  bool ok = true;
  // The loop is turned here until the result is in, as the program's own loop would turn.
  const auto once = [&] {
    bool done = false;
    cli::runCommand(link, readAll, [&](const cli::TargetResult& result) {
      ok = result.outcome == cli::ExitClass::Ok;
      done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  };
  once();  // connects
  for (auto _ : state) {
    once();
    if (!ok) {
      state.SkipWithError("the read-all exchange failed");
      break;
    }
  }
}
BENCHMARK(BM_EngineReadAllExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What waiting with poll(2) on a plain non-blocking socket gives for the same exchange: the
// alternative to the Qt event loop, measured to choose between them.
void BM_PollReadAllExchange(benchmark::State& state) {
  fixtures::SimRunner sim({"--quiet"});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(sim.port());
  ::inet_pton(AF_INET, sim.host().c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("cannot connect");
    ::close(fd);
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  dio::DioFrame request{};
  const std::size_t requestSize = request.setReadByte();
  std::array<std::uint8_t, dio::RECEIVE_LIMIT> reply{};
  for (auto _ : state) {
    if (::send(fd, request.data(), requestSize, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(requestSize)) {
      state.SkipWithError("send failed");
      break;
    }
    std::size_t got = 0;
    while (got < dio::READ_BYTE_REPLY_SIZE) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 3000) != 1) break;
      const ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
      if (n <= 0 && errno != EAGAIN) break;
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    if (dio::checkReply(dio::ReplyKind::ReadByte, std::span(reply).first(got)).outcome !=
        dio::ReplyOutcome::Ok) {
      state.SkipWithError("the read-all exchange failed");
      break;
    }
  }
  ::close(fd);
}
BENCHMARK(BM_PollReadAllExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  return bench::runWithRatios(
      argc, argv,
      {
          {"BM_EngineReadAllExchange/real_time", "BM_RawReadByteRoundTrip/real_time", 2.0},
          {"BM_PollReadAllExchange/real_time", "BM_RawReadByteRoundTrip/real_time", 0},
      });
}
