/*
 * Runs TLS for the program through OpenSSL over the program's own TcpSocket. TlsClient and
 * TlsServer each hold one SSL_CTX that is configured once and shared by every stream made from it.
 * TlsStream connects an SSL object to two memory BIOs, and its drive loop moves bytes between
 * those buffers and the socket. Connect sets the name checks and SNI, may copy a session from
 * another stream, runs the handshake and then compares a pinned fingerprint. Channel keeps a plain
 * socket until secure() moves that socket into tls_; from then on every call is sent to the TLS
 * stream.
 */
#include "platform/Tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/CertificateNames.h"
#include "core/Error.h"
#include "platform/Certificates.h"
#include "platform/Files.h"

namespace mirevo {

namespace {

// The reasons OpenSSL queued for the failed call, oldest first, and an empty queue after.
std::string QueuedReasons() {
  std::string text;
  unsigned long code;
  while ((code = ::ERR_get_error()) != 0) {
    const char* reason = ::ERR_reason_error_string(code);
    // A code with no reason string is still taken off the queue but adds no text, so the queue
    // always ends up empty.
    if (!reason) continue;
    if (!text.empty()) text += "; ";
    text += reason;
  }
  return text;
}

// High nibble first, so the byte 0xA7 becomes "a7" and each byte gives two lower-case digits.
std::string HexOf(const unsigned char* bytes, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// SHA-256 yields 32 bytes, or 64 hex digits, the same form NormalizedFingerprint produces. A
// missing certificate or a failed digest gives an empty string, which never equals a pin.
std::string FingerprintOf(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!certificate || !::X509_digest(certificate, ::EVP_sha256(), digest, &size)) return {};
  return HexOf(digest, size);
}

// Loads PEM certificates from text into the store; the count added.
int AddPemCertificates(X509_STORE* store, const std::string& pem) {
  // The BIO reads the string's own bytes, so pem must outlive it. Reading stops at the first block
  // that does not parse. A certificate the store refuses is freed and not counted, and the store
  // keeps its own reference to each one it adds.
  BIO* in = ::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!in) return 0;
  int added = 0;
  while (X509* certificate = ::PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    if (::X509_STORE_add_cert(store, certificate) == 1) ++added;
    ::X509_free(certificate);
  }
  ::BIO_free(in);
  ::ERR_clear_error();  // the end of the text reads as an error
  return added;
}

using Clock = std::chrono::steady_clock;

}  // namespace

// Every colon is dropped wherever it stands, and upper-case hex is lowered. "AB:cd:…" with 32 byte
// pairs gives 64 lower-case digits. Any other character, including a space, rejects the whole
// text.
std::optional<std::string> NormalizedFingerprint(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c == ':') continue;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    hex += c;
  }
  if (hex.size() != 64) return std::nullopt;
  return hex;
}

// One context serves every stream made from this client. The stored trust supplies the host name
// that Connect checks.
struct TlsClient::Impl {
  SSL_CTX* context = nullptr;
  TlsTrust trust;
  std::string pin;  // normalized fingerprint, or empty
  ~Impl() {
    if (context) ::SSL_CTX_free(context);
  }
};

