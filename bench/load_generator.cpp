#include "bench/load_generator.h"

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <string>

#include "bench/loopback_client.h"
#include "protocol/frame.h"

namespace bench {

namespace {

constexpr char LOOPBACK[] = "127.0.0.1";
constexpr int NO_REPLY_MS = 1000;

double seconds(const timespec& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

}  // namespace

struct LoadGenerator::Worker {
  struct Client {
    std::unique_ptr<LoopbackClient> socket;
    std::size_t replyOffset = 0;  // where in a reply the next byte received falls
  };
  std::vector<Client> clients;
  int epoll = -1;
  std::size_t quota = 0;            // replies owed to the current round
  std::atomic<double> cpu{0};       // this thread's processor time at the end of its last round
  std::vector<std::uint8_t> burst;  // `depth` requests back to back
  std::size_t requestSize = 0;
};

LoadGenerator::LoadGenerator(std::uint16_t port, const LoadShape& shape) {
  if (shape.clients == 0 || shape.threads == 0 || shape.depth == 0)
    throw std::runtime_error("a load needs clients, threads and a depth");
  protocol::DioFrame request{};
  const std::size_t requestSize = request.setReadByte();
  for (std::size_t t = 0; t < shape.threads; ++t) {
    auto worker = std::make_unique<Worker>();
    worker->requestSize = requestSize;
    worker->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (worker->epoll < 0) throw std::runtime_error("epoll_create1 failed");
    for (std::size_t d = 0; d < shape.depth; ++d)
      worker->burst.insert(worker->burst.end(), request.bytes.begin(),
                           request.bytes.begin() + static_cast<std::ptrdiff_t>(requestSize));
    workers_.push_back(std::move(worker));
  }
  for (std::size_t c = 0; c < shape.clients; ++c) {
    Worker& worker = *workers_[c % shape.threads];
    worker.clients.push_back({std::make_unique<LoopbackClient>(LOOPBACK, port), 0});
  }
  for (auto& worker : workers_) {
    for (std::size_t c = 0; c < worker->clients.size(); ++c) {
      const int fd = worker->clients[c].socket->fd();
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = c;
      if (::epoll_ctl(worker->epoll, EPOLL_CTL_ADD, fd, &event) != 0 ||
          ::send(fd, worker->burst.data(), worker->burst.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(worker->burst.size()))
        throw std::runtime_error("a client's first requests could not be sent");
    }
  }
  for (auto& worker : workers_) threads_.emplace_back([this, &worker] { serve(*worker); });
}

LoadGenerator::~LoadGenerator() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
  for (auto& worker : workers_) ::close(worker->epoll);
}

bool LoadGenerator::run(std::size_t roundTrips) {
  std::unique_lock lock(mutex_);
  for (std::size_t w = 0; w < workers_.size(); ++w) {
    workers_[w]->quota = roundTrips / workers_.size() + (w < roundTrips % workers_.size() ? 1 : 0);
  }
  busy_ = workers_.size();
  ++round_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return busy_ == 0; });
  return !failed_;
}

double LoadGenerator::cpuSeconds() const {
  double total = 0;
  for (const auto& worker : workers_) total += worker->cpu;
  return total;
}

void LoadGenerator::serve(Worker& worker) {
  std::uint64_t seen = 0;
  std::array<epoll_event, 64> events{};
  std::array<std::uint8_t, 16384> input{};
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || round_ != seen; });
      if (stopping_) return;
      seen = round_;
    }
    std::size_t done = 0;
    while (done < worker.quota && !failed_) {
      const int count =
          ::epoll_wait(worker.epoll, events.data(), static_cast<int>(events.size()), NO_REPLY_MS);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        failed_ = true;
        break;
      }
      for (int i = 0; i < count; ++i) {
        Worker::Client& client = worker.clients[events[static_cast<std::size_t>(i)].data.u64];
        const int fd = client.socket->fd();
        const ssize_t got = ::recv(fd, input.data(), input.size(), 0);
        if (got <= 0) {
          failed_ = true;
          break;
        }
        // Every reply must be a successful read byte DIO: its first two bytes say so.
        std::size_t replies = 0;
        for (ssize_t b = 0; b < got; ++b) {
          const std::uint8_t byte = input[static_cast<std::size_t>(b)];
          if ((client.replyOffset == protocol::OFFSET_COMMAND &&
               byte != protocol::DIO_CMD_READ_BYTE) ||
              (client.replyOffset == protocol::OFFSET_STATUS && byte != protocol::STATUS_OK))
            failed_ = true;
          if (++client.replyOffset == protocol::READ_BYTE_REPLY_SIZE) {
            client.replyOffset = 0;
            ++replies;
          }
        }
        if (replies == 0) continue;
        // One request more for each reply, in one send.
        const std::size_t bytes = replies * worker.requestSize;
        if (bytes > worker.burst.size() ||
            ::send(fd, worker.burst.data(), bytes, MSG_NOSIGNAL) != static_cast<ssize_t>(bytes)) {
          failed_ = true;
          break;
        }
        done += replies;
      }
    }
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    worker.cpu = seconds(now);
    {
      const std::lock_guard lock(mutex_);
      --busy_;
    }
    changed_.notify_all();
  }
}

std::vector<pid_t> threadIds() {
  std::vector<pid_t> ids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return ids;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
  }
  ::closedir(tasks);
  return ids;
}

InstructionCounter::InstructionCounter(pid_t thread) {
  perf_event_attr attributes{};
  attributes.type = PERF_TYPE_HARDWARE;
  attributes.size = sizeof attributes;
  attributes.config = PERF_COUNT_HW_INSTRUCTIONS;
  attributes.exclude_kernel = 1;
  attributes.exclude_hv = 1;
  fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attributes, thread, -1, -1, 0));
}

InstructionCounter::~InstructionCounter() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> InstructionCounter::read() const {
  std::uint64_t count = 0;
  if (fd_ < 0 || ::read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count))
    return std::nullopt;
  return count;
}

double threadCpuSeconds(pid_t thread) {
  // Another thread's processor-time clock, as the kernel numbers it (what pthread_getcpuclockid
  // gives for a pthread_t): the thread id, inverted and shifted, with the per-thread and
  // scheduler-time bits.
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(thread) << 3) | 6u);
  timespec time{};
  if (::clock_gettime(clock, &time) != 0) return 0;
  return seconds(time);
}

}  // namespace bench
