#pragma once
// The trace hook as the engines call it: nothing is worded unless someone listens, for most
// runs are not traced.

#include <span>
#include <string>
#include <string_view>

#include "client/user_calls.h"
#include "corvane/dio.h"

namespace client {

class Tracer {
 public:
  Tracer(const corvane::dio::TraceHook& hook, const corvane::dio::Target& target, UserCalls& calls)
      : hook_(hook), target_(target), calls_(calls) {}

  bool on() const { return hook_ && !calls_.thrown(); }
  void sent(std::span<const std::uint8_t> bytes) const {
    if (on()) call(corvane::dio::TraceEvent::Kind::Sent, bytes, {});
  }
  void received(std::span<const std::uint8_t> bytes) const {
    if (on()) call(corvane::dio::TraceEvent::Kind::Received, bytes, {});
  }
  // `words` is called only when someone listens.
  template <typename Words>
  void event(Words words) const {
    if (on()) {
      const std::string text = words();
      call(corvane::dio::TraceEvent::Kind::Event, {}, text);
    }
  }

 private:
  void call(corvane::dio::TraceEvent::Kind kind, std::span<const std::uint8_t> bytes,
            std::string_view text) const {
    corvane::dio::TraceEvent event;
    event.kind = kind;
    event.target = &target_;
    event.bytes = bytes;
    event.text = text;
    event.at = std::chrono::steady_clock::now();
    calls_.call([&] { hook_(event); });
  }

  const corvane::dio::TraceHook& hook_;
  const corvane::dio::Target& target_;
  UserCalls& calls_;
};

}  // namespace client
