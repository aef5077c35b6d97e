#pragma once
// The panels' web server: HTTP/1.1 for the page and one WebSocket per browser for the live
// state and the actions, on Boost.Beast, on a thread and event loop of its own beside the
// engine's. A browser that is slow or gone costs that loop alone: the devices never wait for it.
//
//   web::WebConfig config;
//   config.port = 8080;
//   config.assets = {{"/", "text/html", PAGE}};
//   auto started = web::WebServer::start(config, panel);   // panel: a web::Panel
//   print(started.server->url());                          // http://127.0.0.1:8080/#token=...
//
// Who may come in is the Gate's to say (gate.h). Besides: a request's head and body are bounded
// and a connection that sends nothing for a while is closed; a malformed or oversized request is
// answered with a 4xx and its reason, and the server goes on; browsers at once are bounded; a
// browser that does not read what it is sent is dropped once its backlog passes a bound.
//
// Threads. The Panel's calls come on the server's thread, one at a time. send(), broadcast(),
// drop() and post() may be called from any thread. stop(), and the destructor, close every
// connection and join the thread; they may not be called from a Panel's call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

using BrowserId = std::uint64_t;

inline constexpr std::size_t DEFAULT_MAX_BROWSERS = 8;
// HTTP connections at once, browsers among them: beyond, a new one is closed as it comes.
inline constexpr std::size_t MAX_CONNECTIONS = 64;
// A request's head, its body, and one message from a browser: a panel's are a few hundred bytes.
inline constexpr std::size_t MAX_HEAD_BYTES = 8 * 1024;
inline constexpr std::size_t MAX_BODY_BYTES = 16 * 1024;
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16 * 1024;
// What may wait for one browser before it is taken to have stopped reading and is dropped: a
// whole rack of 1,024 devices twice over.
inline constexpr std::size_t DEFAULT_MAX_UNSENT_BYTES = 8 * 1024 * 1024;

// A file of the page, built into the program.
struct Asset {
  std::string path;  // "/", "/panel.js"
  std::string contentType;
  std::string_view body;
};

// The program behind the panel. Its calls come on the server's thread.
class Panel {
 public:
  virtual void opened(BrowserId browser) = 0;
  virtual void received(BrowserId browser, std::string message) = 0;
  virtual void closed(BrowserId browser) = 0;

 protected:
  ~Panel() = default;
};

struct WebConfig {
  std::string host = "127.0.0.1";  // an IP address, or "localhost"
  std::uint16_t port = 0;          // 0: a free port
  bool allowRemote = false;        // else host must be a loopback address
  std::size_t maxBrowsers = DEFAULT_MAX_BROWSERS;
  std::size_t maxUnsentBytes = DEFAULT_MAX_UNSENT_BYTES;
  std::string token;  // empty: a new random one
  std::vector<Asset> assets;
};

class WebServer;

struct WebStart {
  enum class Failure { None, BadConfig, Listen };
  std::unique_ptr<WebServer> server;  // none on failure
  Failure failure = Failure::None;
  std::string error;
};

class WebServer {
 public:
  // Listens on the calling thread, then serves on a thread of its own; `panel` must outlive it.
  static WebStart start(const WebConfig& config, Panel& panel);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;
  void stop();

  std::uint16_t port() const;
  // "127.0.0.1:8080", "[::1]:8080": what the Host header must say.
  const std::string& where() const;
  const std::string& token() const;
  // http://127.0.0.1:8080/#token=...
  std::string url() const;
  // Whether other machines may reach it.
  bool isRemote() const;

  // A text message to one browser, or to every one; nothing when it has gone.
  void send(BrowserId browser, std::string message);
  void broadcast(std::string message);
  void drop(BrowserId browser);
  // Runs `work` on the server's thread; postAfter, once `delay` has passed (never once stopped).
  void post(std::function<void()> work);
  void postAfter(std::chrono::milliseconds delay, std::function<void()> work);

 private:
  WebServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a panel's start comes to: the panel serving, or why it is not.
template <class P>
struct PanelStart {
  std::unique_ptr<P> panel;  // none on failure
  WebStart::Failure failure = WebStart::Failure::None;
  std::string error;
};

// A panel with a web server of its own, which its static start() makes with serve().
class ServedPanel : public Panel {
 public:
  const WebServer& server() const { return *server_; }

 protected:
  ~ServedPanel() = default;

  // Serves `panel` as `config` says and hands it its server; on failure, the panel goes and
  // the failure is returned.
  template <class P>
  static PanelStart<P> serve(std::unique_ptr<P> panel, const WebConfig& config) {
    PanelStart<P> result;
    WebStart started = WebServer::start(config, *panel);
    if (!started.server) {
      result.failure = started.failure;
      result.error = std::move(started.error);
      return result;
    }
    static_cast<ServedPanel&>(*panel).server_ = std::move(started.server);
    result.panel = std::move(panel);
    return result;
  }

  std::unique_ptr<WebServer> server_;
};

}  // namespace web
