#include "web/gate.h"

#include <array>
#include <cstddef>
#include <random>
#include <utility>

namespace web {

namespace {

Verdict refuse(int status, std::string reason) {
  Verdict verdict;
  verdict.status = status;
  verdict.reason = std::move(reason);
  return verdict;
}

// "ADDR:PORT", "[V6]:PORT": the host and the port, or nothing when it is not of that form.
std::optional<std::pair<std::string_view, std::string_view>> splitHost(std::string_view host) {
  std::string_view name;
  std::string_view rest;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(1, close - 1);
    rest = host.substr(close + 1);
  } else {
    const std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos) return std::pair{host, std::string_view()};
    name = host.substr(0, colon);
    if (name.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 wants brackets
    rest = host.substr(colon);
  }
  if (rest.empty()) return std::pair{name, rest};
  if (rest.front() != ':') return std::nullopt;
  return std::pair{name, rest.substr(1)};
}

// A literal IPv4 or IPv6 address, not a name (rebinding needs a name).
bool isAddressLiteral(std::string_view text) {
  if (text.empty()) return false;
  if (text.find(':') != std::string_view::npos) {
    for (char c : text)
      if (!(c == ':' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
            (c >= 'A' && c <= 'F')))
        return false;
    return true;
  }
  int dots = 0;
  for (char c : text) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

}  // namespace

Gate::Gate(Listening listening, std::string token, std::set<std::string, std::less<>> assets)
    : listening_(std::move(listening)), token_(std::move(token)), assets_(std::move(assets)) {}

bool Gate::hostIsOurs(std::string_view host) const {
  const auto split = splitHost(host);
  if (!split) return false;
  const auto [name, port] = *split;
  if (port != std::to_string(listening_.port)) return false;
  if (name == listening_.address) return true;
  if (listening_.loopback && name == "localhost") return true;
  // Listening on every address, the panel is reached by whichever of them; a name is refused.
  return listening_.unspecified && isAddressLiteral(name);
}

bool Gate::originIsOurs(std::string_view origin, std::string_view host) {
  constexpr std::string_view SCHEME = "http://";
  return origin.starts_with(SCHEME) && origin.substr(SCHEME.size()) == host;
}

bool Gate::tokenMatches(std::string_view given) const {
  // Compared whole whatever differs first, so that the time taken tells nothing of the token.
  if (given.size() != token_.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    differ |= static_cast<unsigned char>(given[i] ^ token_[i]);
  return differ == 0;
}

Verdict Gate::judge(const RequestFacts& request) const {
  if (!request.host) return refuse(400, "the request names no Host");
  if (!hostIsOurs(*request.host))
    return refuse(
        403, "Host " + std::string(*request.host) + " is not the address this panel listens on");
  if (request.origin && !originIsOurs(*request.origin, *request.host))
    return refuse(403, "Origin " + std::string(*request.origin) + " is not this panel's");
  if (!request.target.starts_with('/')) return refuse(400, "the target is not a path");
  const std::string_view path = request.target.substr(0, request.target.find('?'));
  if (path == LIVE_PATH) {
    const auto token = queryValue(request.target, "token");
    if (!token || !tokenMatches(*token)) return refuse(401, "the run's token is missing or wrong");
    if (request.method != "GET" || !request.upgrade)
      return refuse(400, "the live connection is a WebSocket");
    if (!request.origin) return refuse(403, "the live connection must name its Origin");
    Verdict verdict;
    verdict.kind = Verdict::Kind::Live;
    return verdict;
  }
  if (request.upgrade) return refuse(404, "no WebSocket at " + std::string(path));
  const auto asset = assets_.find(path);
  if (asset == assets_.end()) return refuse(404, "nothing at " + std::string(path));
  if (request.method != "GET" && request.method != "HEAD")
    return refuse(405, std::string(request.method) + " is not taken here");
  Verdict verdict;
  verdict.kind = Verdict::Kind::Asset;
  verdict.path = *asset;
  return verdict;
}

std::string makeToken() {
  std::random_device source;
  std::array<unsigned char, 16> bytes{};
  for (auto& byte : bytes) byte = static_cast<unsigned char>(source());
  constexpr char DIGITS[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token += DIGITS[byte >> 4];
    token += DIGITS[byte & 0xF];
  }
  return token;
}

std::optional<std::string_view> queryValue(std::string_view target, std::string_view name) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace web
