#include "client/address.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/socket_ops.h"
#include "protocol/address.h"

namespace client {

namespace {

std::optional<asio::ip::address_v4> dottedQuad(std::string_view text) {
  const std::optional<protocol::IPv4Bytes> bytes = protocol::parseIPv4(text);
  if (!bytes) return std::nullopt;
  return asio::ip::address_v4(*bytes);
}

// Why no device can be reached by this host text, which is not a dotted quad, or nothing when it
// is an IPv6 address or a name.
std::optional<std::string> hostProblem(const std::string& host) {
  if (host.empty()) return "the host is empty";
  if (std::any_of(host.begin(), host.end(),
                  [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) || c == ' '; }))
    return "the host has a space or a control character";
  // What the system's resolver would still read as an IPv4 address: "1.2.3", "2130706433",
  // "0x7f.1", "127.0.0.010" (octal).
  if (platform::sockets::resolverReadsAsIPv4(host))
    return "not an IPv4 address (four decimal parts, each 0-255): " + host;
  return std::nullopt;
}

// The IPv6 address (with its zone) the text is, or nothing for a name.
std::optional<asio::ip::address> ipv6Address(const std::string& host) {
  if (host.find(':') == std::string::npos) return std::nullopt;
  asio::error_code error;
  const asio::ip::address_v6 v6 = asio::ip::make_address_v6(host, error);
  if (error) return std::nullopt;
  return asio::ip::address(v6);
}

}  // namespace

Endpoint::Endpoint(const corvane::dio::Target& target) : target_(&target) {
  if (const std::optional<asio::ip::address_v4> v4 = dottedQuad(target.host)) {
    address = asio::ip::address(*v4);
  } else {
    problem = hostProblem(target.host);
    if (!problem) address = ipv6Address(target.host);
  }
  if (!problem && target.port == 0) problem = "the port must be 1-65535, not 0";
  if (problem) address.reset();
}

}  // namespace client
