/*
 * Serves a panel's page over HTTP and keeps a WebSocket open to each browser, all as coroutines on
 * one thread. accept() hands each connection to serve(), which has the gate judge every request it
 * can read and answers with an asset, a refusal or live(). live() registers a Browser, reports to
 * the Panel from that thread, and reads until the browser ends, while enqueue() and write() send
 * its messages. Other threads reach this state only by posting work, so connections and browsers
 * need no lock; the mutex guards posting against stopping. start() must finish its setup before
 * the thread runs, and stop() joins it before taking anything apart.
 */
#include "web/server.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "web/gate.h"

namespace web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Counts a connection while it lives.
struct Counted {
  explicit Counted(std::size_t& count) : count_(count) { ++count_; }
  ~Counted() { --count_; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  // Refers to the server's count, which must outlive the coroutine holding this, even one
  // destroyed in the middle of a wait.
  std::size_t& count_;
};

namespace {

// Makes each awaited operation return its error in a tuple rather than throw, so every co_await
// here is followed by its own handling of the error.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// A connection that sends no whole request in this long is closed (one that trickles its head
// in a byte at a time holds a connection no longer than this).
constexpr auto REQUEST_TIME = std::chrono::seconds(10);
// What a refused connection may still send before it is closed.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t MAX_LINGER_BYTES = 1024 * 1024;
// A browser that answers no ping in this long has gone.
constexpr auto BROWSER_IDLE_TIME = std::chrono::seconds(30);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The view points into `request`, which must outlive it. An absent field gives none, while a field
// present but empty gives an empty view; the gate is told the difference.
std::optional<std::string_view> field(const Request& request, http::field name) {
  const auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

// What the panel's pages may do: their own scripts and styles, a live connection to where they
// came from, nothing from elsewhere, not to be framed.
void secure(Response& response) {
  response.set(http::field::server, "corvane-dio");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Content-Security-Policy",
               "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
               "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

Response refusal(int status, const std::string& reason, unsigned version) {
  Response response{static_cast<http::status>(status), version};
  secure(response);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = reason + "\n";
  // Makes serve() close the connection after the reply.
  response.keep_alive(false);
  // Works out Content-Length from the body, so it comes after the body is set.
  response.prepare_payload();
  return response;
}

// A request that could not be read: its status and why.
std::pair<int, std::string> unreadable(const beast::error_code& error) {
  if (error == http::error::header_limit) return {431, "the request's head is too long"};
  if (error == http::error::body_limit) return {413, "the request's body is too long"};
  return {400, "malformed request: " + error.message()};
}

}  // namespace

// One browser's live connection. Messages to it wait in a queue, written one at a time.
struct Browser : std::enable_shared_from_this<Browser> {
  Browser(BrowserId browserId, websocket::stream<beast::tcp_stream> socket)
      : id(browserId), ws(std::move(socket)) {}
  BrowserId id;
  websocket::stream<beast::tcp_stream> ws;
  // Shared strings let a broadcast queue one copy of its text for all browsers.
  std::deque<std::shared_ptr<const std::string>> queue;
  // The bytes of all queued messages, the one being written included.
  std::size_t unsent = 0;
  // True while a write() coroutine runs for this browser: a WebSocket stream takes one write at a
  // time.
  bool writing = false;
  // Set once, by close(). Coroutines still holding the browser look at it after a wait to learn
  // that it ended meanwhile.
  bool gone = false;
};

struct WebServer::Impl {
  explicit Impl(Panel& p) : panel(p) {}

  net::awaitable<void> accept();
  net::awaitable<void> serve(tcp::socket socket);
  net::awaitable<void> linger(beast::tcp_stream& stream);
  net::awaitable<void> live(websocket::stream<beast::tcp_stream> ws, Request request);
  net::awaitable<void> write(std::shared_ptr<Browser> browser);
  void enqueue(Browser& browser, std::shared_ptr<const std::string> message);
  void close(Browser& browser);

  Panel& panel;
  // Held by pointer so that stop() can destroy the loop, and the coroutines in it, before the
  // other members. The 1 tells Asio that a single thread runs it.
  std::unique_ptr<net::io_context> io = std::make_unique<net::io_context>(1);
  std::optional<tcp::acceptor> acceptor;
  std::optional<Gate> gate;
  std::map<std::string, Asset, std::less<>> assets;
  std::size_t maxBrowsers = DEFAULT_MAX_BROWSERS;
  std::size_t maxUnsent = DEFAULT_MAX_UNSENT_BYTES;
  std::size_t connections = 0;
  std::map<BrowserId, std::shared_ptr<Browser>> browsers;
  // Ids are not used again, so a late message for a closed browser finds nobody rather than a
  // newer one. 0 is never given out.
  BrowserId nextBrowser = 1;
  std::string where;
  bool remote = false;
  std::uint16_t port = 0;
  std::thread thread;
  std::mutex mutex;  // held while posting and while stopping
  bool running = false;
};

WebServer::WebServer() = default;
WebServer::~WebServer() {
  stop();
}

WebStart WebServer::start(const WebConfig& config, Panel& panel) {
  WebStart result;
  const auto fail = [&](WebStart::Failure failure, std::string error) {
    result.failure = failure;
    result.error = std::move(error);
    return std::move(result);
  };
  beast::error_code error;
  net::ip::address address = config.host == "localhost"
                                 ? net::ip::address(net::ip::address_v4::loopback())
                                 : net::ip::make_address(config.host, error);
  if (error) return fail(WebStart::Failure::BadConfig, config.host + " is not an IP address");
  // Decided before a socket is opened, so a refused address is never listened on.
  if (!address.is_loopback() && !config.allowRemote)
    return fail(WebStart::Failure::BadConfig,
                "the panel would listen on " + address.to_string() +
                    ", which other machines may reach: it takes a loopback address (127.0.0.0/8, "
                    "::1) unless remote browsers are allowed (--web-allow-remote)");

  std::unique_ptr<WebServer> server(new WebServer());
  server->impl_ = std::make_unique<Impl>(panel);
  Impl& impl = *server->impl_;
  impl.maxBrowsers = config.maxBrowsers;
  impl.maxUnsent = config.maxUnsentBytes;
  const tcp::endpoint endpoint(address, config.port);
  impl.acceptor.emplace(*impl.io);
  // Reads `error` by reference, so it reports the step that has just failed.
  const auto listenError = [&](const char* what) {
    return fail(WebStart::Failure::Listen, endpoint.address().to_string() + ":" +
                                               std::to_string(config.port) + ": " + what + ": " +
                                               error.message());
  };
  impl.acceptor->open(endpoint.protocol(), error);
  if (error) return listenError("open");
  impl.acceptor->set_option(net::socket_base::reuse_address(true), error);
  if (error) return listenError("reuse");
  impl.acceptor->bind(endpoint, error);
  if (error) return listenError("bind");
  impl.acceptor->listen(net::socket_base::max_listen_connections, error);
  if (error) return listenError("listen");
  // Read back from the socket, since a configured port of 0 lets the system choose. The gate and
  // the URL need the real number.
  impl.port = impl.acceptor->local_endpoint().port();
  // An IPv6 address needs brackets before a port: ::1 and 8080 give "[::1]:8080".
  const std::string shown = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  impl.where = shown + ":" + std::to_string(impl.port);
  impl.remote = !address.is_loopback();

  std::set<std::string, std::less<>> paths;
  for (const Asset& asset : config.assets) {
    paths.insert(asset.path);
    // The gate's paths and this map come from the same list, which serve() relies on when it looks
    // an asset up. If a path is listed twice, the first asset is kept.
    impl.assets.emplace(asset.path, asset);
  }
  impl.gate.emplace(
      Listening{address.to_string(), impl.port, address.is_loopback(), address.is_unspecified()},
      config.token.empty() ? makeToken() : config.token, std::move(paths));

  // Spawned before the loop runs: with no work waiting, run() would return at once and the thread
  // would end.
  net::co_spawn(*impl.io, impl.accept(), net::detached);
  impl.running = true;
  // `impl` refers to the heap object, which stays put when `server` is moved into the result.
  impl.thread = std::thread([&impl] { impl.io->run(); });
  result.server = std::move(server);
  return result;
}

// May be called again: the second time the thread is no longer joinable and the loop is not
// touched. It must not be called on the server's own thread, which it joins.
void WebServer::stop() {
  if (!impl_) return;
  std::unique_lock lock(impl_->mutex);
  if (impl_->running) {
    impl_->running = false;
    impl_->io->stop();
  }
  // Released before the join, because work still running on the thread may call post(), which
  // takes this mutex.
  lock.unlock();
  // From here nothing else runs on the loop, so the browsers can be cleared without close(). The
  // panel therefore gets no closed() for browsers still open at a stop.
  if (impl_->thread.joinable()) impl_->thread.join();
  // Every socket goes before the loop: the connections' coroutines, which hold the rest, are
  // destroyed with it, while what they refer to still stands.
  impl_->browsers.clear();
  impl_->acceptor.reset();
  impl_->io.reset();
}

std::uint16_t WebServer::port() const {
  return impl_->port;
}
const std::string& WebServer::where() const {
  return impl_->where;
}
const std::string& WebServer::token() const {
  return impl_->gate->token();
}
std::string WebServer::url() const {
  return "http://" + impl_->where + "/#token=" + token();
}
bool WebServer::isRemote() const {
  return impl_->remote;
}

// The mutex spans the check and the post, so stop() cannot destroy the loop between them. After a
// stop the work is dropped silently. An exception leaving `work` would pass through run() and end
// the process.
void WebServer::post(std::function<void()> work) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->running) net::post(*impl_->io, std::move(work));
}

void WebServer::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->running) return;
  auto timer = std::make_shared<net::steady_timer>(*impl_->io, delay);
  // The handler holds the timer, which would otherwise be destroyed on return and cancel the wait.
  // A timer still waiting when the loop is destroyed never runs its work.
  timer->async_wait([timer, work = std::move(work)](const beast::error_code& error) {
    if (!error) work();
  });
}

