#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// TCP over IPv4: the one place that includes the socket headers of the platform.
// Failures raise mirevo::Error with short English texts in the manner of a network
// library ("Connection refused.", "Host not found: <host>"), which the FTP layer passes
// on to the operator unchanged.
namespace mirevo {

class TcpSocket {
 public:
  TcpSocket() noexcept = default;
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Resolves the host to IPv4 addresses (a dotted address is taken as it is) and connects
  // to the first one that answers. The attempt lasts as long as the operating system's
  // own attempt: there is no time-out of our own.
  static TcpSocket Connect(const std::string& host, int port);

  bool isOpen() const noexcept { return handle_ != kNoHandle; }

  // True when the peer has ended the connection (orderly close or reset), seen without
  // waiting and without taking any data. False while data is still waiting to be read.
  bool peerHasClosed() const noexcept;

  // Bounds every later send: a send fails with "Write timed out." once no byte has been
  // taken for this long, counted from the last byte taken (a deadline for progress, not
  // for each partial send). Zero or less: no bound.
  void setSendTimeout(int milliseconds);

  // Sends every byte or raises.
  void sendAll(std::string_view bytes);

  // Sends the bytes and ends the sending direction so that, where the platform allows,
  // the peer sees the data and the end of the stream at once. Used by test peers that
  // must close right after a reply.
  void sendAllAndFinish(std::string_view bytes);

  // Waits at most timeoutMilliseconds (negative: without limit) for data, then reads at
  // most size bytes. Returns the count read; 0 when the peer has closed the connection;
  // nullopt when the time ran out. Raises on a connection error (reset, not connected).
  std::optional<std::size_t> receive(char* buffer, std::size_t size, int timeoutMilliseconds);

  // Ends the sending direction (the peer reads the end of the stream); never raises.
  void shutdownSend() noexcept;
  // Closes the connection with a reset instead of an orderly end, so that the peer
  // cannot take a cut-off stream for a complete one; never raises.
  void abort() noexcept;
  // Closes the connection; never raises. Closing twice is harmless.
  void close() noexcept;

  // The peer's IPv4 address as dotted text; empty when not connected.
  std::string peerAddress() const;
  // The local port; 0 when not connected.
  int localPort() const;

 private:
  friend class TcpListener;
#ifdef _WIN32
  using Handle = std::uintptr_t;
  static constexpr Handle kNoHandle = ~Handle{0};
#else
  using Handle = int;
  static constexpr Handle kNoHandle = -1;
#endif
  explicit TcpSocket(Handle handle) noexcept : handle_(handle) {}
  Handle handle_ = kNoHandle;
  int sendTimeoutMilliseconds_ = 0;
};

// A listening socket on the loopback address (127.0.0.1), for peers that run inside the
// tests and for passive data connections of test servers.
class TcpListener {
 public:
  // Listens on 127.0.0.1 at the given port; 0 lets the system choose a free one.
  explicit TcpListener(int port = 0);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  int port() const { return port_; }
  // Waits at most timeoutMilliseconds for a connection; nullopt when none came.
  std::optional<TcpSocket> accept(int timeoutMilliseconds);
  void close() noexcept;

 private:
  TcpSocket socket_;
  int port_ = 0;
};

}  // namespace mirevo
