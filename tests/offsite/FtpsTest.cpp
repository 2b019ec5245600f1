#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Error.h"
#include "offsite/FtpClient.h"
#include "platform/Tls.h"
#include "support/FtpsStore.h"
#include "support/HttpTestServer.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::FtpsKind;
using test::FtpsKindName;
using test::FtpsStore;
using test::MakeTestCertificates;
using test::ReadFile;
using test::TempDir;
using test::TestCertificates;
using test::WriteFile;

std::string Folder(const TempDir& dir, const std::string& name) {
  const std::string folder = dir.path() + name + "/";
  std::filesystem::create_directories(folder);
  return folder;
}

std::string Fetch(FtpClient& ftp, const std::string& name) {
  std::string bytes;
  ftp.Get(name, [&](const char* d, std::size_t n) { bytes.append(d, n); });
  return bytes;
}

// What each store's log says it received (vsftpd logs every command); empty where the
// store keeps no such log.
std::string StoreLog(const std::string& work) {
  const std::string path = work + "vsftpd.log";
  return std::filesystem::exists(path) ? ReadFile(path) : std::string();
}

// Every store requires TLS on both connections (vsftpd also the data connections' reuse of
// the control connection's session, and an upload that ends with TLS's own close): the
// client stores, lists, sizes, fetches and removes as over plain FTP.
TEST(Ftps, EveryStoreTakesAndGivesBackFilesOverTlsAlone) {
  TempDir dir;
  const TestCertificates certificates = MakeTestCertificates(Folder(dir, "certificates"));
  std::string content;
  for (int i = 0; i < 200000; ++i) content += static_cast<char>((i * 7919) % 251);
  WriteFile(dir.file("BD_20261217220000.zip"), content);
  WriteFile(dir.file("small.zip"), "small");

  for (FtpsKind kind : {FtpsKind::Vsftpd, FtpsKind::Proftpd, FtpsKind::Pyftpdlib}) {
    SCOPED_TRACE(FtpsKindName(kind));
    const std::string home = Folder(dir, std::string("home-") + FtpsKindName(kind));
    FtpsStore store(kind, home, Folder(dir, std::string("work-") + FtpsKindName(kind)),
                    certificates);
    FtpClient ftp;
    ftp.Connect(store.settings());
    ftp.ChangeDir("");
    ftp.MakeDir("Padaria Pão Quente");
    ftp.Put(dir.file("BD_20261217220000.zip"), "Padaria Pão Quente/BD_20261217220000.zip");
    ftp.Put(dir.file("small.zip"), "Padaria Pão Quente/small.zip");
    EXPECT_EQ(ftp.Size("Padaria Pão Quente/BD_20261217220000.zip"),
              static_cast<std::int64_t>(content.size()));
    ftp.ChangeDir("Padaria Pão Quente");
    std::vector<std::string> names;
    ftp.List(names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"BD_20261217220000.zip", "small.zip"}));
    EXPECT_EQ(Fetch(ftp, "BD_20261217220000.zip"), content);
    ftp.Delete("small.zip");
    ftp.List(names);
    EXPECT_EQ(names, (std::vector<std::string>{"BD_20261217220000.zip"}));
    ftp.Disconnect();
    EXPECT_EQ(ReadFile(home + "Padaria Pão Quente/BD_20261217220000.zip"), content);
  }
}

