#include "sim/control_connection.h"

#include <algorithm>
#include <utility>

#include "sim/asio_io.h"
#include "sim/control.h"

namespace sim {

using nlohmann::json;

namespace {

// Reading stops while this much is unsent: a client that sends requests without reading its
// replies waits for the kernel's buffers instead.
constexpr std::size_t READ_PAUSE_BACKLOG = 64 * 1024;
// A subscriber that leaves this much of its events unread is closed: the simulator does not
// keep a backlog without end for a client that has stopped reading. A client that asked for
// more than that in one reply (a whole rack's state: some 660 bytes a device) may leave twice its
// largest reply unread.
constexpr std::size_t MAX_BACKLOG = 4 * 1024 * 1024;

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

}  // namespace

ControlConnection::ControlConnection(ControlHost& host, std::uint64_t id, Socket socket)
    : host_(host), name_("control client " + std::to_string(id) + " "), socket_(std::move(socket)) {
  caller_.deliver = [this](const Event& event) { send(eventJson(event)); };
}

void ControlConnection::start() {
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  watch();
}

void ControlConnection::refuse(const json& line) {
  closeWhenSent_ = true;
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  send(line);
}

void ControlConnection::watch() {
  readMore();
  if (!gone_ && !writing_ && !unsent_.empty()) {
    writing_ = true;
    socket_.async_wait(
        asio::socket_base::wait_write,
        [self = shared_from_this()](const std::error_code& error) { self->onWritable(error); });
  }
}

void ControlConnection::readMore() {
  if (gone_ || reading_ || closeWhenSent_ || unsent_.size() >= READ_PAUSE_BACKLOG) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(input_), [self = shared_from_this()](
                                                    const std::error_code& error, std::size_t got) {
    self->onRead(error, got);
  });
}

void ControlConnection::onRead(const std::error_code& error, std::size_t got) {
  reading_ = false;
  if (gone_ || error == asio::error::operation_aborted) return;
  if (error) {
    host_.console().traffic([&] { return name_ + "disconnected"; });
    close("disconnected");
    return;
  }
  // The replies go out once every line that came is answered and the next read is asked for:
  // then nothing is left to do between a reply and whatever its client sends next.
  batching_ = true;
  take(std::string_view(input_.data(), got));
  batching_ = false;
  readMore();
  if (!writing_) flush();
  watch();
}

void ControlConnection::onWritable(const std::error_code& error) {
  writing_ = false;
  if (gone_ || error == asio::error::operation_aborted) return;
  flush();
  watch();
}

// Cuts what came into lines; a line longer than the limit is answered once with an error and
// the rest of it, up to its end of line, is thrown away.
void ControlConnection::take(std::string_view bytes) {
  while (!bytes.empty() && !gone_) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!skipping_) {
      if (line_.size() + piece.size() > MAX_CONTROL_LINE) {
        skipping_ = true;
        line_.clear();
        send(errorReply("", nullptr,
                        "a request line is longer than " + std::to_string(MAX_CONTROL_LINE) +
                            " bytes: skipped to its end"));
      } else {
        line_.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
    if (skipping_) {
      skipping_ = false;
    } else {
      const std::string line = std::move(line_);
      line_.clear();
      handle(line);
    }
  }
}

void ControlConnection::handle(std::string_view line) {
  line = trimmed(line);
  host_.console().traffic([&] { return name_ + "request: " + std::string(line); });
  const json reply = host_.core().execute(line, &caller_);
  host_.console().traffic([&] {
    return name_ + "reply: " +
           (reply.value("ok", false) ? std::string("ok")
                                     : "error: " + reply.value("reason", std::string()));
  });
  send(reply, true);
}

void ControlConnection::send(const json& line, bool answer) {
  if (gone_) return;
  const std::size_t before = unsent_.size();
  unsent_ += jsonLine(line);
  unsent_ += '\n';
  if (answer) largestAnswer_ = std::max(largestAnswer_, unsent_.size() - before);
  if (unsent_.size() > std::max(MAX_BACKLOG, 2 * largestAnswer_)) {
    host_.console().notice(name_ + "closed: it left " + std::to_string(unsent_.size()) +
                           " bytes of replies and events unread");
    close("unread");
    return;
  }
  if (batching_) return;
  if (!writing_) flush();
  watch();
}

void ControlConnection::flush() {
  if (gone_) return;
  if (sendWhatFits(socket_, unsent_) == SendOutcome::Failed) {
    host_.console().traffic([&] { return name_ + "disconnected"; });
    close("disconnected");
  } else if (unsent_.empty() && closeWhenSent_) {
    close("refused");
  }
}

void ControlConnection::close(std::string_view) {
  if (gone_) return;
  const auto self = shared_from_this();
  gone_ = true;
  host_.core().leave(caller_);
  std::error_code ignored;
  socket_.close(ignored);
  host_.controlClosed(*this);
}

}  // namespace sim