void WebServer::send(BrowserId browser, std::string message) {
  auto shared = std::make_shared<const std::string>(std::move(message));
  // The browser is looked up on the server's thread, the only one to touch the map, so an unknown
  // or closed id just loses the message. The text is shared because std::function needs a callable
  // it can copy.
  post([impl = impl_.get(), browser, shared] {
    if (const auto found = impl->browsers.find(browser); found != impl->browsers.end())
      impl->enqueue(*found->second, shared);
  });
}

void WebServer::broadcast(std::string message) {
  auto shared = std::make_shared<const std::string>(std::move(message));
  post([impl = impl_.get(), shared] {
    // A browser dropped for its backlog leaves the map: walk a copy.
    std::vector<std::shared_ptr<Browser>> all;
    for (const auto& entry : impl->browsers) all.push_back(entry.second);
    for (const auto& browser : all) impl->enqueue(*browser, shared);
  });
}

void WebServer::drop(BrowserId browser) {
  post([impl = impl_.get(), browser] {
    // Closes without sending what is still queued.
    if (const auto found = impl->browsers.find(browser); found != impl->browsers.end())
      impl->close(*found->second);
  });
}

net::awaitable<void> WebServer::Impl::accept() {
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(use_tuple);
    // The acceptor was cancelled or closed, so no more connections will come.
    if (error == net::error::operation_aborted) co_return;
    // Out of descriptors, or a connection reset while queued: the next one may do.
    if (error) continue;
    // Beyond the limit a connection is closed without a reply, which keeps it from costing a
    // coroutine and its buffers.
    if (connections >= MAX_CONNECTIONS) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    net::co_spawn(*io, serve(std::move(socket)), net::detached);
  }
}

