#pragma once
// One client of a simulated device: its bytes in, through its session, and the replies out with
// the timing faults asked for.
//
// The connection keeps its descriptor itself, watched by the event loop, rather than a
// QTcpSocket: a QTcpSocket takes the peer's end of input for the end of the connection and
// closes, so a client that shuts down its sending side after a request would lose the replies
// still owed to it.
//
// Its life is a few states, each event handled once per state:
//
//   Open      reading requests and answering them
//   Draining  no more input will be read (the peer has finished sending, or the reply budget is
//             spent): the requests already read are answered and every reply owed is sent
//   Closing   all sent; our sending side is shut down and the peer's last bytes are read and
//             dropped until it closes too, or for a short while at most, so that a close with
//             bytes unread cannot reset the connection before the peer has read its replies
//   Gone      closed; the object deletes itself
//
//   event            Open                  Draining             Closing          Gone
//   bytes in         answer, or drop junk  (not read)           dropped          -
//   end of input     -> Draining           (not read)           -> Gone          -
//   bytes written    send the rest         send the rest        -                -
//   reply timer      next piece or reply   next piece or reply  -                -
//   idle timer       -> Gone               -                    -                -
//   linger timer     -                     -                    -> Gone          -
//   error            -> Gone               -> Gone              -> Gone          -

#include <QBasicTimer>
#include <QObject>
#include <QSocketNotifier>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/console.h"
#include "sim/device.h"
#include "sim/options.h"
#include "sim/session.h"

namespace sim {

class ClientConnection : public QObject {
 public:
  // Takes over `fd`, a connected non-blocking socket, and closes it when it is gone, then calls
  // `closed`. `name` begins each of its lines ("client 3 ", "device 2 client 3 ").
  ClientConnection(int fd, std::string name, DeviceState& device, const Faults& faults,
                   int idleTimeoutS, const Console& console, std::function<void()> closed,
                   QObject* parent);
  ~ClientConnection() override;
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

 private:
  enum class State { Open, Draining, Closing, Gone };
  // Where the reply at the front of those owed stands.
  enum class Pace { Idle, Delaying, BetweenPieces };

  void timerEvent(QTimerEvent* event) override;

  // Events.
  void onReadable();
  void onWritable();
  void onReplyTimer();
  void onIdleTimeout();
  void onLingerEnd();

  // Does all that can be done now: sends what is due, answers what has come; then settles the
  // state and what the event loop watches.
  void pump();
  bool takeRequest();
  void sendFrontReply();
  void finishFrontReply();
  void settle();
  void watch();
  bool allSent() const { return owed_.empty() && pace_ == Pace::Idle && unsent_.empty(); }
  bool holdingBack() const;

  void queue(const Bytes& bytes, std::size_t from, std::size_t to);
  void flush();
  void drop();
  void close();

  const std::string name_;
  int fd_;
  const Faults& faults_;
  const int idleTimeoutS_;  // 0: none
  const Console& console_;
  const std::function<void()> closed_;
  ClientSession session_;
  State state_ = State::Open;
  Pace pace_ = Pace::Idle;
  bool inputEnded_ = false;  // the peer has shut down its sending side

  // Bytes read and not yet taken by the session: one read's worth at most.
  std::array<std::uint8_t, 4096> input_{};
  std::size_t inputBegin_ = 0;
  std::size_t inputEnd_ = 0;
  std::deque<Bytes> owed_;    // replies owed, in order; the front one is under way
  std::vector<char> unsent_;  // bytes the socket has not taken yet

  QSocketNotifier readable_;
  QSocketNotifier writable_;
  // Basic timers, each an id and nothing more until started: a fleet accepts thousands of clients
  // a second, most of which start none of them, and a QTimer each would cost every client three
  // objects of their own. Each is stopped as it fires: they are one-shot.
  QBasicTimer replyTimer_;   // the delay before a reply, or the gap between its two pieces
  QBasicTimer idleTimer_;    // Open, nothing owed: how long the client may stay quiet
  QBasicTimer lingerTimer_;  // Closing: how long the peer has to close its side
};

}  // namespace sim
