#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Socket.h"

// TLS 1.2 or newer over a connected TcpSocket, by OpenSSL on both builds, so that a store
// accepts exactly the same certificates whichever system the program runs on. The records
// go through the socket's own calls (its time-outs and texts), so a TLS connection fails
// the way a plain one does, plus the texts below:
//   "TLS handshake failed: <reason>"
//   "Certificate verify failed: <reason>"          chain, validity or host name
//   "Certificate fingerprint mismatch: the store presented <sha256>"
namespace mirevo {

// What makes the server trusted.
struct TlsTrust {
  // The name the certificate must carry: a host name (DNS names, "*." only as the whole
  // first label; the subject's common name only without DNS names) or an IPv4 address
  // (an IP address name with the same bytes).
  std::string hostName;
  // Extra authorities (PEM); the system's own stay trusted. Empty: the system's only.
  std::string caFile;
  // The SHA-256 fingerprint of the server's certificate, 64 hex digits, colons allowed.
  // When set it is the only check: the chain and the name are not looked at (a store with
  // a certificate of its own making).
  std::string fingerprint;
};

// The fingerprint's 32 bytes as 64 lower-case hex digits, from text with or without
// colons; nullopt when it is not that.
std::optional<std::string> NormalizedFingerprint(std::string_view text);

// A client's settings and trusted authorities, loaded once for every connection to one
// server (a control connection and its data connections). Raises Error when the extra
// authorities cannot be read.
class TlsClient {
 public:
  explicit TlsClient(const TlsTrust& trust);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

 private:
  friend class TlsStream;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A server's certificate and key (PEM texts), for the peers that run inside the tests.
class TlsServer {
 public:
  TlsServer(const std::string& certificatePem, const std::string& keyPem);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

 private:
  friend class TlsStream;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class TlsStream {
 public:
  TlsStream();
  ~TlsStream();
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&& other) noexcept;

  // The handshake as a client over the socket (which the stream takes), each wait for
  // the server bounded by timeoutMilliseconds, then the server checked as client's trust
  // says, all before the caller sends a byte of its own. resumeFrom: an established
  // stream to the same server whose TLS session this one offers to resume (FTP's data
  // connections, which stores require to reuse the control connection's session).
  static TlsStream Connect(TcpSocket socket, TlsClient& client, int timeoutMilliseconds,
                           const TlsStream* resumeFrom = nullptr);
  // The handshake as a server (test peers).
  static TlsStream Accept(TcpSocket socket, TlsServer& server, int timeoutMilliseconds);

  bool isOpen() const noexcept;
  // The handshake resumed the offered session.
  bool resumedSession() const noexcept;
  // The server certificate's SHA-256 fingerprint (64 lower-case hex digits).
  std::string peerFingerprint() const;

  // As TcpSocket's: every byte sent (each send bounded by the socket's send time-out), or
  // at most size bytes received within the time-out; 0 once the peer has ended the
  // stream (its close_notify, or the connection's end: see endedCleanly), nullopt when the
  // time ran out.
  void sendAll(std::string_view bytes);
  std::optional<std::size_t> receive(char* buffer, std::size_t size, int timeoutMilliseconds);
  // Whether the peer ended with a close_notify (true) or just closed the connection.
  bool endedCleanly() const noexcept;

  // The underlying connection (its send time-out, its peer's address).
  TcpSocket& socket();
  const TcpSocket& socket() const;
  // Bytes that TLS has decrypted and not yet handed out.
  bool hasBufferedData() const noexcept;

  // Sends close_notify and ends the sending direction; never raises.
  void shutdown() noexcept;
  // Resets the connection (a transfer cut short); never raises.
  void abort() noexcept;
  void close() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One connection, used the same way whether it is plain TCP or secured by TLS (a control
// connection turns secure in its course, after "AUTH TLS").
class Channel {
 public:
  Channel() = default;
  explicit Channel(TcpSocket socket) : plain_(std::move(socket)) {}

  // Connects over TCP (TcpSocket::Connect), plain.
  static Channel Connect(const std::string& host, int port);
  // The TLS handshake as a client over the plain connection (TlsStream::Connect); from
  // then on every byte goes through TLS. resumeFrom: a secure channel whose session this
  // one offers to resume.
  void secure(TlsClient& client, int timeoutMilliseconds, const Channel* resumeFrom = nullptr);
  bool isSecure() const noexcept { return tls_.isOpen(); }

  bool isOpen() const noexcept { return isSecure() || plain_.isOpen(); }
  // As TcpSocket's (with TLS: no data waiting in TLS's own buffer either).
  bool peerHasClosed() const noexcept;
  void setSendTimeout(int milliseconds);
  void sendAll(std::string_view bytes);
  std::optional<std::size_t> receive(char* buffer, std::size_t size, int timeoutMilliseconds);
  std::string peerAddress() const;

  // An orderly end: with TLS, close_notify, then what the peer still sends is read and
  // dropped until it closes (at most drainMilliseconds), since closing with unread data
  // would reset the connection, and a store takes a reset upload for a cut one. Then
  // the connection is closed.
  void finish(int drainMilliseconds) noexcept;
  void abort() noexcept;
  void close() noexcept;

 private:
  TcpSocket& socket();
  const TcpSocket& socket() const;
  TcpSocket plain_;
  TlsStream tls_;
};

}  // namespace mirevo
