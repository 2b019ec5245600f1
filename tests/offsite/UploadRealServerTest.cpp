#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/Error.h"
#include "db/Database.h"
#include "offsite/Upload.h"
#include "state/AppContext.h"
#include "support/PyFtpServer.h"
#include "support/TestSupport.h"

// Whole uploads into a real FTP server (pyftpdlib) on loopback.
namespace mirevo {
namespace {

using test::ErrorOf;

namespace fs = std::filesystem;

struct RealStore {
  test::TempDir local;
  test::TempDir home;
  test::RecordingWindow window;
  test::FakeClock clock;
  Database database;
  AppContext ctx{window, clock, database, local.path()};
  WindowProgress progress{ctx};
  FtpClient ftp{&progress};

  std::string randomArchive(const std::string& name, std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
      const std::uint64_t v = random();
      for (std::size_t k = 0; k < 8 && i + k < size; ++k)
        content[i + k] = static_cast<char>(v >> (8 * k));
    }
    test::WriteFile(local.file(name), content);
    return content;
  }
};

TEST(UploadRealServer, StoresTheArchiveByteForByteAndFindsTheFolderNextTime) {
  RealStore s;
  test::PyFtpServer server(s.home.path());
  const std::string first = s.randomArchive("a.zip", 3 * 1024 * 1024 + 123, 1);
  EnviarBackup(s.ctx, s.ftp, server.settings(), s.local.file("a.zip"), "Padaria_Sao_Joao",
               "BD_2024_03_05_021500.zip");
  EXPECT_FALSE(s.ftp.Connected());
  EXPECT_EQ(test::ReadFile(s.home.file("Padaria_Sao_Joao/BD_2024_03_05_021500.zip")), first);
  EXPECT_EQ(s.window.statuses.back(), "Transferencia realizada com sucesso!");
  EXPECT_EQ(s.window.statuses[s.window.statuses.size() - 2], "Transferindo arquivo 100%");
  EXPECT_EQ(s.ctx.WorkMax.load(), static_cast<std::int64_t>(first.size()));

  // The second upload finds the folder in the listing: a "MKD" of an existing folder
  // would fail with "550 File exists.".
  const std::string second = s.randomArchive("b.zip", 200000, 2);
  EnviarBackup(s.ctx, s.ftp, server.settings(), s.local.file("b.zip"), "Padaria_Sao_Joao",
               "BD_2024_03_06_021500.zip");
  EXPECT_NE(std::find(s.ctx.ListBox1.begin(), s.ctx.ListBox1.end(), "Padaria_Sao_Joao"),
            s.ctx.ListBox1.end());
  EXPECT_EQ(test::ReadFile(s.home.file("Padaria_Sao_Joao/BD_2024_03_06_021500.zip")), second);
  EXPECT_EQ(test::ReadFile(s.home.file("Padaria_Sao_Joao/BD_2024_03_05_021500.zip")), first);
}

TEST(UploadRealServer, TheStoreCountsTheStoredBytesAsTheUploadChecksThem) {
  // The answer that the upload's size check compares: the store's own count of the
  // stored file, in the binary type; a missing file is refused, not counted.
  RealStore s;
  test::PyFtpServer server(s.home.path());
  const std::string archive = s.randomArchive("a.zip", 1234567, 3);
  EnviarBackup(s.ctx, s.ftp, server.settings(), s.local.file("a.zip"), "Padaria",
               "BD_2024_03_05_021500.zip");
  s.ftp.Connect(server.settings());
  EXPECT_EQ(s.ftp.Size("Padaria/BD_2024_03_05_021500.zip"),
            static_cast<std::int64_t>(archive.size()));
  EXPECT_THROW(s.ftp.Size("Padaria/BD_no_such_copy.zip"), FtpRefusal);
  EXPECT_TRUE(s.ftp.Connected());
  s.ftp.Disconnect();
}

TEST(UploadRealServer, AUtf8StoreKeepsANameWithCedilla) {
  RealStore s;
  test::PyFtpServer server(s.home.path(), /*acceptUtf8=*/true);
  const std::string vfant = "A\xC3\xA7ougue_Central";  // "Açougue_Central"
  const std::string a = s.randomArchive("a.zip", 50000, 3);
  EnviarBackup(s.ctx, s.ftp, server.settings(), s.local.file("a.zip"), vfant,
               "BD_2024_03_05_021500.zip");
  EXPECT_EQ(test::ReadFile(s.home.file(vfant + "/BD_2024_03_05_021500.zip")), a);
  // Found again by the next listing, so no second "MKD".
  const std::string b = s.randomArchive("b.zip", 1000, 4);
  EnviarBackup(s.ctx, s.ftp, server.settings(), s.local.file("b.zip"), vfant,
               "BD_2024_03_06_021500.zip");
  EXPECT_EQ(test::ReadFile(s.home.file(vfant + "/BD_2024_03_06_021500.zip")), b);
}

TEST(UploadRealServer, AStoreThatRefusesUtf8KeepsStoringIntoTheFolderItMangled) {
  // pyftpdlib as shipped refuses "OPTS UTF8 ON" and turns the byte E7 into U+FFFD: the
  // folder made by the first run is not found again by the next listings, its "MKD" is
  // refused, and the store's answer to "STOR" decides. Runs 2 and 3 store beside run 1.
  RealStore s;
  test::PyFtpServer server(s.home.path(), /*acceptUtf8=*/false);
  const std::string vfant = "A\xC3\xA7ougue";
  const std::string mangled = "A\xEF\xBF\xBDougue";
  for (const char* stamp : {"2024_03_05_021500", "2024_03_06_021500", "2024_03_07_021500"}) {
    const std::string content = s.randomArchive("a.zip", 1000, stamp[9]);
    EnviarBackup(s.ctx, s.ftp, server.settings(), s.local.file("a.zip"), vfant,
                 "BD_" + std::string(stamp) + ".zip");
    EXPECT_EQ(test::ReadFile(s.home.file(mangled + "/BD_" + stamp + ".zip")), content) << stamp;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(s.home.path()), fs::directory_iterator()), 1);
}

