#pragma once
// What a target is to the engine: an address to connect to at once (never through the resolver,
// which starts a thread), a name to look up, or text that no program takes.

#include <asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/dio.h"

namespace client {

// A target as the engine connects to it, worked out once when a Device or a Fleet takes it and
// carried from there to the socket: a dotted quad or an IPv6 literal becomes its address, a name
// is left to the resolver, and text that no program takes gets its reason. IPv4 text has four
// decimal parts; the short, octal and hex forms that the system's resolver would read as another
// address are refused, so that a typo never reaches another device.
// The target itself stays with whoever keeps the endpoint (a Fleet or a Device), so that a rack
// holds each once.
struct Endpoint {
  explicit Endpoint(const corvane::dio::Target& target);
  explicit Endpoint(corvane::dio::Target&&) = delete;

  const corvane::dio::Target& target() const { return *target_; }

  std::optional<asio::ip::address> address;  // nothing for a name
  std::optional<std::string> problem;        // why no device can be reached by it

 private:
  const corvane::dio::Target* target_;
};

}  // namespace client
