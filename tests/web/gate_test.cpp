// The gate alone: every way in and every refusal, from a request's facts.
#include "web/gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using web::Gate;
using web::Listening;
using web::RequestFacts;
using web::Verdict;

constexpr char TOKEN[] = "0123456789abcdef0123456789abcdef";

Gate loopbackGate() {
  return Gate(Listening{"127.0.0.1", 8080, true, false}, TOKEN, {"/", "/panel.js"});
}

struct Row {
  const char* what;
  const char* method;
  const char* target;
  // nullopt stands for a header that was not sent, which is judged apart from a wrong one: no Host
  // gives 400, a foreign Host 403.
  std::optional<const char*> host;
  std::optional<const char*> origin;
  bool upgrade;
  Verdict::Kind kind;
  int status;  // when refused
};

constexpr auto ASSET = Verdict::Kind::Asset;
constexpr auto LIVE = Verdict::Kind::Live;
constexpr auto REFUSED = Verdict::Kind::Refused;
constexpr char OURS[] = "127.0.0.1:8080";
constexpr char OUR_ORIGIN[] = "http://127.0.0.1:8080";
constexpr char LIVE_OK[] = "/live?token=0123456789abcdef0123456789abcdef";

// Refused rows mostly differ from an accepted one in a single fact, so the status shows which
// check spoke. The wrong token has the right length and differs in its last character; the short
// one is the first 16 of 32, so a matching prefix must not pass.
const Row ROWS[] = {
    {"the page", "GET", "/", OURS, std::nullopt, false, ASSET, 0},
    {"the page by localhost", "GET", "/", "localhost:8080", std::nullopt, false, ASSET, 0},
    {"a head", "HEAD", "/panel.js", OURS, std::nullopt, false, ASSET, 0},
    {"the page from its own origin", "GET", "/", OURS, OUR_ORIGIN, false, ASSET, 0},
    {"the live connection", "GET", LIVE_OK, OURS, OUR_ORIGIN, true, LIVE, 0},
    {"no Host", "GET", "/", std::nullopt, std::nullopt, false, REFUSED, 400},
    {"a rebound name", "GET", "/", "attacker.invalid:8080", std::nullopt, false, REFUSED, 403},
    {"another port", "GET", "/", "127.0.0.1:8081", std::nullopt, false, REFUSED, 403},
    {"no port", "GET", "/", "127.0.0.1", std::nullopt, false, REFUSED, 403},
    {"another loopback address", "GET", "/", "127.0.0.2:8080", std::nullopt, false, REFUSED, 403},
    {"a foreign origin", "GET", "/", OURS, "http://attacker.invalid", false, REFUSED, 403},
    {"an origin over https", "GET", LIVE_OK, OURS, "https://127.0.0.1:8080", true, REFUSED, 403},
    {"live without token", "GET", "/live", OURS, OUR_ORIGIN, true, REFUSED, 401},
    {"live with an empty token", "GET", "/live?token=", OURS, OUR_ORIGIN, true, REFUSED, 401},
    {"live with a wrong token", "GET", "/live?token=0123456789abcdef0123456789abcdee", OURS,
     OUR_ORIGIN, true, REFUSED, 401},
    {"live with the token cut short", "GET", "/live?token=0123456789abcdef", OURS, OUR_ORIGIN, true,
     REFUSED, 401},
    {"live without origin", "GET", LIVE_OK, OURS, std::nullopt, true, REFUSED, 403},
    {"live without upgrade", "GET", LIVE_OK, OURS, OUR_ORIGIN, false, REFUSED, 400},
    {"live foreign host, token right", "GET", LIVE_OK, "evil.invalid:8080", OUR_ORIGIN, true,
     REFUSED, 403},
    {"a post to the page", "POST", "/", OURS, OUR_ORIGIN, false, REFUSED, 405},
    {"nothing there", "GET", "/etc/passwd", OURS, std::nullopt, false, REFUSED, 404},
    {"climbing out", "GET", "/../panel.js", OURS, std::nullopt, false, REFUSED, 404},
    {"a target not a path", "GET", "http://127.0.0.1:8080/", OURS, std::nullopt, false, REFUSED,
     400},
    {"a WebSocket elsewhere", "GET", "/?token=0123456789abcdef0123456789abcdef", OURS, OUR_ORIGIN,
     true, REFUSED, 404},
};