TEST(UploadRealServer, ATransferCutShortLeavesNoPartialCopy) {
  // The window fails halfway through the transfer: the data connection ends with a reset,
  // and what the store kept of it is deleted under a new login.
  struct Failing : TransferListener {
    void workBegin(WorkMode, std::int64_t) override {}
    void work(WorkMode, std::int64_t soFar) override {
      if (soFar > 1000000) throw Error("window gone");
    }
    void workEnd(WorkMode) override {}
  } failing;
  RealStore s;
  FtpClient ftp(&failing);
  test::PyFtpServer server(s.home.path());
  s.randomArchive("a.zip", 4 * 1024 * 1024, 6);
  EXPECT_EQ(ErrorOf([&] {
              EnviarBackup(s.ctx, ftp, server.settings(), s.local.file("a.zip"), "Padaria",
                           "BD_2024_03_05_021500.zip");
            }),
            "window gone");
  ftp.Disconnect();
  EXPECT_TRUE(fs::is_directory(s.home.path() + "Padaria"));
  EXPECT_FALSE(fs::exists(s.home.path() + "Padaria/BD_2024_03_05_021500.zip"));
}

TEST(UploadRealServer, ListsAndDeletesForTheRetentionPass) {
  RealStore s;
  test::PyFtpServer server(s.home.path());
  fs::create_directories(s.home.path() + "Padaria");
  for (const char* name : {"BD_1.zip", "BD_2.zip", ".hidden"})
    test::WriteFile(s.home.path() + "Padaria/" + name, "x");
  s.ftp.Connect(server.settings());
  s.ftp.ChangeDir("");
  s.ftp.ChangeDir("Padaria/");
  std::vector<std::string> lines;
  s.ftp.List(lines);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{".hidden", "BD_1.zip", "BD_2.zip"}));
  s.ftp.Delete("BD_1.zip");
  EXPECT_EQ(ErrorOf([&] { s.ftp.Delete("BD_1.zip"); }), "550 No such file or directory.");
  s.ftp.Disconnect();
  EXPECT_FALSE(fs::exists(s.home.path() + "Padaria/BD_1.zip"));
  EXPECT_TRUE(fs::exists(s.home.path() + "Padaria/BD_2.zip"));
}

TEST(UploadRealServer, AWrongPasswordFailsWithTheServersText) {
  RealStore s;
  test::PyFtpServer server(s.home.path());
  StoreAccount settings = server.settings();
  settings.password = "not-the-password";
  const std::string error = ErrorOf([&] { s.ftp.Connect(settings); });
  EXPECT_EQ(error, "530 Authentication failed.");
  EXPECT_FALSE(s.ftp.Connected());
}

// A stored copy comes back byte for byte, whole or from an offset (a cut download going
// on); a copy that is not there is the store's refusal, and the connection stays usable.
TEST(UploadRealServer, AStoredCopyComesBackWholeOrFromWhereItStopped) {
  RealStore s;
  test::PyFtpServer server(s.home.path());
  const std::string archive = s.randomArchive("a.zip", 2 * 1024 * 1024 + 77, 5);
  EnviarBackup(s.ctx, s.ftp, server.settings(), s.local.file("a.zip"), "Padaria",
               "BD_2024_03_05_021500.zip");
  s.ftp.Connect(server.settings());
  for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{1}, std::int64_t{1048576},
                                    static_cast<std::int64_t>(archive.size())}) {
    SCOPED_TRACE(offset);
    std::string back;
    const std::int64_t received = s.ftp.Get(
        "Padaria/BD_2024_03_05_021500.zip",
        [&back](const char* data, std::size_t size) { back.append(data, size); }, offset);
    EXPECT_EQ(received, static_cast<std::int64_t>(archive.size()) - offset);
    EXPECT_TRUE(back == archive.substr(static_cast<std::size_t>(offset)));
  }
  std::string nothing;
  EXPECT_EQ(ErrorOf([&] {
              s.ftp.Get(
                  "Padaria/BD_no_such_copy.zip",
                  [&nothing](const char* data, std::size_t size) { nothing.append(data, size); });
            }),
            "550 No such file or directory.");
  EXPECT_TRUE(nothing.empty());
  EXPECT_TRUE(s.ftp.Connected());
  EXPECT_EQ(s.ftp.Size("Padaria/BD_2024_03_05_021500.zip"),
            static_cast<std::int64_t>(archive.size()));
  s.ftp.Disconnect();
}

}  // namespace
}  // namespace mirevo