net::awaitable<void> WebServer::Impl::serve(tcp::socket socket) {
  // Lives in this coroutine's frame, so a live connection, awaited below, stays counted until it
  // ends.
  const Counted counted(connections);
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests: a read may bring in the start of the next request, which the next parser
  // must find here.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser reads one message, so each request gets a new one with its limits set again.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(MAX_HEAD_BYTES));
    parser.body_limit(MAX_BODY_BYTES);
    // One deadline for the request and the reply that follows, not for each read. It also closes a
    // kept-alive connection that stays idle.
    stream.expires_after(REQUEST_TIME);
    auto [error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
    // The client has gone, fell silent or the wait was cancelled: there is no request to answer.
    if (error == http::error::end_of_stream || error == beast::error::timeout ||
        error == net::error::operation_aborted || error == net::error::connection_reset)
      break;
    if (error) {
      const auto [status, reason] = unreadable(error);
      // The request's own version may never have been read, so the reply uses HTTP/1.1.
      Response response = refusal(status, reason, 11);
      co_await http::async_write(stream, response, use_tuple);
      co_await linger(stream);
      co_return;
    }
    Request request = parser.release();
    // These views, and those passed to the gate, point into `request`, which must not be moved or
    // changed before the verdict.
    const std::optional<std::string_view> host = field(request, http::field::host);
    const std::optional<std::string_view> origin = field(request, http::field::origin);
    const Verdict verdict = gate->judge(RequestFacts{
        std::string_view(request.method_string().data(), request.method_string().size()),
        std::string_view(request.target().data(), request.target().size()), host, origin,
        websocket::is_upgrade(request)});
    if (verdict.kind == Verdict::Kind::Live) {
      if (browsers.size() >= maxBrowsers) {
        Response response = refusal(503, "as many browsers as the panel takes are open", 11);
        co_await http::async_write(stream, response, use_tuple);
        break;
      }
      // The WebSocket stream keeps its own timeouts, and the deadline set for the request would
      // otherwise cut the live connection off.
      stream.expires_never();
      co_await live(websocket::stream<beast::tcp_stream>(std::move(stream)), std::move(request));
      // `stream` has been moved from, so the shutdown at the end must not be reached.
      co_return;
    }
    Response response;
    if (verdict.kind == Verdict::Kind::Refused) {
      response = refusal(verdict.status, verdict.reason, request.version());
    } else {
      // Not checked for end(): this counts on the gate naming an asset only by a path it was
      // given.
      const Asset& asset = assets.find(verdict.path)->second;
      response = Response{http::status::ok, request.version()};
      secure(response);
      response.set(http::field::content_type, asset.contentType);
      response.body() = asset.body;
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      // Cleared after prepare_payload(), so a HEAD reply to a 1,200-byte page says Content-Length:
      // 1200 and carries no body.
      if (request.method() == http::verb::head) response.body().clear();
    }
    const bool keepAlive = response.keep_alive();
    auto [writeError, written] = co_await http::async_write(stream, response, use_tuple);
    if (writeError || !keepAlive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// After a refusal of a request not read whole: the rest it sends is read and let go for a
// moment, since closing with bytes unread would reset the connection and could lose the reply.
net::awaitable<void> WebServer::Impl::linger(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Set once for the whole loop, so a client sending slowly cannot prolong it.
  stream.expires_after(LINGER_TIME);
  std::array<char, 4096> discard{};
  for (std::size_t left = MAX_LINGER_BYTES; left > 0;) {
    auto [error, got] = co_await stream.async_read_some(net::buffer(discard), use_tuple);
    if (error) break;
    // The smaller of the two is taken since `left` is unsigned: with 1,000 left and 4,096 read it
    // ends at 0 instead of wrapping round.
    left -= std::min(left, got);
  }
}

net::awaitable<void> WebServer::Impl::live(websocket::stream<beast::tcp_stream> ws,
                                           Request request) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = REQUEST_TIME;
  timeouts.idle_timeout = BROWSER_IDLE_TIME;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  // A longer message makes the read fail, which ends the browser.
  ws.read_message_max(MAX_MESSAGE_BYTES);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(http::field::server, "corvane-dio");
  }));
  // serve() has already read the upgrade request off the socket, so it is handed over here instead
  // of being read again.
  auto [acceptError] = co_await ws.async_accept(request, use_tuple);
  if (acceptError) co_return;
  ws.text(true);
  auto browser = std::make_shared<Browser>(nextBrowser++, std::move(ws));
  // Registered before opened(), so that what the panel sends from there finds the browser.
  browsers.emplace(browser->id, browser);
  panel.opened(browser->id);
  beast::flat_buffer buffer;
  while (!browser->gone) {
    auto [error, read] = co_await browser->ws.async_read(buffer, use_tuple);
    if (error) break;
    // Binary messages are dropped unanswered.
    if (browser->ws.got_text())
      panel.received(browser->id, beast::buffers_to_string(buffer.data()));
    // Without this the next message would be appended to the last one.
    buffer.consume(buffer.size());
  }
  // Does nothing if the browser was closed elsewhere, so closed() is called once however the
  // connection ended.
  close(*browser);
}

