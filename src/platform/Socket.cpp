#include "platform/Socket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "core/Error.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace mirevo {

namespace {

#ifdef _WIN32
using NativeHandle = SOCKET;
constexpr int kSendFlags = 0;
constexpr int kSendMoreFlag = 0;
// Winsock has no per-call "do not wait": the socket is put into non-blocking mode for a
// bounded send instead.
constexpr int kDontWaitFlag = 0;
void SetNonBlocking(NativeHandle h, bool on) {
  u_long mode = on ? 1 : 0;
  ::ioctlsocket(h, FIONBIO, &mode);
}
constexpr int kShutdownSend = SD_SEND;
constexpr int kResetCode = WSAECONNRESET;
int LastSocketError() { return WSAGetLastError(); }
int PollSockets(WSAPOLLFD* fds, unsigned long count, int timeout) {
  return WSAPoll(fds, count, timeout);
}
using PollEntry = WSAPOLLFD;
void CloseNative(NativeHandle h) { ::closesocket(h); }
bool Interrupted(int) { return false; }
bool WouldBlock(int code) { return code == WSAEWOULDBLOCK || code == WSAETIMEDOUT; }
// A non-blocking send may take far more than the send buffer holds, however little the
// peer reads; sends of a bounded size keep a send time-out a deadline for real progress.
constexpr std::size_t kMaxSend = 256 * 1024;

// Winsock must be started once per process before the first call.
void StartSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw Error("Socket layer could not be started.");
}
#else
using NativeHandle = int;
// No SIGPIPE for a peer that has gone: the error comes back as EPIPE instead.
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kSendMoreFlag = MSG_MORE;
constexpr int kDontWaitFlag = MSG_DONTWAIT;
void SetNonBlocking(NativeHandle, bool) {}  // MSG_DONTWAIT asks it of each send
constexpr int kShutdownSend = SHUT_WR;
constexpr int kResetCode = ECONNRESET;
int LastSocketError() { return errno; }
int PollSockets(pollfd* fds, nfds_t count, int timeout) { return ::poll(fds, count, timeout); }
using PollEntry = pollfd;
void CloseNative(NativeHandle h) { ::close(h); }
bool Interrupted(int code) { return code == EINTR; }
bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
constexpr std::size_t kMaxSend = std::size_t{1} << 30;
void StartSockets() {}
#endif

// The texts of a network library: short English sentences.
std::string SocketErrorText(int code) {
  switch (code) {
#ifdef _WIN32
    case WSAECONNREFUSED:
      return "Connection refused.";
    case WSAECONNRESET:
      return "Connection reset by peer.";
    case WSAECONNABORTED:
      return "Connection aborted.";
    case WSAETIMEDOUT:
      return "Connection timed out.";
    case WSAEHOSTUNREACH:
      return "No route to host.";
    case WSAENETUNREACH:
      return "Network is unreachable.";
    case WSAENOTCONN:
      return "Not connected.";
    default:
      return "Socket error # " + std::to_string(code) + ".";
#else
    case ECONNREFUSED:
      return "Connection refused.";
    case ECONNRESET:
    case EPIPE:
      return "Connection reset by peer.";
    case ECONNABORTED:
      return "Connection aborted.";
    case ETIMEDOUT:
      return "Connection timed out.";
    case EHOSTUNREACH:
      return "No route to host.";
    case ENETUNREACH:
      return "Network is unreachable.";
    case ENOTCONN:
      return "Not connected.";
    default:
      return std::string("Socket error: ") + std::strerror(code) + ".";
#endif
  }
}

[[noreturn]] void ThrowSocketError(int code) { throw Error(SocketErrorText(code)); }

// Waits for the events on one socket; returns false when the time ran out.
bool WaitFor(NativeHandle h, short events, int timeoutMilliseconds) {
  PollEntry entry{};
  entry.fd = h;
  entry.events = events;
  for (;;) {
    const int n = PollSockets(&entry, 1, timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds);
    if (n > 0) return true;
    if (n == 0) return false;
    const int code = LastSocketError();
    if (!Interrupted(code)) ThrowSocketError(code);
  }
}

}  // namespace