// The store is checked before anything but "AUTH TLS" goes out: another authority or a
// wrong pin ends the connection without "USER" or
// "PASS"; the right pin is enough without any authority.
TEST(Ftps, AStoreThatFailsItsCheckNeverSeesTheAccount) {
  TempDir dir;
  const TestCertificates certificates = MakeTestCertificates(Folder(dir, "store"));
  const TestCertificates other = MakeTestCertificates(Folder(dir, "other"));
  const std::string work = Folder(dir, "work");
  FtpsStore store(FtpsKind::Vsftpd, Folder(dir, "home"), work, certificates);

  std::string fingerprint;
  {
    // The certificate's fingerprint, as the maker reads it off the store's certificate.
    std::string output;
    ASSERT_EQ(test::RunCommand("openssl x509 -noout -fingerprint -sha256 -in '" +
                                   certificates.certFile + "'",
                               &output),
              0);
    fingerprint = output.substr(output.find('=') + 1);
    while (!fingerprint.empty() && (fingerprint.back() == '\n' || fingerprint.back() == '\r'))
      fingerprint.pop_back();
  }
  const std::string logBefore = StoreLog(work);

  struct Case {
    const char* what;
    StoreAccount settings;
    const char* errorStart;
  };
  StoreAccount otherAuthority = store.settings();
  otherAuthority.caFile = other.caFile;
  StoreAccount wrongPin = store.settings();
  wrongPin.caFile.clear();
  wrongPin.fingerprint = std::string(64, 'a');
  StoreAccount noAuthority = store.settings();
  noAuthority.caFile.clear();
  const std::vector<Case> refused = {
      {"another authority", otherAuthority, "Certificate verify failed: "},
      {"only the system's authorities", noAuthority, "Certificate verify failed: "},
      {"a wrong pin", wrongPin, "Certificate fingerprint mismatch: the store presented "},
  };
  for (const Case& c : refused) {
    FtpClient ftp;
    try {
      ftp.Connect(c.settings);
      ADD_FAILURE() << c.what << ": connected";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.errorStart, 0), 0u) << c.what << ": " << e.what();
    }
    EXPECT_FALSE(ftp.Connected()) << c.what;
  }
  const std::string log = StoreLog(work).substr(logBefore.size());
  EXPECT_NE(log.find("\"AUTH TLS\""), std::string::npos) << log;
  EXPECT_EQ(log.find("USER"), std::string::npos) << log;
  EXPECT_EQ(log.find("PASS"), std::string::npos) << log;

  StoreAccount pinned = store.settings();
  pinned.caFile.clear();
  pinned.fingerprint = fingerprint;  // upper case with colons, as openssl prints it
  FtpClient ftp;
  EXPECT_NO_THROW(ftp.Connect(pinned));
  EXPECT_TRUE(ftp.Connected());
}

// A store that does not take "AUTH TLS" fails the connection at once: nothing else is
// sent, the account least of all.
TEST(Ftps, AStoreWithoutTlsGetsNothingButTheRequest) {
  test::ScriptedFtpServer peer;
  peer.answer("AUTH", "500 AUTH not understood.");
  StoreAccount settings{"127.0.0.1", peer.port(), "backup", "secret-password", 5};
  settings.tls = true;
  FtpClient ftp;
  try {
    ftp.Connect(settings);
    ADD_FAILURE() << "connected without TLS";
  } catch (const FtpRefusal& e) {
    EXPECT_STREQ(e.what(), "TLS refused by the store: 500 AUTH not understood.");
  }
  peer.waitUntilIdle();
  EXPECT_EQ(peer.commands(), test::Wire({"AUTH TLS"}));
}

// A store that goes away in the middle of an upload over TLS fails it with the TLS
// layer's or the socket's text, and the client knows that part of the file may stand.
TEST(Ftps, AStoreThatGoesAwayMidUploadFailsIt) {
  TempDir dir;
  const TestCertificates certificates = MakeTestCertificates(Folder(dir, "certificates"));
  WriteFile(dir.file("big.zip"), std::string(16 * 1024 * 1024, 'z'));
  FtpsStore store(FtpsKind::Vsftpd, Folder(dir, "home"), Folder(dir, "work"), certificates);

  struct StopAfterFirstPiece : TransferListener {
    FtpsStore* store;
    void workBegin(WorkMode, std::int64_t) override {}
    void work(WorkMode, std::int64_t) override { store->stop(); }
    void workEnd(WorkMode) override {}
  } listener;
  listener.store = &store;
  FtpClient ftp(&listener);
  ftp.Connect(store.settings());
  EXPECT_THROW(ftp.Put(dir.file("big.zip"), "big.zip"), Error);
  EXPECT_TRUE(ftp.lastStoreMayHaveLeftData());
  EXPECT_FALSE(ftp.Connected());
}

}  // namespace
}  // namespace mirevo