void WebServer::Impl::enqueue(Browser& browser, std::shared_ptr<const std::string> message) {
  if (browser.gone) return;
  browser.unsent += message->size();
  // A browser too far behind is closed, not sent a stream with gaps. With a limit of 1,000 and 900
  // waiting, a message of 100 is queued and one of 150 closes it.
  if (browser.unsent > maxUnsent) {
    close(browser);
    return;
  }
  browser.queue.push_back(std::move(message));
  if (!browser.writing) {
    browser.writing = true;
    net::co_spawn(*io, write(browser.shared_from_this()), net::detached);
  }
}

// Taking the pointer by value keeps the browser alive after close() has removed it from the map.
net::awaitable<void> WebServer::Impl::write(std::shared_ptr<Browser> browser) {
  while (!browser->gone && !browser->queue.empty()) {
    // A share of its own: close() may clear the queue during the write, and the bytes must stand
    // until it ends.
    const std::shared_ptr<const std::string> message = browser->queue.front();
    auto [error, written] = co_await browser->ws.async_write(net::buffer(*message), use_tuple);
    // Closed while the write was under way, which may still have ended well: the queue it was
    // taken from is gone.
    if (browser->gone) break;
    if (error) {
      close(*browser);
      break;
    }
    // Taken off only once written, so unsent still counts a message under way.
    browser->queue.pop_front();
    browser->unsent -= message->size();
  }
  // No wait lies between finding the queue empty and this line, so on the one thread enqueue()
  // cannot add a message that nobody would write.
  browser->writing = false;
}

// Ends a browser at once: its socket is closed under any read or write, which then end too.
void WebServer::Impl::close(Browser& browser) {
  if (browser.gone) return;
  // Set first, so that the reads and writes ended by closing the socket find the browser gone.
  browser.gone = true;
  browser.queue.clear();
  beast::error_code ignored;
  beast::get_lowest_layer(browser.ws).socket().close(ignored);
  const BrowserId id = browser.id;
  browsers.erase(id);  // may end `browser`'s life: nothing of it is used after this
  // Called last, when the id is already out of the map: anything the panel sends to it from there
  // is dropped.
  panel.closed(id);
}

}  // namespace web
