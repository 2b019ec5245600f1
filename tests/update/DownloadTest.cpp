/*
 * Tests the download of one update file from a site the test serves itself, which publishes a file
 * and usually its signature. BaixarArquivo gets the deploy settings, the file name, the target
 * folder and the program folder, and in one case options that shorten the stall limit. Each test
 * checks what reached the server with `requests()`, and what the program folder holds afterwards
 * with ListTree. A download that succeeds leaves exactly the signed file. One that fails raises an
 * error whose text the test compares, and leaves the folder empty.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "core/Error.h"
#include "settings/Deploy.h"
#include "support/HttpTestServer.h"
#include "support/LoopbackPorts.h"
#include "support/TestSupport.h"
#include "update/Download.h"
#include "update/UpdateFixtures.h"

namespace mirevo {
namespace {

using test::ErrorOf;

using test::ListTree;
using test::ReadFile;
using test::SignedSite;
using test::TempDir;
using test::WriteFile;

using Tree = std::map<std::string, std::string>;

// Makes 300000 bytes that do not repeat in a short cycle. For example, i = 1 gives 31, and i = 256
// gives 7936 ^ 1 = 7937, of which the char keeps the low byte, 1.
std::string Content() {
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 31) ^ (i >> 8));
  return bytes;
}

// The mode is appended to the site's URL, so it becomes a path prefix ahead of /Donwloads/, as in
// "GET /status/500/Donwloads/Mirevo.zip". An empty mode asks for the plain file.
DeploySettings SiteDeploy(const SignedSite& site, const std::string& mode = "") {
  DeploySettings deploy;
  deploy.downloadUrl = site.url() + mode;
  deploy.publicKey = site.publicKey();
  return deploy;
}

// The leftover .part file must not survive: the folder ends with the downloaded file alone.
TEST(BaixarArquivo, FetchesTheSignedFileWithTheSitesHeaders) {
  SignedSite site;
  const std::string content = Content();
  site.publish("mysqldump", content);
  TempDir program;
  // A part left by an earlier start that was killed mid-download.
  WriteFile(program.file("mysqldump.part"), "restos");

  BaixarArquivo(SiteDeploy(site), "mysqldump", program.path(), program.path());

  EXPECT_EQ(ListTree(program.path()), (Tree{{"mysqldump", content}}));
  const auto requests = site.server().requests();
  // The file is fetched first and its .sig second, and nothing else is asked for.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].requestLine, "GET /Donwloads/mysqldump HTTP/1.1");
  EXPECT_EQ(requests[1].requestLine, "GET /Donwloads/mysqldump.sig HTTP/1.1");
  // Every request carries the same fixed Accept and User-Agent headers and a Host with the
  // loopback port, and none sends credentials or cookies.
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Accept"),
              "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    EXPECT_EQ(request.header("User-Agent"),
              "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:12.0) Gecko/20100101 Firefox/12.0");
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(site.server().port()));
    EXPECT_FALSE(request.hasHeader("Cookie"));
    EXPECT_FALSE(request.hasHeader("Authorization"));
  }
}

// An empty target folder (third argument) puts the file in the program folder (fourth argument).
TEST(BaixarArquivo, AnEmptyTargetFolderMeansTheProgramFolder) {
  SignedSite site;
  site.publish("Mirevo.zip", "PK arquivo");
  TempDir program;
  BaixarArquivo(SiteDeploy(site), "Mirevo.zip", "", program.path());
  EXPECT_EQ(ListTree(program.path()), (Tree{{"Mirevo.zip", "PK arquivo"}}));
}

// A file already present is kept as it is, and the site is not contacted at all: the server
// records no request, not even for the signature.
TEST(BaixarArquivo, AFileThatExistsIsNotFetched) {
  SignedSite site;
  site.publish("mysqldump", "do site");
  TempDir program;
  WriteFile(program.file("mysqldump"), "já estava aqui");
  BaixarArquivo(SiteDeploy(site), "mysqldump", program.path(), program.path());
  EXPECT_EQ(ReadFile(program.file("mysqldump")), "já estava aqui");
  EXPECT_TRUE(site.server().requests().empty());
}

TEST(BaixarArquivo, ASlowButSteadyBodyArrivesWhole) {
  SignedSite site;
  const std::string content = Content();
  site.publish("mysqldump", content);
  TempDir program;
  // The "/slow" mode sends the body slowly without stopping, so a slow transfer alone must not end
  // the download.
  BaixarArquivo(SiteDeploy(site, "/slow"), "mysqldump", program.path(), program.path());
  EXPECT_EQ(ListTree(program.path()), (Tree{{"mysqldump", content}}));
}

// One way a download can fail. `publish` prepares the site, and `deploy` builds the settings from
// it. `message` is the expected error, compared whole or only as a prefix. `requestLines` lists
// every request line the server must have seen, in order.
struct FailureCase {
  const char* what;
  std::function<void(SignedSite&)> publish;
  std::function<DeploySettings(const SignedSite&)> deploy;
  std::string message;  // the whole message, or its beginning when prefixOnly
  bool prefixOnly;
  std::vector<std::string> requestLines;  // what reached the server
};

class DownloadFailure : public testing::TestWithParam<FailureCase> {};

// Whatever fails, the error names it and the folder holds nothing of the download.
TEST_P(DownloadFailure, LeavesNoFileAndRaisesTheCause) {
  const FailureCase& c = GetParam();
  SignedSite site;
  c.publish(site);
  TempDir program;
  DownloadOptions options;
  // A one-second stall limit keeps the "/stall" case short, and it is the "last 1 seconds" in that
  // case's expected message.
  options.stallTimeoutSeconds = 1;
  const std::string message = ErrorOf([&] {
    BaixarArquivo(c.deploy(site), "Mirevo.zip", program.path(), program.path(), options);
  });
  if (c.prefixOnly)
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  else
    EXPECT_EQ(message, c.message);
  // Whatever the cause, nothing of the download, neither the file nor a part of it, may remain.
  EXPECT_EQ(ListTree(program.path()), Tree{});
  std::vector<std::string> lines;
  for (const auto& request : site.server().requests()) lines.push_back(request.requestLine);
  EXPECT_EQ(lines, c.requestLines);
}

const std::string kGetZip = "GET /Donwloads/Mirevo.zip HTTP/1.1";
const std::string kGetSig = "GET /Donwloads/Mirevo.zip.sig HTTP/1.1";

// A loopback port where nothing listens, for the whole test program.
test::RefusingPort& Refusing() {
  // Static, so the port written into the "unreachable" case's expected message when the table is
  // built is the same one its deploy function reads when the test runs.
  static test::RefusingPort port;
  return port;
}

auto Publish(const std::string& content) {
  return [content](SignedSite& site) { site.publish("Mirevo.zip", content); };
}
auto WithMode(const std::string& mode) {
  return [mode](const SignedSite& site) { return SiteDeploy(site, mode); };
}

// Cases where only the zip was requested fail before the signature is fetched. In the "unsigned"
// case and both bad-signature cases the zip was fetched and then deleted. An empty list means the
// failure came before any request: either the connection was refused or the key was missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFailure,
    testing::Values(
        FailureCase{"not_found",
                    [](SignedSite&) {},
                    WithMode(""),
                    "HTTP/1.1 404 Not Found",
                    false,
                    {kGetZip}},
        FailureCase{"server_error",
                    Publish("PK"),
                    WithMode("/status/500"),
                    "HTTP/1.1 500 Internal Server Error",
                    false,
                    {"GET /status/500/Donwloads/Mirevo.zip HTTP/1.1"}},
        FailureCase{"redirect_not_followed",
                    Publish("PK"),
                    WithMode("/redirect"),
                    "HTTP/1.1 302 Found",
                    false,
                    {"GET /redirect/Donwloads/Mirevo.zip HTTP/1.1"}},
        FailureCase{"breaks_mid_body",
                    Publish(Content()),
                    WithMode("/broken"),
                    "transfer closed with 150000 bytes remaining to read",
                    false,
                    {"GET /broken/Donwloads/Mirevo.zip HTTP/1.1"}},
        FailureCase{"stalls_before_the_body",
                    Publish(Content()),
                    WithMode("/stall"),
                    "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds",
                    false,
                    {"GET /stall/Donwloads/Mirevo.zip HTTP/1.1"}},
        FailureCase{"unreachable",
                    Publish("PK"),
                    [](const SignedSite& site) {
                      // Points the download at a port where nothing listens. Only the beginning of
                      // the connection error is fixed by this case, so it is compared as a prefix.
                      DeploySettings d = SiteDeploy(site);
                      d.downloadUrl = "http://127.0.0.1:" + std::to_string(Refusing().port());
                      return d;
                    },
                    "Failed to connect to 127.0.0.1 port " + std::to_string(Refusing().port()),
                    true,
                    {}},
        FailureCase{"unsigned",
                    [](SignedSite& site) { site.publishWithoutSignature("Mirevo.zip", "PK"); },
                    WithMode(""),
                    "Assinatura não encontrada: o arquivo Mirevo.zip não foi aceito e foi excluído "
                    "(Mirevo.zip.sig: HTTP/1.1 404 Not Found)",
                    false,
                    {kGetZip, kGetSig}},
        FailureCase{"signature_of_other_bytes",
                    [](SignedSite& site) { site.publishWithWrongSignature("Mirevo.zip", "PK"); },
                    WithMode(""),
                    "Assinatura inválida: o arquivo Mirevo.zip não foi aceito e foi excluído.",
                    false,
                    {kGetZip, kGetSig}},
        FailureCase{"signed_with_another_key",
                    Publish("PK"),
                    [](const SignedSite& site) {
                      // A fresh key pair's public key, so the site's valid signature is made with
                      // a key other than the one the settings trust.
                      DeploySettings d = SiteDeploy(site);
                      d.publicKey = GenerateSigningKeyPair().publicKeyBase64;
                      return d;
                    },
                    "Assinatura inválida: o arquivo Mirevo.zip não foi aceito e foi excluído.",
                    false,
                    {kGetZip, kGetSig}},
        FailureCase{"no_public_key",
                    Publish("PK"),
                    [](const SignedSite& site) {
                      // With no public key the download stops before any request, with the
                      // deploy.ini error.
                      DeploySettings d = SiteDeploy(site);
                      d.publicKey.clear();
                      return d;
                    },
                    "Configuração ausente em deploy.ini: [update] public_key",
                    false,
                    {}}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.what); });

// HTTPS: the site's certificate is verified against the system's authorities and
// deploy.ini's ca_file.
TEST(BaixarArquivo, OverHttpsTrustsTheCaFileAndNothingUnknown) {
  TempDir certificates;
  const test::TestCertificates tls = test::MakeTestCertificates(certificates.path());
  SignedSite site(&tls);
  site.publish("mysqldump", "seguro");
  // The site must really be served over TLS, or the certificate checks below would prove nothing.
  ASSERT_EQ(site.url().rfind("https://", 0), 0u);

  TempDir program;
  DeploySettings deploy = SiteDeploy(site);
  // Without ca_file the system's TLS layer checks the certificate (Wine's does not).
  if (!test::UnderWine()) {
    // Without ca_file the test certificate's authority is unknown, so the download fails with a
    // certificate error and leaves nothing behind.
    const std::string message =
        ErrorOf([&] { BaixarArquivo(deploy, "mysqldump", program.path(), program.path()); });
    EXPECT_EQ(message.rfind("SSL certificate problem", 0), 0u) << message;
    EXPECT_EQ(ListTree(program.path()), Tree{});
  }

  // The same folder and settings, now trusting the test CA file, so the download must succeed.
  deploy.caFile = tls.caFile;
  BaixarArquivo(deploy, "mysqldump", program.path(), program.path());
  EXPECT_EQ(ListTree(program.path()), (Tree{{"mysqldump", "seguro"}}));
}

}  // namespace
}  // namespace mirevo
