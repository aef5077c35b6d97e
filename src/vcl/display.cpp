#include "vcl/display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace vcl {

namespace {

bool isSet(const char* value) {
  return value != nullptr && *value != '\0';
}

// The platforms Qt would try, in order: QT_QPA_PLATFORM names them, separated by semicolons,
// each with its options after a colon. Empty when it names none.
std::vector<std::string_view> platformNames(const char* setting) {
  std::vector<std::string_view> names;
  std::string_view rest = isSet(setting) ? setting : "";
  while (!rest.empty()) {
    const std::string_view entry = rest.substr(0, rest.find(';'));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    const std::string_view name = entry.substr(0, entry.find(':'));
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// Connects as Qt's X platform does, through the same library.
bool xDisplayAnswers(const char* display) {
  xcb_connection_t* connection = xcb_connect(display, nullptr);
  const bool answers = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return answers;
}

// A Wayland display is a listening socket: WAYLAND_DISPLAY names it inside XDG_RUNTIME_DIR, or
// gives its whole path.
bool waylandDisplayAnswers(const std::string& display, const char* runtimeDirectory) {
  std::string path = display;
  if (display.front() != '/') {
    if (!isSet(runtimeDirectory)) return false;
    path = std::string(runtimeDirectory) + "/" + display;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answers =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}

}  // namespace

std::optional<std::string> displayProblem(const EnvironmentVariable& variable) {
  const std::vector<std::string_view> platforms = platformNames(variable("QT_QPA_PLATFORM"));
  // Unset, Qt chooses X or Wayland by the session.
  bool x = platforms.empty();
  bool wayland = platforms.empty();
  for (const std::string_view platform : platforms) {
    if (platform == "xcb") {
      x = true;
    } else if (platform.starts_with("wayland")) {
      wayland = true;
    } else {
      // offscreen, vnc, linuxfb and the like need no display; what else they need is Qt's to say.
      return std::nullopt;
    }
  }

  const char* xDisplay = x ? variable("DISPLAY") : nullptr;
  const char* waylandDisplay = wayland ? variable("WAYLAND_DISPLAY") : nullptr;
  std::string silent;
  if (isSet(xDisplay)) {
    if (xDisplayAnswers(xDisplay)) return std::nullopt;
    silent = "the X display \"" + std::string(xDisplay) + "\" does not answer";
  }
  if (isSet(waylandDisplay)) {
    if (waylandDisplayAnswers(waylandDisplay, variable("XDG_RUNTIME_DIR"))) return std::nullopt;
    if (!silent.empty()) silent += " and ";
    silent += "the Wayland display \"" + std::string(waylandDisplay) + "\" does not answer";
  }
  if (!silent.empty()) return silent;
  if (x && wayland) return "neither DISPLAY nor WAYLAND_DISPLAY is set";
  return x ? "DISPLAY is not set" : "WAYLAND_DISPLAY is not set";
}

std::optional<std::string> displayProblem() {
  return displayProblem([](const char* name) { return std::getenv(name); });
}

}  // namespace vcl
