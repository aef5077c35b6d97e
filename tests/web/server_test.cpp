// The web server through real loopback sockets: the page, the refusals as a browser or a
// hostile client meets them, and browsers that come, talk, stop reading and go.
#include "web/server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Runs a real WebServer on loopback and meets it as clients do: raw sockets for plain and broken
// HTTP, Beast WebSocket streams for live connections. The server reports browsers to a
// RecordingPanel, which turns each callback into a line of text; tests wait for such lines,
// because the callbacks are not in step with the client's own calls. Browsers are numbered from 1
// in the order they open, and the expected lines rely on that, so the order in which a test opens
// them matters.
constexpr std::string_view PAGE = "<!doctype html><title>panel</title>";

// Records what the server tells it; a test waits for what it expects.
class RecordingPanel : public web::Panel {
 public:
  void opened(web::BrowserId browser) override { note("opened " + std::to_string(browser)); }
  void received(web::BrowserId browser, std::string message) override {
    note(std::to_string(browser) + " said " + message);
  }
  void closed(web::BrowserId browser) override { note("closed " + std::to_string(browser)); }

  // The condition is tested before any waiting, so a line noted earlier returns true at once.
  // False means that 10 seconds passed without it.
  bool waitFor(const std::string& line) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return has(line); });
  }
  // Answers at once, for loops that have work to do between looks.
  bool seen(const std::string& line) {
    std::lock_guard lock(mutex_);
    return has(line);
  }

 private:
  // The caller must hold mutex_; locking it here again would deadlock, as std::mutex is not
  // recursive.
  bool has(const std::string& line) const {
    for (const auto& seen : lines_)
      if (seen == line) return true;
    return false;
  }
  void note(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_. Lines are not removed, so a wait for text that was already noted once
  // proves nothing new.
  std::vector<std::string> lines_;
};

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(web::WebConfig{}); }

  // Replaces the running server, so a test can call it again with its own limits. The assets given
  // are overwritten with the one test page.
  void start(web::WebConfig config) {
    // The old server goes before the new one starts, so the two do not run side by side on the
    // same panel.
    server_.reset();
    config.assets = {{"/", "text/html; charset=utf-8", PAGE}};
    auto started = web::WebServer::start(config, panel_);
    ASSERT_TRUE(started.server) << started.error;
    server_ = std::move(started.server);
  }

  // The port is asked of the running server, so these strings stay right after start() has
  // replaced it.
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::string origin() const { return "http://" + host(); }
  std::string livePath() const { return "/live?token=" + server_->token(); }

  // Sends `bytes` on a new connection and reads until the server closes it or has sent a whole
  // reply with a body of `expectBody` bytes at most.
  std::string exchange(const std::string& bytes) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->port()));
    boost::system::error_code error;
    // A failed write is not thrown: the server may refuse and close before it has taken all the
    // bytes, and its reply is still wanted. The read below then overwrites the error.
    net::write(socket, net::buffer(bytes), error);
    std::string reply;
    std::array<char, 4096> chunk{};
    for (;;) {
      const std::size_t got = socket.read_some(net::buffer(chunk), error);
      reply.append(chunk.data(), got);
      if (error) break;
      // One whole reply is enough; keep-alive connections are not waited out.
      const auto headEnd = reply.find("\r\n\r\n");
      const auto length = reply.find("Content-Length: ");
      // The length counts as a header when it stands before the blank line; the same words in a
      // body are ignored.
      if (headEnd != std::string::npos && length != std::string::npos && length < headEnd) {
        const std::size_t body = std::stoul(reply.substr(length + 16));
        // The 4 is the blank line's \r\n\r\n. With the head ending at offset 100 and the 35-byte
        // test page as body, the reply is whole at 139 bytes.
        if (reply.size() >= headEnd + 4 + body) break;
      }
    }
    return reply;
  }

  // `extra` holds whole header lines, each with its own \r\n, since the Connection line follows it
  // directly.
  std::string get(const std::string& target, const std::string& hostHeader,
                  const std::string& extra = "") {
    return exchange("GET " + target + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n" + extra +
                    "Connection: close\r\n\r\n");
  }

  static std::string statusLine(const std::string& reply) {
    // A reply with no line end comes back whole, and an empty one stays empty, so the comparison
    // fails with what did arrive.
    return reply.substr(0, reply.find("\r\n"));
  }

  // A browser's live connection, open.
  struct Browser {
    // Declared before the stream that runs on it, so it is built first and destroyed last.
    net::io_context io;
    websocket::stream<tcp::socket> ws{io};
  };
  // Connects and completes the handshake, which throws when refused, so a returned browser is open
  // on the client's side. The panel may hear of it a little later.
  std::unique_ptr<Browser> openBrowser() {
    auto browser = std::make_unique<Browser>();
    browser->ws.next_layer().connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->port()));
    const std::string from = origin();
    // Beast does not send an Origin by itself as a browser would; without this one the live path
    // is refused.
    browser->ws.set_option(websocket::stream_base::decorator(
        [from](websocket::request_type& request) { request.set(http::field::origin, from); }));
    browser->ws.handshake(host(), livePath());
    return browser;
  }

  RecordingPanel panel_;
  // Declared after panel_, so it is destroyed first and the panel outlives the server that calls
  // it.
  std::unique_ptr<web::WebServer> server_;
};

