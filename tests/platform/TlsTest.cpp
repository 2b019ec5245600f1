/*
 * Tests the TLS layer against a local server: which certificate names match the host asked for,
 * refusal of an unknown authority, fingerprint pinning, data both ways with session resumption,
 * and handshake failures against servers that do not speak TLS. TlsPeer owns a loopback listener
 * and a thread that accepts a set number of connections and serves each one on its own thread
 * through a given function. ConnectError runs one client handshake and turns its outcome into a
 * string, so each case compares a single message. Each peer must outlive the connections made to
 * it, because its destructor closes the listener and waits for every session.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include "core/Error.h"
#include "core/Text.h"
#include "platform/Socket.h"
#include "platform/Tls.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::MakeTestCertificates;
using test::ReadFile;
using test::TempDir;
using test::TestCertificates;

// Timeout for every accept, handshake and receive in these tests.
constexpr int kWait = 10000;

// One TLS server connection at a time on loopback: the handshake, then `serve`.
class TlsPeer {
 public:
  // server_ and listener_ are declared before thread_, so both are built before the thread that
  // uses them starts.
  TlsPeer(const TestCertificates& certificates, int connections,
          std::function<void(TlsStream&)> serve)
      : server_(ReadFile(certificates.certFile), ReadFile(certificates.keyFile)) {
    // Each connection is served on a thread of its own, as a store serves a control
    // connection and its data connections at once.
    thread_ = std::thread([this, connections, serve] {
      std::vector<std::thread> sessions;
      try {
        for (int i = 0; i < connections; ++i) {
          // An empty result ends the loop, so a test that connects fewer times than `connections`
          // still finishes.
          auto socket = listener_.accept(kWait);
          if (!socket) break;
          // The lambda is mutable so the captured socket can be moved again into Accept.
          sessions.emplace_back([this, serve, socket = std::move(*socket)]() mutable {
            try {
              TlsStream stream = TlsStream::Accept(std::move(socket), server_, kWait);
              serve(stream);
            } catch (const std::exception&) {
              // The client refused the handshake: the test looks at the client's side.
            }
          });
        }
      } catch (const std::exception&) {
        // The listener was closed.
      }
      // Joining here keeps every session, and the `serve` copy it uses, from outliving the peer.
      for (auto& session : sessions) session.join();
    });
  }
  // Closing the listener first makes a pending accept end at once instead of waiting out kWait
  // before the join can return.
  ~TlsPeer() {
    listener_.close();
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  TcpListener listener_;
  TlsServer server_;
  std::thread thread_;
};

// The single receive returns once the client sends something or ends, so the server does not shut
// down before the client has read "hello".
void SayHelloAndEnd(TlsStream& stream) {
  stream.sendAll("hello");
  char buffer[64];
  stream.receive(buffer, sizeof buffer, kWait);  // until the client ends
  stream.shutdown();
}

std::string ReadAll(TlsStream& stream) {
  std::string text;
  char buffer[4096];
  // The loop stops on an empty result or on a count of 0, which is the peer's end of the stream.
  while (auto n = stream.receive(buffer, sizeof buffer, kWait)) {
    if (*n == 0) break;
    text.append(buffer, *n);
  }
  return text;
}

// Returns "" when the handshake succeeds; the stream is then dropped without a shutdown.
std::string ConnectError(int port, const TlsTrust& trust) {
  try {
    TlsClient client(trust);
    TlsStream stream = TlsStream::Connect(TcpSocket::Connect("127.0.0.1", port), client, kWait);
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

// One certificate is made from subjectAltName and commonName, and the client asks for host;
// accepted says whether verification must pass.
struct NameCase {
  std::string subjectAltName;
  std::string commonName;
  std::string host;
  bool accepted;
};

TEST(TlsStream, AcceptsTheCertificatesThatNameTheHost) {
  const std::vector<NameCase> cases = {
      {"IP:127.0.0.1", "x", "127.0.0.1", true},
      {"IP:127.0.0.2", "127.0.0.1", "127.0.0.1", false},
      {"DNS:127.0.0.1", "x", "127.0.0.1", false},  // an address needs an address name
      {"DNS:localhost", "x", "localhost", true},
      {"DNS:LOCALHOST", "x", "localhost", true},
      {"DNS:*.example.com", "x", "store.example.com", true},
      {"DNS:*.example.com", "x", "a.b.example.com", false},
      {"DNS:*.example.com", "x", "example.com", false},
      {"DNS:st*.example.com", "x", "store.example.com", false},  // only a whole label
      {"", "store.example.com", "store.example.com", true},  // no names: the common name
      {"DNS:other.example.com", "store.example.com", "store.example.com", false},
  };
  TempDir dir;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const NameCase& c = cases[i];
    // Each case gets its own folder, so its certificate files do not overwrite another case's.
    const std::string folder = dir.path() + "set" + std::to_string(i) + "/";
    std::filesystem::create_directories(folder);
    const TestCertificates certificates =
        MakeTestCertificates(folder, c.subjectAltName, c.commonName);
    TlsPeer peer(certificates, 1, SayHelloAndEnd);
    const std::string error = ConnectError(peer.port(), {c.host, certificates.caFile, ""});
    if (c.accepted)
      EXPECT_EQ(error, "") << c.subjectAltName << " for " << c.host;
    else
      EXPECT_EQ(error.rfind("Certificate verify failed: ", 0), 0u)
          << c.subjectAltName << " for " << c.host << ": " << error;
  }
}

TEST(TlsStream, RefusesAnotherAuthorityAndChecksAPinnedFingerprintAlone) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "store/");
  std::filesystem::create_directories(dir.path() + "other/");
  const TestCertificates store = MakeTestCertificates(dir.path() + "store/");
  const TestCertificates other = MakeTestCertificates(dir.path() + "other/");
  // Five connections: the two refusals, the probe, the pinned connect and the wrong pin.
  TlsPeer peer(store, 5, SayHelloAndEnd);

  // The system's authorities alone, or another one, do not know the store's.
  EXPECT_EQ(ConnectError(peer.port(), {"127.0.0.1", "", ""}).rfind("Certificate verify failed", 0),
            0u);
  EXPECT_EQ(
      ConnectError(peer.port(), {"127.0.0.1", other.caFile, ""}).rfind("Certificate verify failed", 0),
      0u);

  // The pin names the certificate whatever signed it and whatever name is asked for.
  TlsClient probe({"127.0.0.1", store.caFile, ""});
  std::string fingerprint;
  {
    TlsStream stream = TlsStream::Connect(TcpSocket::Connect("127.0.0.1", peer.port()), probe, kWait);
    fingerprint = stream.peerFingerprint();
    stream.shutdown();
  }
  ASSERT_EQ(fingerprint.size(), 64u);
  std::string withColons;
  // Turns "ab12…" into "AB:12:…", so the pin is also accepted in uppercase with colons.
  for (std::size_t i = 0; i < fingerprint.size(); i += 2)
    withColons += (i ? ":" : "") + UpperAscii(fingerprint.substr(i, 2));
  // No authority file and a host the certificate does not name: only the pin can make this pass.
  EXPECT_EQ(ConnectError(peer.port(), {"somewhere.else", "", withColons}), "");
  std::string wrong = fingerprint;
  // Changes the first character to a different digit, so the pin differs in exactly one place.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_EQ(ConnectError(peer.port(), {"127.0.0.1", store.caFile, wrong}),
            "Certificate fingerprint mismatch: the store presented " + fingerprint);

  EXPECT_EQ(NormalizedFingerprint(withColons), fingerprint);
  // Empty, too short, not hexadecimal, and 63 characters, one short of a full fingerprint.
  for (const char* bad : {"", "12:34", "zz", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde"})
    EXPECT_FALSE(NormalizedFingerprint(bad)) << bad;
  EXPECT_THROW(TlsClient({"127.0.0.1", "", "12:34"}), Error);
}

TEST(TlsStream, CarriesDataBothWaysAndResumesTheSessionItIsGiven) {
  TempDir dir;
  const TestCertificates certificates = MakeTestCertificates(dir.path());
  // Larger than the server's 65536-byte buffer, so it arrives over many receives.
  const std::string big(300000, 'x');
  // Three connections: the control connection and two data connections.
  TlsPeer peer(certificates, 3, [&](TlsStream& stream) {
    stream.sendAll("hello");
    char buffer[65536];
    std::string got;
    while (got.size() < big.size()) {
      auto n = stream.receive(buffer, sizeof buffer, kWait);
      if (!n || *n == 0) break;
      got.append(buffer, *n);
    }
    stream.sendAll(got == big ? "whole" : "short");
    stream.shutdown();
  });
  TlsClient client({"127.0.0.1", certificates.caFile, ""});
  TlsStream control = TlsStream::Connect(TcpSocket::Connect("127.0.0.1", peer.port()), client, kWait);
  char buffer[16];
  // Exactly 5 bytes, so the control's "hello" is consumed here and ReadAll later sees only
  // "whole".
  auto n = control.receive(buffer, 5, kWait);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "hello");
  EXPECT_FALSE(control.resumedSession());
  for (int i = 0; i < 2; ++i) {
    TlsStream data =
        TlsStream::Connect(TcpSocket::Connect("127.0.0.1", peer.port()), client, kWait, &control);
    EXPECT_TRUE(data.resumedSession()) << i;
    data.sendAll(big);
    // Nothing was read from this connection before, so its "hello" comes ahead of "whole".
    EXPECT_EQ(ReadAll(data), "hellowhole") << i;
    EXPECT_TRUE(data.endedCleanly());
  }
  control.sendAll(big);
  EXPECT_EQ(ReadAll(control), "whole");
}

TEST(TlsStream, AServerThatDoesNotSpeakTlsFailsTheHandshake) {
  TcpListener listener;
  std::thread server([&] {
    // Two accepts: the first sends a plain banner, the second stays silent.
    for (const char* answer : {"220 plain FTP here\r\n", ""}) {
      auto socket = listener.accept(kWait);
      if (!socket) return;
      if (*answer) {
        socket->sendAll(answer);
        char buffer[512];
        socket->receive(buffer, sizeof buffer, kWait);
      } else {
        // Reads the client's hello and says nothing until the client gives up.
        char buffer[512];
        for (auto n = socket->receive(buffer, sizeof buffer, kWait); n && *n > 0;
             n = socket->receive(buffer, sizeof buffer, kWait)) {
        }
      }
    }
  });
  TlsClient client({"127.0.0.1", "", ""});
  try {
    TlsStream::Connect(TcpSocket::Connect("127.0.0.1", listener.port()), client, kWait);
    ADD_FAILURE() << "a plain server passed the handshake";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("TLS handshake failed: ", 0), 0u) << e.what();
  }
  try {
    // The short 300 timeout makes the silent server end in a read timeout; the server's read loop
    // then ends when the client closes.
    TlsStream::Connect(TcpSocket::Connect("127.0.0.1", listener.port()), client, 300);
    ADD_FAILURE() << "a silent server passed the handshake";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "TLS handshake failed: Read timed out.");
  }
  server.join();
}

}  // namespace
}  // namespace mirevo
