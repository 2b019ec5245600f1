/*
 * Winsock versions of the same two loopback fixtures. Winsock is started once per process, and
 * each SOCKET is stored in the int fd_ field shared with the POSIX code. Both sockets request
 * exclusive address use, so binding fails while another socket holds the port. The watch thread
 * polls the listener with WSAPoll until the destructor sets stop_.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "support/LoopbackPorts.h"

namespace mirevo::test {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void StartSockets() {
  // The static initializer runs WSAStartup once, thread-safely, and remembers the outcome. If that
  // first start failed, every later call throws.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("Winsock did not start");
}

// Windows lets SO_REUSEADDR take a port that another socket holds; exclusive use is the
// POSIX meaning of a plain bind.
SOCKET ExclusiveSocket() {
  StartSockets();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // A failed socket is handed back as INVALID_SOCKET for the caller to test.
  if (s == INVALID_SOCKET) return s;
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

}  // namespace

RefusingPort::RefusingPort() {
  const SOCKET s = ExclusiveSocket();
  sockaddr_in addr = Loopback(0);
  int length = sizeof addr;
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    throw std::runtime_error("cannot reserve a loopback port");
  }
  // The SOCKET is kept in the int field and cast back to SOCKET wherever it is used.
  fd_ = static_cast<int>(s);
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::closesocket(static_cast<SOCKET>(fd_)); }

PortWatch::PortWatch(int port) {
  const SOCKET s = ExclusiveSocket();
  sockaddr_in addr = Loopback(port);
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, 8) != 0) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    return;
  }
  fd_ = static_cast<int>(s);
  acceptor_ = std::thread([this] {
    // fd_ is set before the thread is created, so the thread reads its final value once, here.
    const SOCKET listener = static_cast<SOCKET>(fd_);
    while (!stop_) {
      WSAPOLLFD p{};
      p.fd = listener;
      p.events = POLLRDNORM;
      // A 50 ms poll bounds how long the destructor's join waits after stop_ is set.
      if (::WSAPoll(&p, 1, 50) <= 0) continue;
      const SOCKET c = ::accept(listener, nullptr, nullptr);
      if (c != INVALID_SOCKET) {
        ++connections_;
        ::closesocket(c);
      }
    }
  });
}

PortWatch::~PortWatch() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (fd_ >= 0) ::closesocket(static_cast<SOCKET>(fd_));
}

}  // namespace mirevo::test
