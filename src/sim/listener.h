#pragma once
// Where the simulator listens: a socket a device, on consecutive ports (or the first run of free
// ones found), and the control interface's; each takes its clients by itself and hands them on.
// Out of descriptors, every one of them pauses until a descriptor is free. Everything here runs
// on the one thread that runs the io_context.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/descriptor_limit.h"
#include "platform/sockets.h"
#include "sim/asio_io.h"
#include "sim/console.h"

namespace sim {

class Listeners;

// "127.0.0.1:5001", "[::1]:5001".
std::string endpointText(const asio::ip::address& address, std::uint16_t port);

// A listening socket that takes its clients by itself. Asio would accept for it, but out of
// descriptors (EMFILE) every listener's accept would fail in turn, and descriptors given back
// for the process's own use would be taken by the next: here a listener only waits until a
// client is there, and its Listeners say when it may take one.
class Listener {
 public:
  using TakeClient =
      std::function<void(platform::SocketHandle socket, const sockaddr_storage& peer)>;

  Listener(asio::io_context& io, Listeners& owner, TakeClient take);
  // On failure, `error` names the address and port, and why.
  bool open(const asio::ip::address& address, std::uint16_t port, std::string& error);
  void close();
  std::uint16_t port() const { return port_; }
  // Takes every client waiting, then waits for the next; stops when accepting must pause.
  void acceptNow();

 private:
  void wait();

  Listeners& owner_;
  Acceptor acceptor_;
  TakeClient take_;
  std::uint16_t port_ = 0;
  bool waiting_ = false;
};

class Listeners {
 public:
  using TakeDeviceClient =
      std::function<void(int device, platform::SocketHandle socket, const sockaddr_storage& peer)>;

  // `devices` listeners, each handing its clients to takeDeviceClient with its device's index.
  Listeners(asio::io_context& io, const Console& console, int devices,
            TakeDeviceClient takeDeviceClient);
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Opens the devices' listeners from `firstPort` on (0: the first run of free ports); on
  // failure, `error` says what failed and none is left open.
  bool openDevices(const asio::ip::address& address, std::uint16_t firstPort, std::string& error);
  // Opens the control interface's listener, which hands its clients to `take`.
  bool openControl(const asio::ip::address& address, std::uint16_t port, Listener::TakeClient take,
                   std::string& error);
  // Closes every listener and stops every timer of its own.
  void close();

  std::uint16_t port(int device) const;
  std::optional<std::uint16_t> controlPort() const;
  // One of the simulator's descriptors was closed: accepting may resume.
  void descriptorFreed();

  // For the listeners. Whether they must not take clients now.
  bool paused() const { return paused_; }
  // A listener could not take a client for want of descriptors (or of memory): `error`, the
  // system's error number.
  void acceptFailed(Listener& listener, int error);
  void waitForDescriptors(Listener& listener);

 private:
  std::size_t listenFrom(const asio::ip::address& address, std::uint16_t firstPort,
                         std::string& error);
  bool listenFleet(const asio::ip::address& address, std::string& error);
  void retryAfterAWhile();
  void resumeAccepting();

  asio::io_context& io_;
  ThrottledNotice pauses_;
  platform::DescriptorReserve reserve_;
  Timer retry_;
  std::vector<std::unique_ptr<Listener>> devices_;
  std::unique_ptr<Listener> control_;
  std::vector<Listener*> starved_;  // listeners waiting for a descriptor to be free
  bool paused_ = false;
  bool closed_ = false;
};

}  // namespace sim
