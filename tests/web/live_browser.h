#pragma once
// A browser's WebSocket to a panel, for the panels' tests: /live opened as the page opens it
// (its origin, the token), messages read with a bound on the wait, actions sent as the page's.
// A fixture derives from it beside ::testing::Test and calls open() once its panel serves.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "web/server.h"

namespace webtest {

class LiveBrowser {
 protected:
  void open(const web::WebServer& server) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    ws_.next_layer().connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
    const std::string origin = "http://" + server.where();
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      request.set(beast::http::field::origin, origin);
    }));
    ws_.handshake(server.where(), "/live?token=" + server.token());
  }

  // The next message; one that never comes fails the test instead of holding it up.
  nlohmann::json next() {
    namespace beast = boost::beast;
    beast::flat_buffer buffer;
    std::optional<beast::error_code> read;
    ws_.async_read(buffer, [&](beast::error_code error, std::size_t) { read = error; });
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
    if (!read) {
      ws_.next_layer().cancel();
      io_.restart();
      io_.run();
      throw std::runtime_error("no message from the panel within 5 s");
    }
    if (*read) throw beast::system_error(*read);
    return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
  }
  // The next message of `kind`, passing over the others.
  nlohmann::json nextOf(const std::string& kind) {
    for (;;) {
      nlohmann::json message = next();
      if (message["kind"] == kind) return message;
    }
  }
  void send(const std::string& message) { ws_.write(boost::asio::buffer(message)); }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

}  // namespace webtest