// The fingerprint is checked before any context is made, so a malformed pin throws without
// touching OpenSSL.
TlsClient::TlsClient(const TlsTrust& trust) : impl_(std::make_unique<Impl>()) {
  impl_->trust = trust;
  if (!trust.fingerprint.empty()) {
    auto pin = NormalizedFingerprint(trust.fingerprint);
    if (!pin)
      throw Error("Invalid certificate fingerprint: 64 hex digits (SHA-256) expected.");
    impl_->pin = *pin;
  }
  impl_->context = ::SSL_CTX_new(::TLS_client_method());
  if (!impl_->context) throw Error("TLS handshake failed: " + QueuedReasons());
  ::SSL_CTX_set_min_proto_version(impl_->context, TLS1_2_VERSION);
  // The session of a control connection is offered again by its data connections.
  ::SSL_CTX_set_session_cache_mode(impl_->context, SSL_SESS_CACHE_CLIENT |
                                                       SSL_SESS_CACHE_NO_INTERNAL_STORE);
  // Without a pin, a bad chain or name makes the handshake fail, and drive reports it through
  // SSL_get_verify_result.
  if (impl_->pin.empty()) {
    ::SSL_CTX_set_verify(impl_->context, SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = ::SSL_CTX_get_cert_store(impl_->context);
    // The system's authorities: OpenSSL's default CA folder where it has one, the
    // system's store handed over where it has none (Windows).
    ::SSL_CTX_set_default_verify_paths(impl_->context);
    // The count is ignored because the system store may add nothing. An explicit CA file, by
    // contrast, must add at least one certificate.
    AddPemCertificates(store, SystemRootCertificatesPem());
    if (!trust.caFile.empty()) {
      std::string pem;
      if (!ReadWholeFile(trust.caFile, pem) || AddPemCertificates(store, pem) == 0)
        throw Error("Cannot read the CA file \"" + trust.caFile + "\".");
    }
  } else {
    // The pinned fingerprint is the only check, made once the handshake has ended.
    ::SSL_CTX_set_verify(impl_->context, SSL_VERIFY_NONE, nullptr);
  }
  ::ERR_clear_error();
}

TlsClient::~TlsClient() = default;

struct TlsServer::Impl {
  SSL_CTX* context = nullptr;
  ~Impl() {
    if (context) ::SSL_CTX_free(context);
  }
};

TlsServer::TlsServer(const std::string& certificatePem, const std::string& keyPem)
    : impl_(std::make_unique<Impl>()) {
  impl_->context = ::SSL_CTX_new(::TLS_server_method());
  if (!impl_->context) throw Error("TLS server: " + QueuedReasons());
  ::SSL_CTX_set_min_proto_version(impl_->context, TLS1_2_VERSION);
  // The sessions this context issues are bound to this text. sizeof minus 1 leaves out the
  // terminating zero.
  static const unsigned char kSessionContext[] = "mirevo-test-peer";
  ::SSL_CTX_set_session_id_context(impl_->context, kSessionContext, sizeof kSessionContext - 1);
  BIO* certIn = ::BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
  BIO* keyIn = ::BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  X509* certificate = certIn ? ::PEM_read_bio_X509(certIn, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = keyIn ? ::PEM_read_bio_PrivateKey(keyIn, nullptr, nullptr, nullptr) : nullptr;
  // The context takes its own references to the certificate and key, so both are freed below
  // whether or not ok holds.
  const bool ok = certificate && key &&
                  ::SSL_CTX_use_certificate(impl_->context, certificate) == 1 &&
                  ::SSL_CTX_use_PrivateKey(impl_->context, key) == 1;
  if (certificate) ::X509_free(certificate);
  if (key) ::EVP_PKEY_free(key);
  if (certIn) ::BIO_free(certIn);
  if (keyIn) ::BIO_free(keyIn);
  if (!ok) throw Error("TLS server: " + QueuedReasons());
}

TlsServer::~TlsServer() = default;

// The TLS records go through two memory buffers: what OpenSSL writes is sent through the
// socket, and what the socket receives is handed to OpenSSL when it asks for more.
struct TlsStream::Impl {
  TcpSocket socket;
  SSL* ssl = nullptr;
  BIO* fromNetwork = nullptr;  // owned by ssl
  BIO* toNetwork = nullptr;    // owned by ssl
  // The TCP stream ended without a close_notify.
  bool peerEnded = false;
  // The peer sent close_notify. Once this flag or peerEnded is set, receive returns 0 without
  // calling OpenSSL again.
  bool cleanEnd = false;
  bool resumed = false;
  // Set by Connect only; a stream from Accept keeps it empty.
  std::string fingerprint;

  ~Impl() {
    if (ssl) ::SSL_free(ssl);
  }

  // Sends everything OpenSSL has queued for the peer. An exception from sendAll passes up through
  // drive to its caller.
  void flush() {
    char buffer[16384];
    int n;
    while ((n = ::BIO_read(toNetwork, buffer, sizeof buffer)) > 0)
      socket.sendAll(std::string_view(buffer, static_cast<std::size_t>(n)));
  }

  enum class Wait { Done, TimedOut, Closed };

  // Runs an OpenSSL call until it completes, feeding it the socket's data. Returns the
  // call's result (> 0), or how the wait ended. failureText prefixes a failure's reasons.
  template <typename Call>
  Wait drive(Call call, int timeoutMilliseconds, const char* failureText, int& result) {
    // The deadline is fixed once, so every receive within one call shares a single budget instead
    // of each getting the full timeout.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
      ::ERR_clear_error();
      result = call();
      // The error queue was cleared just before the call, so SSL_get_error and QueuedReasons see
      // only this call's errors.
      const int error = result > 0 ? SSL_ERROR_NONE : ::SSL_get_error(ssl, result);
      // Output is sent before the result is judged, so handshake messages and alerts reach the
      // peer even when this call then waits or throws.
      flush();
      if (error == SSL_ERROR_NONE) return Wait::Done;
      if (error == SSL_ERROR_ZERO_RETURN) {
        cleanEnd = true;
        return Wait::Closed;
      }
      // For any error other than a wanted read, the verify result is checked first, so a rejected
      // chain or name gets the certificate text rather than OpenSSL's general reason.
      if (error != SSL_ERROR_WANT_READ) {
        std::string reasons = QueuedReasons();
        const long verify = ::SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
          throw Error(std::string("Certificate verify failed: ") +
                      ::X509_verify_cert_error_string(verify));
        throw Error(std::string(failureText) + (reasons.empty() ? "protocol error" : reasons));
      }
      int wait = -1;
      if (timeoutMilliseconds >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - Clock::now());
        // With a 10000 ms timeout and 9600 ms already spent, the wait is 400. Past the deadline it
        // is 0, and a negative timeout hands -1 to the socket unchanged.
        wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
      char buffer[16384];
      const auto received = socket.receive(buffer, sizeof buffer, wait);
      if (!received) return Wait::TimedOut;
      // A received count of 0 is the TCP end without close_notify, which is different from the TLS
      // close that sets cleanEnd.
      if (*received == 0) {
        peerEnded = true;
        return Wait::Closed;
      }
      ::BIO_write(fromNetwork, buffer, static_cast<int>(*received));
    }
  }

  // SSL_set_bio gives both buffers to ssl, which frees them together with itself.
  void begin(TcpSocket connection, SSL_CTX* context) {
    socket = std::move(connection);
    ssl = ::SSL_new(context);
    fromNetwork = ::BIO_new(::BIO_s_mem());
    toNetwork = ::BIO_new(::BIO_s_mem());
    if (!ssl || !fromNetwork || !toNetwork) throw Error("TLS handshake failed: out of memory");
    // An empty buffer is "no data yet", not the end of the stream.
    ::BIO_ctrl(fromNetwork, BIO_C_SET_BUF_MEM_EOF_RETURN, -1, nullptr);
    ::SSL_set_bio(ssl, fromNetwork, toNetwork);
  }

  // resumed can only be known once the handshake has ended.
  void handshake(int timeoutMilliseconds) {
    int result = 0;
    switch (drive([this] { return ::SSL_do_handshake(ssl); }, timeoutMilliseconds,
                  "TLS handshake failed: ", result)) {
      case Wait::Done:
        break;
      case Wait::TimedOut:
        throw Error("TLS handshake failed: Read timed out.");
      case Wait::Closed:
        throw Error("TLS handshake failed: Connection closed gracefully.");
    }
    resumed = ::SSL_session_reused(ssl) == 1;
  }
};

TlsStream::TlsStream() = default;
TlsStream::~TlsStream() = default;
TlsStream::TlsStream(TlsStream&& other) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&& other) noexcept = default;