TEST(WebGate, JudgesEachRequestAsItsRowSays) {
  const Gate gate = loopbackGate();
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.what);
    RequestFacts facts;
    facts.method = row.method;
    facts.target = row.target;
    // A header the row leaves out is not assigned at all, so the gate sees the facts as they are
    // by default.
    if (row.host) facts.host = *row.host;
    if (row.origin) facts.origin = *row.origin;
    facts.upgrade = row.upgrade;
    const Verdict verdict = gate.judge(facts);
    EXPECT_EQ(verdict.kind, row.kind) << verdict.reason;
    // Accepted rows carry status 0 as a filler that is not compared. A refusal must also give a
    // reason, whatever its words.
    if (row.kind == REFUSED) {
      EXPECT_EQ(verdict.status, row.status);
      EXPECT_FALSE(verdict.reason.empty());
    }
  }
}

TEST(WebGate, HostsItTakesDependOnWhereItListens) {
  const Gate v6(Listening{"::1", 9000, true, false}, TOKEN, {"/"});
  // An IPv6 address stands in brackets in a Host header, which keeps its own colons apart from the
  // one before the port.
  EXPECT_TRUE(v6.hostIsOurs("[::1]:9000"));
  EXPECT_TRUE(v6.hostIsOurs("localhost:9000"));
  EXPECT_FALSE(v6.hostIsOurs("[::1]:9001"));
  EXPECT_FALSE(v6.hostIsOurs("[::1"));
  // Without brackets this text is itself a valid IPv6 address, so no port can be told from it.
  EXPECT_FALSE(v6.hostIsOurs("::1:9000"));

  // Every address of the machine: any address literal, never a name, and never localhost's
  // name given to a remote listener.
  const Gate everywhere(Listening{"0.0.0.0", 9000, false, true}, TOKEN, {"/"});
  EXPECT_TRUE(everywhere.hostIsOurs("192.0.2.7:9000"));
  EXPECT_TRUE(everywhere.hostIsOurs("[2001:db8::1]:9000"));
  EXPECT_FALSE(everywhere.hostIsOurs("panel.invalid:9000"));
  EXPECT_FALSE(everywhere.hostIsOurs("localhost:9000"));
  // Three numbers are not a full IPv4 literal, so this counts as a name and is refused.
  EXPECT_FALSE(everywhere.hostIsOurs("192.0.2:9000"));

  // With neither flag set, the one address listened on is the whole list: a neighbour's address
  // and localhost both fail.
  const Gate one(Listening{"192.0.2.7", 9000, false, false}, TOKEN, {"/"});
  EXPECT_TRUE(one.hostIsOurs("192.0.2.7:9000"));
  EXPECT_FALSE(one.hostIsOurs("192.0.2.8:9000"));
  EXPECT_FALSE(one.hostIsOurs("localhost:9000"));
}

TEST(WebGate, TokensAreFreshAndQueriesAreReadWhole) {
  const std::string first = web::makeToken();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, web::makeToken());

  // The value ends at the next &, and the key may stand anywhere in the query.
  EXPECT_EQ(web::queryValue("/live?token=ab&x=1", "token"), "ab");
  EXPECT_EQ(web::queryValue("/live?x=1&token=ab", "token"), "ab");
  // The key must match whole: tokens begins with it and xtoken ends with it, and neither may
  // count.
  EXPECT_EQ(web::queryValue("/live?tokens=ab", "token"), std::nullopt);
  EXPECT_EQ(web::queryValue("/live?xtoken=ab", "token"), std::nullopt);
  EXPECT_EQ(web::queryValue("/live", "token"), std::nullopt);
}

}  // namespace
