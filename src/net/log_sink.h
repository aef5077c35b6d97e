#pragma once

#include <functional>
#include <string_view>

namespace net {

// Where the core writes its log texts. Each text carries its own line end, if any.
using LogSink = std::function<void(std::string_view text)>;

}  // namespace net
