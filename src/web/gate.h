#pragma once
// Who may reach a panel, decided on a request's facts alone (no socket, no HTTP library), so
// that every refusal can be tried on its own. A panel is reached from the browser of the person
// who started the program, and from nowhere else:
// - the Host header names the address the panel listens on, so that a page from elsewhere whose
//   name has been pointed at this machine (DNS rebinding) is refused;
// - the run's token, which the program prints in the panel's URL, comes with every request for
//   the rack's state or to change it; the page itself, the same for everyone and holding nothing
//   of the rack, is served without it, since a browser cannot send a URL's fragment;
// - a request that carries an Origin comes from the panel's own, and the live connection (which
//   carries every action) must carry one: a page from elsewhere cannot act through the browser;
// - no CORS headers are ever sent.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace web {

// Where the panel's live connection is opened: "/live?token=...".
inline constexpr std::string_view LIVE_PATH = "/live";

struct Listening {
  std::string address;  // as make_address prints it: "127.0.0.1", "::1", "0.0.0.0"
  std::uint16_t port = 0;
  bool loopback = true;
  bool unspecified = false;  // 0.0.0.0 or ::, every address of the machine
};

// The facts of one request the gate looks at.
struct RequestFacts {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> host;  // none: no Host header
  std::optional<std::string_view> origin;
  bool upgrade = false;  // asks to become a WebSocket
};

struct Verdict {
  enum class Kind { Asset, Live, Refused };
  Kind kind = Kind::Refused;
  std::string path;  // Asset: which
  int status = 0;    // Refused: the HTTP status and why, as the reply's text
  std::string reason;
};

class Gate {
 public:
  // `assets`: the paths served without the token ("/", "/panel.js", ...).
  Gate(Listening listening, std::string token, std::set<std::string, std::less<>> assets);

  Verdict judge(const RequestFacts& request) const;
  // Whether a Host header names where the panel listens.
  bool hostIsOurs(std::string_view host) const;
  // Whether an Origin is the panel's own, reached as `host` (a Host header already found ours).
  static bool originIsOurs(std::string_view origin, std::string_view host);
  const std::string& token() const { return token_; }

 private:
  bool tokenMatches(std::string_view given) const;

  Listening listening_;
  std::string token_;
  std::set<std::string, std::less<>> assets_;
};

// 32 hexadecimal digits from the system's random source.
std::string makeToken();
// The value of `name` in a target's query ("/live?token=ab&x=1"), as it is written.
std::optional<std::string_view> queryValue(std::string_view target, std::string_view name);

}  // namespace web