TcpSocket::~TcpSocket() { close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)),
      sendTimeoutMilliseconds_(std::exchange(other.sendTimeoutMilliseconds_, 0)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    sendTimeoutMilliseconds_ = std::exchange(other.sendTimeoutMilliseconds_, 0);
  }
  return *this;
}

TcpSocket TcpSocket::Connect(const std::string& host, int port) {
  StartSockets();
  if (host.empty()) throw Error("Host name is empty.");
  if (port <= 0 || port > 65535) throw Error("Invalid port: " + std::to_string(port) + ".");

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
    throw Error("Host not found: " + host);
  struct AddressList {
    addrinfo* list;
    ~AddressList() { ::freeaddrinfo(list); }
  } owner{found};

  int lastError = 0;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    TcpSocket s(static_cast<Handle>(::socket(a->ai_family, a->ai_socktype, a->ai_protocol)));
    if (!s.isOpen()) {
      lastError = LastSocketError();
      continue;
    }
    int rc;
    do {
      rc = ::connect(static_cast<NativeHandle>(s.handle_), a->ai_addr,
                     static_cast<socklen_t>(a->ai_addrlen));
    } while (rc != 0 && Interrupted(LastSocketError()));
    if (rc == 0) {
      // Commands are small and wait for their replies: send each at once.
      int one = 1;
      ::setsockopt(static_cast<NativeHandle>(s.handle_), IPPROTO_TCP, TCP_NODELAY,
                   reinterpret_cast<const char*>(&one), sizeof one);
      return s;
    }
    lastError = LastSocketError();
  }
  ThrowSocketError(lastError);
}

bool TcpSocket::peerHasClosed() const noexcept {
  if (!isOpen()) return true;
  const NativeHandle h = static_cast<NativeHandle>(handle_);
  try {
    if (!WaitFor(h, POLLIN, 0)) return false;
  } catch (const Error&) {
    return true;
  }
  char c;
  const auto n = ::recv(h, &c, 1, MSG_PEEK);
  if (n > 0) return false;  // data waits to be read: still open
  if (n == 0) return true;  // orderly close
  return !WouldBlock(LastSocketError());
}

void TcpSocket::setSendTimeout(int milliseconds) {
  // Held here and applied by every send as a deadline for progress (SendBytes).
  sendTimeoutMilliseconds_ = milliseconds > 0 ? milliseconds : 0;
}

namespace {

// Sends every byte. With a time-out, the wait is a deadline for progress: it fails when
// no byte has been taken for that long, however many partial sends came before. (A
// blocking send bounded by SO_SNDTIMEO restarts its wait with every call, so a peer that
// stops reading would hold a transfer for several time-outs.)
void SendBytes(NativeHandle h, std::string_view bytes, int flags, int timeoutMilliseconds) {
  using Clock = std::chrono::steady_clock;
  const bool bounded = timeoutMilliseconds > 0;
  struct BlockingAgain {
    NativeHandle h;
    bool active;
    ~BlockingAgain() {
      if (active) SetNonBlocking(h, false);
    }
  } blockingAgain{h, bounded};
  if (bounded) {
    flags |= kDontWaitFlag;
    SetNonBlocking(h, true);
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (bounded) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !WaitFor(h, POLLOUT, static_cast<int>(left)))
        throw Error("Write timed out.");
    }
    const std::size_t rest = bytes.size() - sent;
    const int chunk = static_cast<int>(rest > kMaxSend ? kMaxSend : rest);
    const auto n = ::send(h, bytes.data() + sent, chunk, flags);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
      continue;
    }
    const int code = LastSocketError();
    if (n < 0 && Interrupted(code)) continue;
    if (n < 0 && WouldBlock(code)) {
      if (!bounded) throw Error("Write timed out.");
      continue;  // to the wait above
    }
    ThrowSocketError(n == 0 ? kResetCode : code);
  }
}

}  // namespace

