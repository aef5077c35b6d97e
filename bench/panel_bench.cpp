// corvane-dio panel beside corvane-dio watch on the same simulated rack for the same time: the
// processor time (user and system) of each program, a child process from its start to its end on
// SIGTERM. The panel alone, and with one browser's live connection that reads everything it is
// sent. On 256 devices at --interval 100, and on 10,000 (two simulator processes of 5,000: the
// hard descriptor limit here is 20,000) at --interval 1000. Goal: the panel at most 1.5 times
// watch.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/process_floors.h"
#include "bench/ratio_report.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

constexpr int RACK = 256;
constexpr int RACK_INTERVAL_MS = 100;
constexpr int BIG_RACK = 10'000;
constexpr int BIG_RACK_INTERVAL_MS = 1000;
// How long each program watches the rack: thirty rounds of every device, or five of the big one.
constexpr auto RACK_WINDOW = 3s;
constexpr auto BIG_RACK_WINDOW = 5s;
constexpr auto URL_TIME = 10s;
// The line the panel prints first: this, then its URL.
constexpr std::string_view URL_LEAD = "corvane-dio panel on ";

// A file holding `text`, removed when it goes.
class TempFile {
 public:
  explicit TempFile(const std::string& text = {}) {
    const int fd = ::mkstemp(path_);
    if (fd >= 0) ::close(fd);
    std::ofstream(path_) << text;
  }
  ~TempFile() { ::unlink(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const char* path() const { return path_; }
  std::string text() const {
    std::stringstream all;
    all << std::ifstream(path_).rdbuf();
    return all.str();
  }

 private:
  char path_[40] = "/tmp/corvane-bench-panel-XXXXXX";
};

// One browser's live connection: reads whatever comes until the panel goes; how many bytes came.
std::size_t browse(const std::string& url) {
  // http://127.0.0.1:PORT/#token=T
  const std::string where = url.substr(7, url.find('/', 7) - 7);
  const std::string token = url.substr(url.find("#token=") + 7);
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws(io);
  beast::error_code error;
  ws.next_layer().connect(
      {net::ip::make_address("127.0.0.1"),
       static_cast<unsigned short>(std::stoi(where.substr(where.find(':') + 1)))},
      error);
  if (error) return 0;
  ws.set_option(websocket::stream_base::decorator([where](websocket::request_type& request) {
    request.set(beast::http::field::origin, "http://" + where);
  }));
  ws.handshake(where, "/live?token=" + token, error);
  beast::flat_buffer buffer;
  std::size_t received = 0;
  while (!error) {
    received += ws.read(buffer, error);
    buffer.consume(buffer.size());
  }
  return received;
}

// Runs corvane-dio with `arguments` for `window`, a browser on its page if asked (`received`:
// what it was sent); its processor time in seconds, or a negative number if it did not run as it
// should.
double processorSeconds(const std::vector<std::string>& arguments, std::chrono::seconds window,
                        std::size_t* received) {
  const bool browser = received != nullptr;
  TempFile output;
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(output.path(), O_WRONLY);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const auto started = std::chrono::steady_clock::now();
  std::thread reader;
  if (browser) {
    std::string url;
    while (url.empty() && std::chrono::steady_clock::now() - started < URL_TIME) {
      std::this_thread::sleep_for(20ms);
      const std::string text = output.text();
      if (const std::size_t at = text.find(URL_LEAD); at != std::string::npos)
        if (const std::size_t end = text.find('\n', at); end != std::string::npos)
          url = text.substr(at + URL_LEAD.size(), end - at - URL_LEAD.size());
    }
    if (!url.empty()) reader = std::thread([url, received] { *received = browse(url); });
  }
  std::this_thread::sleep_until(started + window);
  ::kill(child, SIGTERM);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const bool browsed = reader.joinable();
  if (browsed) reader.join();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || browser != browsed ||
      (browsed && *received == 0))
    return -1;
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Args: devices, and 1 for a browser on the panel's page. The program's processor time is the
// figure.
void watchRack(benchmark::State& state, const std::vector<std::string>& command) {
  const int devices = static_cast<int>(state.range(0));
  const bool browser = state.range(1) == 1;
  const bench::SimulatedRacks* racks = bench::racksOf(state, devices);
  if (racks == nullptr) return;
  const bool big = devices == BIG_RACK;
  std::vector<std::string> arguments{CORVANE_DIO_PATH};
  const std::vector<std::string> targets = racks->targetOptions();
  arguments.insert(arguments.end(), targets.begin(), targets.end());
  arguments.insert(arguments.end(), {"--parallel", std::to_string(devices)});
  arguments.insert(arguments.end(), command.begin(), command.end());
  arguments.insert(arguments.end(),
                   {"--interval", std::to_string(big ? BIG_RACK_INTERVAL_MS : RACK_INTERVAL_MS)});
  std::size_t received = 0;
  for (auto _ : state) {
    const double seconds = processorSeconds(arguments, big ? BIG_RACK_WINDOW : RACK_WINDOW,
                                            browser ? &received : nullptr);
    if (seconds < 0) {
      state.SkipWithError("corvane-dio did not run and stop as it should");
      break;
    }
    state.SetIterationTime(seconds);
  }
  if (browser) state.counters["browser_KiB"] = static_cast<double>(received) / 1024.0;
}

void BM_WatchProcessorTime(benchmark::State& state) {
  watchRack(state, {"watch"});
}
BENCHMARK(BM_WatchProcessorTime)
    ->Args({RACK, 0})
    ->Args({BIG_RACK, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_PanelProcessorTime(benchmark::State& state) {
  watchRack(state, {"panel", "--web", "127.0.0.1:0"});
}
BENCHMARK(BM_PanelProcessorTime)
    ->Args({RACK, 0})
    ->Args({RACK, 1})
    ->Args({BIG_RACK, 0})
    ->Args({BIG_RACK, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench::RatioGoal> ratios;
  for (const int devices : {RACK, BIG_RACK}) {
    const std::string rack = "/" + std::to_string(devices);
    const std::string watch = "BM_WatchProcessorTime" + rack + "/0/iterations:1/manual_time";
    for (const char* browser : {"/0", "/1"})
      ratios.push_back(
          {"BM_PanelProcessorTime" + rack + browser + "/iterations:1/manual_time", watch, 1.5});
  }
  return bench::runWithRatios(argc, argv, ratios);
}