TlsStream TlsStream::Connect(TcpSocket socket, TlsClient& client, int timeoutMilliseconds,
                             const TlsStream* resumeFrom) {
  TlsStream stream;
  stream.impl_ = std::make_unique<Impl>();
  Impl& s = *stream.impl_;
  s.begin(std::move(socket), client.impl_->context);
  const std::string& host = client.impl_->trust.hostName;
  // An address is matched as an address, by the same reading as the HTTPS name check.
  const bool address = !HostAddressBytes(host).empty();
  // With a pin there is no chain or name check; the fingerprint comparison below replaces them.
  if (client.impl_->pin.empty()) {
    X509_VERIFY_PARAM* param = ::SSL_get0_param(s.ssl);
    if (address) {
      ::X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ::X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  // The name the client asks for (SNI), for a host name only.
  if (!host.empty() && !address)
    ::SSL_ctrl(s.ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(host.c_str()));
  // The session is serialized to DER and read back, which gives an independent object. The first
  // i2d call only measures the size. The separate out and in pointers exist because OpenSSL
  // advances the pointer it is given. When the size is not positive, no session is offered and a
  // full handshake follows.
  if (resumeFrom && resumeFrom->impl_ && resumeFrom->impl_->ssl) {
    // A fresh copy of the other stream's session each time: a TLS 1.3 client takes a
    // session object that has served once for spent, while the store takes its ticket
    // again for every data connection.
    if (SSL_SESSION* session = ::SSL_get1_session(resumeFrom->impl_->ssl)) {
      const int size = ::i2d_SSL_SESSION(session, nullptr);
      std::vector<unsigned char> der(size > 0 ? static_cast<std::size_t>(size) : 0);
      unsigned char* out = der.data();
      const unsigned char* in = der.data();
      SSL_SESSION* copy = nullptr;
      if (size > 0 && ::i2d_SSL_SESSION(session, &out) == size)
        copy = ::d2i_SSL_SESSION(nullptr, &in, size);
      // SSL_set_session takes its own reference, so the local copy is released right away.
      if (copy) {
        ::SSL_set_session(s.ssl, copy);
        ::SSL_SESSION_free(copy);
      }
      ::SSL_SESSION_free(session);
    }
  }
  ::SSL_set_connect_state(s.ssl);
  s.handshake(timeoutMilliseconds);
  X509* certificate = ::SSL_get1_peer_certificate(s.ssl);
  s.fingerprint = FingerprintOf(certificate);
  if (certificate) ::X509_free(certificate);
  // The comparison comes after the handshake but before any application byte. On a mismatch the
  // socket is reset rather than closed in order.
  if (!client.impl_->pin.empty() && s.fingerprint != client.impl_->pin) {
    s.socket.abort();
    throw Error("Certificate fingerprint mismatch: the store presented " +
                (s.fingerprint.empty() ? std::string("no certificate") : s.fingerprint));
  }
  return stream;
}

TlsStream TlsStream::Accept(TcpSocket socket, TlsServer& server, int timeoutMilliseconds) {
  TlsStream stream;
  stream.impl_ = std::make_unique<Impl>();
  stream.impl_->begin(std::move(socket), server.impl_->context);
  ::SSL_set_accept_state(stream.impl_->ssl);
  stream.impl_->handshake(timeoutMilliseconds);
  return stream;
}

// A default-constructed or moved-from stream has no impl_, so these getters report false or empty
// instead of failing.
bool TlsStream::isOpen() const noexcept { return impl_ && impl_->socket.isOpen(); }
bool TlsStream::resumedSession() const noexcept { return impl_ && impl_->resumed; }
std::string TlsStream::peerFingerprint() const { return impl_ ? impl_->fingerprint : std::string(); }
bool TlsStream::endedCleanly() const noexcept { return impl_ && impl_->cleanEnd; }

TcpSocket& TlsStream::socket() {
  if (!impl_) throw Error("Not connected.");
  return impl_->socket;
}

const TcpSocket& TlsStream::socket() const {
  if (!impl_) throw Error("Not connected.");
  return impl_->socket;
}

// SSL_pending counts plaintext already decrypted, which the socket cannot see as readable.
bool TlsStream::hasBufferedData() const noexcept {
  return impl_ && impl_->ssl && ::SSL_pending(impl_->ssl) > 0;
}

// The data goes out in pieces of at most 16384 bytes, the largest TLS record payload. For example,
// 40000 bytes go as 16384, 16384 and 7232. Each result is the count written, and that many bytes
// are removed from the front.
void TlsStream::sendAll(std::string_view bytes) {
  if (!impl_ || !impl_->ssl) throw Error("Not connected.");
  Impl& s = *impl_;
  while (!bytes.empty()) {
    const int piece = static_cast<int>(std::min<std::size_t>(bytes.size(), 16384));
    int result = 0;
    // A write wants no reading with memory buffers; a renegotiation is refused in TLS 1.3
    // and off by default before it.
    switch (s.drive([&] { return ::SSL_write(s.ssl, bytes.data(), piece); }, -1,
                    "TLS write failed: ", result)) {
      case Impl::Wait::Done:
        break;
      case Impl::Wait::TimedOut:
        throw Error("Write timed out.");
      case Impl::Wait::Closed:
        throw Error("Connection closed gracefully.");
    }
    bytes.remove_prefix(static_cast<std::size_t>(result));
  }
}

std::optional<std::size_t> TlsStream::receive(char* buffer, std::size_t size,
                                              int timeoutMilliseconds) {
  if (!impl_ || !impl_->ssl) throw Error("Not connected.");
  Impl& s = *impl_;
  // The end is sticky: once seen, every later call returns 0.
  if (s.peerEnded || s.cleanEnd) return 0;
  // SSL_read takes an int, so large buffers are capped at 2^30.
  const int want = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  int result = 0;
  switch (s.drive([&] { return ::SSL_read(s.ssl, buffer, want); }, timeoutMilliseconds,
                  "TLS read failed: ", result)) {
    case Impl::Wait::Done:
      return static_cast<std::size_t>(result);
    case Impl::Wait::TimedOut:
      return std::nullopt;
    case Impl::Wait::Closed:
      return 0;
  }
  // Every Wait value returns inside the switch; this line is never reached.
  return 0;
}

// close_notify is queued by SSL_shutdown and sent by flush. Exceptions are swallowed so the
// noexcept holds, and the sending half is shut down in every case.
void TlsStream::shutdown() noexcept {
  if (!impl_ || !impl_->ssl) return;
  try {
    ::SSL_shutdown(impl_->ssl);
    impl_->flush();
  } catch (...) {
  }
  ::ERR_clear_error();
  impl_->socket.shutdownSend();
}

void TlsStream::abort() noexcept {
  if (impl_) impl_->socket.abort();
}

void TlsStream::close() noexcept {
  if (impl_) impl_->socket.close();
}

Channel Channel::Connect(const std::string& host, int port) {
  return Channel(TcpSocket::Connect(host, port));
}

// Once the channel is secure, plain_ has been moved into tls_, so the stream's socket is the live
// one.
TcpSocket& Channel::socket() { return isSecure() ? tls_.socket() : plain_; }
const TcpSocket& Channel::socket() const { return isSecure() ? tls_.socket() : plain_; }

// Throws when the channel is already secure or has no plain connection. A resumeFrom channel that
// is not secure is ignored, and the handshake then starts a new session.
void Channel::secure(TlsClient& client, int timeoutMilliseconds, const Channel* resumeFrom) {
  if (isSecure() || !plain_.isOpen()) throw Error("Not connected.");
  const TlsStream* other = resumeFrom && resumeFrom->isSecure() ? &resumeFrom->tls_ : nullptr;
  tls_ = TlsStream::Connect(std::move(plain_), client, timeoutMilliseconds, other);
}

// Decrypted bytes still waiting mean there is data to read, even if the TCP peer has already
// closed.
bool Channel::peerHasClosed() const noexcept {
  if (isSecure() && tls_.hasBufferedData()) return false;
  return socket().peerHasClosed();
}

void Channel::setSendTimeout(int milliseconds) { socket().setSendTimeout(milliseconds); }

void Channel::sendAll(std::string_view bytes) {
  if (isSecure())
    tls_.sendAll(bytes);
  else
    plain_.sendAll(bytes);
}

std::optional<std::size_t> Channel::receive(char* buffer, std::size_t size,
                                            int timeoutMilliseconds) {
  return isSecure() ? tls_.receive(buffer, size, timeoutMilliseconds)
                    : plain_.receive(buffer, size, timeoutMilliseconds);
}

std::string Channel::peerAddress() const { return isOpen() ? socket().peerAddress() : ""; }

// The drain stops when a receive times out, when the peer closes (0), or when the socket throws.
void Channel::finish(int drainMilliseconds) noexcept {
  if (isSecure()) {
    tls_.shutdown();
    try {
      char buffer[4096];
      for (;;) {
        const auto n = tls_.socket().receive(buffer, sizeof buffer, drainMilliseconds);
        if (!n || *n == 0) break;
      }
    } catch (...) {
      // A reset by the peer: it has nothing more to say.
    }
  }
  close();
}

// Both members are reset because either may hold the socket. Resetting tls_ to an empty stream
// makes isSecure false afterwards.
void Channel::abort() noexcept {
  if (isSecure()) tls_.abort();
  plain_.abort();
  tls_ = TlsStream();
}

void Channel::close() noexcept {
  if (isSecure()) tls_.close();
  plain_.close();
  tls_ = TlsStream();
}

}  // namespace mirevo
