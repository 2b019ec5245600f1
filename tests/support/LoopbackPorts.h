#pragma once

#include <atomic>
#include <thread>

namespace mirevo::test {

// A loopback port that refuses every connection: it is bound without listening for the
// object's life, so no other program can take it meanwhile. Tests use it where a fixed
// port such as 1 could, on some machine, have a server behind it.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Watches a fixed loopback port (such as the built-in database port 3307) for connection
// attempts. When the port is free, it listens there and closes each connection at once,
// counting them. When another program already listens there (a developer's own database
// server), available() is false and nothing is watched: the test then checks only what
// holds whatever answers on that port.
class PortWatch {
 public:
  explicit PortWatch(int port);
  ~PortWatch();
  PortWatch(const PortWatch&) = delete;
  PortWatch& operator=(const PortWatch&) = delete;
  bool available() const { return fd_ >= 0; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
};

}  // namespace mirevo::test
