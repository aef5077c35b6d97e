#pragma once
// Whether the window has a display to appear on. Without one, Qt's X and Wayland platforms end
// the process with an abort, so the entry asks first and can say what is missing.

#include <functional>
#include <optional>
#include <string>

namespace vcl {

// An environment variable's value; null when it is not set.
using EnvironmentVariable = std::function<const char*(const char* name)>;

// Why no window can be shown, in a few words; nothing when a display answers or when the
// platform that Qt would use (QT_QPA_PLATFORM) needs no display, as offscreen does.
std::optional<std::string> displayProblem(const EnvironmentVariable& variable);
// The same, for the process's own environment.
std::optional<std::string> displayProblem();

}  // namespace vcl
