// Whether the window has a display: which platform is asked for, which display variables are
// set, and whether what they name answers.
#include "vcl/display.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Whether something listens on this loopback TCP port.
bool tcpListening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool listening =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return listening;
}

// An X display number that nothing serves: no server's lock file, no socket, and nothing on
// its TCP port, where the X library tries next; whatever listens there and does not speak X
// would keep the connection waiting for ever.
std::string silentXDisplay() {
  constexpr int X_TCP_PORT_BASE = 6000;
  for (int number = 55;; ++number) {
    const std::string n = std::to_string(number);
    if (!std::filesystem::exists("/tmp/.X" + n + "-lock") &&
        !std::filesystem::exists("/tmp/.X11-unix/X" + n) &&
        !tcpListening(X_TCP_PORT_BASE + number)) {
      return ":" + n;
    }
  }
}

// A runtime directory with one listening socket in it, as a Wayland compositor makes.
class WaylandSocket {
 public:
  WaylandSocket() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = fullPath();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    listening_ = fd_ >= 0 &&
                 ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 1) == 0;
  }
  ~WaylandSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  WaylandSocket(const WaylandSocket&) = delete;
  WaylandSocket& operator=(const WaylandSocket&) = delete;

  bool listening() const { return listening_; }
  std::string runtimeDirectory() const { return directory_.path().toStdString(); }
  std::string fullPath() const { return runtimeDirectory() + "/" + NAME; }
  static constexpr const char* NAME = "wayland-test";

 private:
  QTemporaryDir directory_;
  int fd_ = -1;
  bool listening_ = false;
};

using Environment = std::map<std::string, std::string>;

struct DisplayCase {
  const char* name;
  Environment environment;
  std::optional<std::string> problem;
  friend std::ostream& operator<<(std::ostream& os, const DisplayCase& row) {
    return os << row.name;
  }
};

std::optional<std::string> problemIn(const Environment& environment) {
  return vcl::displayProblem([&](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
}

// One listening socket for the rows that name it.
const WaylandSocket& waylandSocket() {
  static const WaylandSocket socket;
  return socket;
}

std::vector<DisplayCase> displayCases() {
  const std::string silentX = silentXDisplay();
  const std::string runtime = waylandSocket().runtimeDirectory();
  const std::string silentWayland = "the Wayland display \"wayland-none\" does not answer";
  return {
      {"NothingSet", {}, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {"EmptyIsUnset",
       {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}},
       "neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {"OffscreenNeedsNone", {{"QT_QPA_PLATFORM", "offscreen"}}, std::nullopt},
      {"OffscreenWithOptionsNeedsNone",
       {{"QT_QPA_PLATFORM", "offscreen:fontengine=freetype"}, {"DISPLAY", silentX}},
       std::nullopt},
      // Qt falls back to the next platform named, which needs none.
      {"FallbackNeedsNone", {{"QT_QPA_PLATFORM", "xcb;offscreen"}}, std::nullopt},
      {"XOnly",
       {{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "wayland-0"}},
       "DISPLAY is not set"},
      {"WaylandOnly",
       {{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", silentX}},
       "WAYLAND_DISPLAY is not set"},
      {"SilentX", {{"DISPLAY", silentX}}, "the X display \"" + silentX + "\" does not answer"},
      {"SilentWayland",
       {{"WAYLAND_DISPLAY", "wayland-none"}, {"XDG_RUNTIME_DIR", runtime}},
       silentWayland},
      {"WaylandWithoutRuntimeDirectory",
       {{"WAYLAND_DISPLAY", WaylandSocket::NAME}},
       "the Wayland display \"" + std::string(WaylandSocket::NAME) + "\" does not answer"},
      {"BothSilent",
       {{"DISPLAY", silentX}, {"WAYLAND_DISPLAY", "wayland-none"}, {"XDG_RUNTIME_DIR", runtime}},
       "the X display \"" + silentX + "\" does not answer and " + silentWayland},
      {"WaylandAnswers",
       {{"DISPLAY", silentX},
        {"WAYLAND_DISPLAY", WaylandSocket::NAME},
        {"XDG_RUNTIME_DIR", runtime}},
       std::nullopt},
      {"WaylandAnswersByPath",
       {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"WAYLAND_DISPLAY", waylandSocket().fullPath()}},
       std::nullopt},
  };
}

class DisplayCheck : public testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayCheck, NamesWhatIsMissing) {
  ASSERT_TRUE(waylandSocket().listening()) << std::strerror(errno);
  EXPECT_EQ(problemIn(GetParam().environment), GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(Environments, DisplayCheck, testing::ValuesIn(displayCases()),
                         [](const testing::TestParamInfo<DisplayCase>& row) {
                           return row.param.name;
                         });

}  // namespace