void TcpSocket::sendAll(std::string_view bytes) {
  if (!isOpen()) throw Error("Not connected.");
  SendBytes(static_cast<NativeHandle>(handle_), bytes, kSendFlags, sendTimeoutMilliseconds_);
}

void TcpSocket::sendAllAndFinish(std::string_view bytes) {
  if (!isOpen()) throw Error("Not connected.");
  // With "more to come" the bytes wait in the send queue, and the end of the stream that
  // follows travels in the same segment.
  SendBytes(static_cast<NativeHandle>(handle_), bytes, kSendFlags | kSendMoreFlag,
            sendTimeoutMilliseconds_);
  shutdownSend();
}

std::optional<std::size_t> TcpSocket::receive(char* buffer, std::size_t size,
                                              int timeoutMilliseconds) {
  if (!isOpen()) throw Error("Not connected.");
  const NativeHandle h = static_cast<NativeHandle>(handle_);
  if (!WaitFor(h, POLLIN, timeoutMilliseconds)) return std::nullopt;
  const int chunk = static_cast<int>(size > (1u << 30) ? (1u << 30) : size);
  for (;;) {
    const auto n = ::recv(h, buffer, chunk, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int code = LastSocketError();
    if (!Interrupted(code)) ThrowSocketError(code);
  }
}

void TcpSocket::shutdownSend() noexcept {
  if (isOpen()) ::shutdown(static_cast<NativeHandle>(handle_), kShutdownSend);
}

void TcpSocket::abort() noexcept {
  if (!isOpen()) return;
  // A zero linger time makes the close send a reset (RFC 793, "ABORT").
  linger value{};
  value.l_onoff = 1;
  value.l_linger = 0;
  ::setsockopt(static_cast<NativeHandle>(handle_), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char*>(&value), sizeof value);
  close();
}

void TcpSocket::close() noexcept {
  if (!isOpen()) return;
  CloseNative(static_cast<NativeHandle>(handle_));
  handle_ = kNoHandle;
}

std::string TcpSocket::peerAddress() const {
  if (!isOpen()) return {};
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(static_cast<NativeHandle>(handle_), reinterpret_cast<sockaddr*>(&address),
                    &length) != 0)
    return {};
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

int TcpSocket::localPort() const {
  if (!isOpen()) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(static_cast<NativeHandle>(handle_), reinterpret_cast<sockaddr*>(&address),
                    &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

TcpListener::TcpListener(int port) {
  StartSockets();
  TcpSocket s(static_cast<TcpSocket::Handle>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  if (!s.isOpen()) ThrowSocketError(LastSocketError());
  const NativeHandle h = static_cast<NativeHandle>(s.handle_);
  int one = 1;
  ::setsockopt(h, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(h, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(h, 16) != 0)
    ThrowSocketError(LastSocketError());
  port_ = s.localPort();
  socket_ = std::move(s);
}

TcpListener::~TcpListener() { close(); }

std::optional<TcpSocket> TcpListener::accept(int timeoutMilliseconds) {
  if (!socket_.isOpen()) throw Error("Not listening.");
  const NativeHandle h = static_cast<NativeHandle>(socket_.handle_);
  if (!WaitFor(h, POLLIN, timeoutMilliseconds)) return std::nullopt;
  const auto accepted = ::accept(h, nullptr, nullptr);
  TcpSocket s(static_cast<TcpSocket::Handle>(accepted));
  if (!s.isOpen()) ThrowSocketError(LastSocketError());
  int one = 1;
  ::setsockopt(static_cast<NativeHandle>(s.handle_), IPPROTO_TCP, TCP_NODELAY,
               reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

void TcpListener::close() noexcept { socket_.close(); }

}  // namespace mirevo
