/*
 * Tests the reporting of a backup to a web service. CodificarId turns an id into six digits,
 * ReportUrl puts the values into the service's query, and ConsultarURL sends a GET through a
 * WebServiceClient. ConsultarURL returns the answer's body, or an empty string with a "Sem
 * conexão" message in the window when no answer arrives. A loopback HTTP or HTTPS test server
 * records every request, so the tests check the exact request line and headers, redirects,
 * cookies, and which certificates are accepted. Cookies live only as long as one client, and the
 * authority trusted for TLS comes from the deploy's caFile.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "backup/Report.h"
#include "state/AppContext.h"
#include "db/Database.h"
#include "settings/Deploy.h"
#include "support/HttpTestServer.h"
#include "support/LoopbackPorts.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::HttpTestServer;
using test::RecordingWindow;
using test::TempDir;

TEST(CodificarId, TwoDigitsForEachOfTheFirstThreeCharacters) {
  // Each of the first three characters becomes its letter's place in the alphabet, regardless of
  // case, so "Xyz9" gives 24 25 26. A digit, blank, dash or accented letter gives 00, and
  // characters missing at the end give 00 too. "Mz-Q" gives 13 26 00. "ÁBC" gives 00 02 03, so an
  // accented letter counts as one character even though it spans two bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "010203"},    {"Xyz9", "242526"}, {"9ab", "000102"},  {"", "000000"},
      {"123456", "000000"}, {"B", "020000"},    {"zz", "262600"},   {"a b", "010002"},
      {"ÁBC", "000203"},    {"ção", "000015"},  {"Mz-Q", "132600"}, {"ABCDEF", "010203"},
  };
  for (const auto& [id, encoded] : cases) EXPECT_EQ(CodificarId(id), encoded) << id;
}

TEST(ReportUrl, PutsTheValuesIntoTheQueryAsTheyAre) {
  DeploySettings deploy;
  deploy.reportUrl = "https://service.example.com";
  // Nothing in the query is escaped: the dots in the file name and version arrive as they were
  // passed.
  EXPECT_EQ(ReportUrl(deploy, "010203", "BD_2024_03_05_021500.zip", "1.0.7"),
            "https://service.example.com/erp/servicos/api-backup/index.php?id=010203&arquivo="
            "BD_2024_03_05_021500.zip&versao=1.0.7");
}

// A web service on loopback, a client as the backup run makes it, and the window.
struct WebServiceReport : testing::Test {
  // The server serves from the files folder, and reportUrl points the deploy at it.
  WebServiceReport() : server(files.path()) { deploy.reportUrl = server.baseUrl(); }

  // Each consult builds a fresh client, so no cookies carry over from one consult to the next.
  std::string consult(const std::string& path, const WebServiceTimeouts& timeouts = {}) {
    WebServiceClient client(deploy, timeouts);
    return ConsultarURL(window, client, server.baseUrl() + path);
  }

  TempDir files;
  HttpTestServer server;
  DeploySettings deploy;
  RecordingWindow window;
};

TEST_F(WebServiceReport, ReportsTheBackupWithTheClientsOwnHeadersOnly) {
  test::FakeClock clock;
  Database database;
  AppContext ctx(window, clock, database, files.path());
  WebServiceClient client(deploy);

  const std::string body = ConsultarURL(
      ctx, client, ReportUrl(deploy, CodificarId("abc"), "BD_2024_03_05_021500.zip", ctx.vversao));

  EXPECT_EQ(body, "ok");
  EXPECT_TRUE(window.infoBoxes.empty());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request line shows the client sends the version from ctx.vversao next to the encoded id
  // and file name.
  EXPECT_EQ(requests[0].requestLine,
            "GET /erp/servicos/api-backup/index.php?id=010203&arquivo=BD_2024_03_05_021500.zip"
            "&versao=1.0.7 HTTP/1.1");
  std::set<std::string> names;
  for (const auto& header : requests[0].headers) names.insert(header.first);
  // The client adds only Host and Accept, so the set must hold exactly these two names.
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept"}));
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
}

TEST_F(WebServiceReport, AnErrorStatusIsAnAnswerLikeAnyOther) {
  // An error status still carries a body. ConsultarURL returns that body and shows no message.
  EXPECT_EQ(consult("/status/500/erp/servicos/api-backup/index.php?id=1"), "status 500");
  EXPECT_EQ(consult("/status/404/x"), "status 404");
  EXPECT_TRUE(window.infoBoxes.empty());
}

TEST_F(WebServiceReport, FollowsFiveRedirectsAndNoMore) {
  // Five hops are followed. This takes six requests, the last one at /hops/0, which answers "...".
  EXPECT_EQ(consult("/hops/5/erp/servicos/api-backup/index.php?id=010203"), "...");
  EXPECT_TRUE(window.infoBoxes.empty());
  const auto afterFive = server.requests();
  ASSERT_EQ(afterFive.size(), 6u);
  EXPECT_EQ(afterFive.back().requestLine,
            "GET /hops/0/erp/servicos/api-backup/index.php?id=010203 HTTP/1.1");

  // A sixth redirect goes past the limit. The answer is empty and the window shows the reason.
  EXPECT_EQ(consult("/hops/6/erp/servicos/api-backup/index.php?id=010203"), "");
  EXPECT_EQ(window.infoBoxes,
            std::vector<std::string>{
                "Sem conexão com o servidor. Motivo: Maximum (5) redirects followed"});
}

TEST_F(WebServiceReport, KeepsTheServicesCookiesForTheClientsLife) {
  WebServiceClient client(deploy);
  EXPECT_EQ(ConsultarURL(window, client, server.baseUrl() + "/echo-cookie/"), "");
  EXPECT_EQ(ConsultarURL(window, client, server.baseUrl() + "/setcookie/"), "cookie set");
  // A cookie set by the service comes back on every later request from the same client, on any
  // path.
  EXPECT_EQ(ConsultarURL(window, client, server.baseUrl() + "/echo-cookie/"), "sessao=abc123");
  EXPECT_EQ(ConsultarURL(window, client, server.baseUrl() + "/echo-cookie/again"), "sessao=abc123");
  // Held in memory only: a new client (the next program run) starts without them.
  EXPECT_EQ(consult("/echo-cookie/"), "");
  EXPECT_TRUE(window.infoBoxes.empty());
}

TEST_F(WebServiceReport, TransportFailuresAreShownAndGiveAnEmptyAnswer) {
  WebServiceClient client(deploy);
  const test::RefusingPort refusing;
  // A loopback port that refuses connections gives a connect failure.
  const std::string unreachable = "127.0.0.1:" + std::to_string(refusing.port());
  EXPECT_EQ(
      ConsultarURL(window, client, "http://" + unreachable + "/erp/servicos/api-backup/index.php"),
      "");
  WebServiceTimeouts quick;
  // With a one-second send and receive limit, a server that never answers ends the call with the
  // "too slow" reason quoted below.
  quick.sendReceiveSeconds = 1;
  EXPECT_EQ(consult("/silent/erp/servicos/api-backup/index.php", quick), "");

  // Each failure shows exactly one message, in order, each with the same prefix.
  ASSERT_EQ(window.infoBoxes.size(), 2u);
  const std::string prefix = "Sem conexão com o servidor. Motivo: ";
  EXPECT_EQ(
      window.infoBoxes[0].rfind(
          prefix + "Failed to connect to 127.0.0.1 port " + std::to_string(refusing.port()), 0),
      0u)
      << window.infoBoxes[0];
  EXPECT_EQ(window.infoBoxes[1],
            prefix + "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds");
}

TEST(WebServiceClient, VerifiesTheServiceCertificateAgainstTheCaFile) {
  TempDir certificates, files;
  const test::TestCertificates tls = test::MakeTestCertificates(certificates.path());
  HttpTestServer server(files.path(), &tls);
  RecordingWindow window;
  DeploySettings deploy;
  const std::string url = server.baseUrl() + "/erp/servicos/api-backup/index.php?id=010203";

  // Without ca_file the system's TLS layer checks the certificate (Wine's does not).
  if (!test::UnderWine()) {
    WebServiceClient untrusting(deploy);
    EXPECT_EQ(ConsultarURL(window, untrusting, url), "");
    ASSERT_EQ(window.infoBoxes.size(), 1u);
    EXPECT_EQ(
        window.infoBoxes[0].rfind("Sem conexão com o servidor. Motivo: SSL certificate problem", 0),
        0u)
        << window.infoBoxes[0];
    window.infoBoxes.clear();
  }

  // Once caFile names the test authority, the same server is accepted, both by address and by the
  // name localhost.
  deploy.caFile = tls.caFile;
  WebServiceClient trusting(deploy);
  EXPECT_EQ(ConsultarURL(window, trusting, url), "ok");
  EXPECT_TRUE(window.infoBoxes.empty());
  // The certificate names localhost as well.
  const std::string byName = "https://localhost:" + std::to_string(server.port()) + "/x";
  EXPECT_EQ(ConsultarURL(window, trusting, byName), "ok");
}

// Both builds accept exactly the same certificates for the same address: an address written
// as an IP matches an IP name and nothing else, a host name matches a DNS name, and the
// common name counts only in a certificate without such names. The authority is trusted
// (ca_file) in every case, so only the names decide.
TEST(WebServiceClient, AcceptsTheCertificatesThatNameTheAddressOnBothBuilds) {
  struct Case {
    const char* subjectAltName;
    const char* commonName;
    bool byAddress;  // https://127.0.0.1:<port> is accepted
    bool byName;     // https://localhost:<port> is accepted
  };
  // Each row gives the certificate's alternative names and common name, then whether each of the
  // two hosts is accepted.
  const std::vector<Case> cases = {
      {"IP:127.0.0.1,DNS:localhost", "127.0.0.1", true, true},
      {"IP:127.0.0.1", "localhost", true, false},
      {"DNS:localhost", "127.0.0.1", false, true},
      {"IP:127.0.0.2,DNS:localhost.localdomain", "127.0.0.1", false, false},
      {"DNS:127.0.0.1", "127.0.0.1", false, false},        // an address is no DNS name
      {"DNS:*.0.0.1,DNS:*.localhost", "x", false, false},  // nor matched by a wildcard
      {"", "127.0.0.1", true, false},                      // no names: the common name decides
      {"", "LocalHost", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subjectAltName) + " CN=" + c.commonName);
    TempDir certificates, files;
    const test::TestCertificates tls =
        test::MakeTestCertificates(certificates.path(), c.subjectAltName, c.commonName);
    HttpTestServer server(files.path(), &tls);
    DeploySettings deploy;
    deploy.caFile = tls.caFile;
    WebServiceClient client(deploy);
    const std::string port = std::to_string(server.port());
    // Each host gets its own window, so its messages are counted on their own.
    for (const auto& [host, accepted] : {std::pair{std::string("127.0.0.1"), c.byAddress},
                                         std::pair{std::string("localhost"), c.byName}}) {
      RecordingWindow window;
      const std::string answer =
          ConsultarURL(window, client, "https://" + host + ":" + port + "/x");
      EXPECT_EQ(answer, accepted ? "ok" : "") << host;
      if (accepted) {
        EXPECT_TRUE(window.infoBoxes.empty()) << host;
      } else {
        ASSERT_EQ(window.infoBoxes.size(), 1u) << host;
        EXPECT_EQ(window.infoBoxes[0].rfind("Sem conexão com o servidor. Motivo: SSL: ", 0), 0u)
            << window.infoBoxes[0];
        // A refusal's message must quote the host that was refused.
        EXPECT_NE(window.infoBoxes[0].find("'" + host + "'"), std::string::npos)
            << window.infoBoxes[0];
      }
    }
    // A refused certificate gets no request: only the accepted ones reached the server.
    EXPECT_EQ(server.requests().size(), std::size_t{c.byAddress} + std::size_t{c.byName});
  }
}

}  // namespace
}  // namespace mirevo