TEST_F(WebServerTest, ServesThePageWithoutTokenAndNothingToOtherSites) {
  const std::string reply = get("/", host());
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find(std::string(PAGE)), std::string::npos);
  EXPECT_NE(reply.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
  EXPECT_NE(reply.find("X-Frame-Options: DENY"), std::string::npos);
  EXPECT_EQ(reply.find("Access-Control-"), std::string::npos);
  // The token sits in the fragment, which a browser keeps to itself and does not send with the
  // request for the page.
  EXPECT_EQ(server_->url(), "http://" + host() + "/#token=" + server_->token());
}

TEST_F(WebServerTest, RefusesEachRequestThatDoesNotBelongWithItsReason) {
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status;
    const char* reason;
  };
  // The foreign Origin comes with the right token, so the origin alone decides. The non-HTTP bytes
  // need their length of 11 spelled out, as a zero among them would end the string early. The long
  // body announces 1,000,000 bytes and sends 1,000, so the refusal must come without waiting for
  // the rest.
  const Case cases[] = {
      {"foreign Host",
       "GET / HTTP/1.1\r\nHost: rebound.invalid:" + std::to_string(server_->port()) + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "is not the address this panel listens on"},
      {"live without token",
       "GET /live HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin() + "\r\n" + upgrade +
           "\r\n",
       "HTTP/1.1 401 Unauthorized", "token"},
      {"live from a foreign Origin",
       "GET " + livePath() + " HTTP/1.1\r\nHost: " + host() +
           "\r\nOrigin: http://attacker.invalid\r\n" + upgrade + "\r\n",
       "HTTP/1.1 403 Forbidden", "is not this panel's"},
      {"malformed", "GET / HTTP/1.1\r\nHost " + host() + "\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "malformed request"},
      {"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "malformed request"},
      {"head too long",
       "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Filler: " + std::string(20'000, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "head is too long"},
      {"body too long",
       "POST / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 1000000\r\n\r\n" +
           std::string(1000, 'b'),
       "HTTP/1.1 413 Payload Too Large", "body is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own connection, so one refusal cannot disturb the next.
    const std::string reply = exchange(c.request);
    EXPECT_EQ(statusLine(reply), c.status);
    EXPECT_NE(reply.find(c.reason), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Upgrade: websocket"), std::string::npos);
  }
  // It goes on serving.
  EXPECT_EQ(statusLine(get("/", host())), "HTTP/1.1 200 OK");
  // No browser was let in by any of them.
  auto browser = openBrowser();
  EXPECT_TRUE(panel_.waitFor("opened 1"));
}

TEST_F(WebServerTest, CarriesMessagesBothWaysAndHearsABrowserGo) {
  auto browser = openBrowser();
  // The number 1 is used for sending below, so the panel must have heard of the browser first.
  ASSERT_TRUE(panel_.waitFor("opened 1"));
  browser->ws.write(net::buffer(std::string(R"({"request":"get"})")));
  EXPECT_TRUE(panel_.waitFor(R"(1 said {"request":"get"})"));

  server_->send(1, "to one");
  server_->broadcast("to all");
  beast::flat_buffer buffer;
  browser->ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "to one");
  // read() appends to the buffer; without this the second message would read "to oneto all".
  buffer.consume(buffer.size());
  browser->ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "to all");

  browser->ws.close(websocket::close_code::normal);
  EXPECT_TRUE(panel_.waitFor("closed 1"));
}

TEST_F(WebServerTest, TakesAsManyBrowsersAsItMayAndDropsOneThatStopsReading) {
  web::WebConfig config;
  config.maxBrowsers = 2;
  // Four of the 16 KiB chunks sent below make up this bound.
  config.maxUnsentBytes = 64 * 1024;
  start(config);
  auto reading = openBrowser();
  auto stalled = openBrowser();
  // Both places must be taken before the third tries, or it might be let in.
  ASSERT_TRUE(panel_.waitFor("opened 2"));
  Browser third;
  third.ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->port()));
  const std::string from = origin();
  third.ws.set_option(websocket::stream_base::decorator(
      [from](websocket::request_type& request) { request.set(http::field::origin, from); }));
  websocket::response_type refused;
  boost::system::error_code error;
  // openBrowser() would throw here; this form keeps the error and the HTTP response, whose status
  // is what matters.
  third.ws.handshake(refused, host(), livePath(), error);
  EXPECT_TRUE(error);
  EXPECT_EQ(refused.result_int(), 503);

  // The stalled browser reads nothing; what waits for it grows past its bound (the socket's own
  // buffers fill first) and it is dropped, while the other still gets every message.
  const std::string chunk(16 * 1024, 'x');
  int sent = 0;
  // 2000 chunks are about 31 MiB, a stop for the loop should the browser not be dropped.
  for (; sent < 2000 && !panel_.seen("closed 2"); ++sent) {
    server_->send(2, chunk);
    // After each 50 chunks the healthy browser gets one message and reads it, which shows the
    // backlog of the other does not hold it up.
    if (sent % 50 == 49) {
      server_->send(1, "still here");
      beast::flat_buffer buffer;
      reading->ws.read(buffer);
      ASSERT_EQ(beast::buffers_to_string(buffer.data()), "still here");
    }
  }
  EXPECT_TRUE(panel_.waitFor("closed 2"));
  // Dropped for its backlog (a megabyte or so at most), not for answering no ping in time.
  EXPECT_LT(sent, 200);
  // Its place is free again.
  auto another = openBrowser();
  // Numbers go on instead of being reused: the dropped browser was 2, and the refused one took
  // none.
  EXPECT_TRUE(panel_.waitFor("opened 3"));
}

TEST(WebServerStart, ListensOnLoopbackUnlessRemoteIsAllowed) {
  RecordingPanel panel;
  web::WebConfig config;
  config.host = "0.0.0.0";
  auto refused = web::WebServer::start(config, panel);
  EXPECT_FALSE(refused.server);
  EXPECT_EQ(refused.failure, web::WebStart::Failure::BadConfig);
  // The error must name the option that would permit this address, so the user learns what to
  // change.
  EXPECT_NE(refused.error.find("--web-allow-remote"), std::string::npos);

  config.host = "not an address";
  EXPECT_EQ(web::WebServer::start(config, panel).failure, web::WebStart::Failure::BadConfig);

  config.host = "::1";
  auto v6 = web::WebServer::start(config, panel);
  // A machine without IPv6 cannot listen on ::1, so a failed start is let pass here.
  if (v6.server) {
    EXPECT_EQ(v6.server->where(), "[::1]:" + std::to_string(v6.server->port()));
  }
}

}  // namespace
