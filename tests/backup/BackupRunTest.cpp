#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>

#include "backup/BackupRun.h"
#include "backup/Report.h"
#include "core/Error.h"
#include "core/Text.h"
#include "db/Database.h"
#include "db/History.h"
#include "offsite/Retention.h"
#include "offsite/Upload.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/RunLock.h"
#include "state/AppContext.h"
#ifdef _WIN32
#include "platform/TextWin32.h"
#endif
#include "support/FtpsStore.h"
#include "support/HttpTestServer.h"
#include "support/LoopbackPorts.h"
#include "support/PyFtpServer.h"
#include "support/ReplayedFtpStore.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

namespace fs = std::filesystem;
using test::CreateBusinessDatabase;
using test::FakeClock;
using test::ReadFile;
using test::RecordingWindow;
using test::SqlSession;
using test::TempDir;
using test::WriteDravoIni;
using test::WriteFile;

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// A recording window that can act when the run sets a status text, to break something
// at that moment of the run.
struct HookedWindow : RecordingWindow {
  std::function<void(const std::string&)> onStatus;
  void setStatus(const std::string& text) override {
    RecordingWindow::setStatus(text);
    if (onStatus) onStatus(text);
  }
};

// Ends every connection that the run's database account holds (as a database restart
// would), from a session of its own.
void KillConnections(const std::string& where) {
  SqlSession admin;
  for (const auto& row : admin.query(
           "SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND " +
           where))
    admin.exec("KILL CONNECTION " + row[0].value_or("0"));
}

// A program folder whose name has letters outside ASCII, as a customer's may.
class ProgramFolder {
 public:
  ProgramFolder() : path_(base_.file("Backup São João/")) {
    fs::create_directory(FileSystemPath(path_));
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + name; }

 private:
  TempDir base_;
  std::string path_;
};

// A program folder beside a business database, an FTP store and an HTTPS web service,
// all on loopback.
struct RunFixture : ::testing::Test {
  ProgramFolder dir;  // the program folder
  TempDir store;      // the FTP account's home folder
  TempDir web;        // the web service's files and certificates
  test::TestCertificates certs = test::MakeTestCertificates(web.path());
  test::HttpTestServer service{web.path(), &certs};
  test::PyFtpServer ftpServer{store.path()};
  HookedWindow window;
  FakeClock clock;
  Database db;
  AppContext ctx{window, clock, db, dir.path()};
  WindowProgress progress{ctx};
  FtpClient ftp{&progress};
  std::unique_ptr<WebServiceClient> webClient;
  BackupServices services{ftp, webClient, 0};
  std::string dbName;
  const std::string stamp = "2024_03_05_021500";
  const std::string tool = ExecutableFileName("mysqldump");

  RunFixture() {
    dbName = CreateBusinessDatabase(
        std::string("run_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    SqlSession(dbName).exec(
        "CREATE TABLE produtos (id INT PRIMARY KEY, nome VARCHAR(50), preco DECIMAL(8,2))");
    SqlSession(dbName).exec(
        "INSERT INTO produtos VALUES (1, 'Pão francês', 0.75), (2, 'Café \"forte\"', 4.50), "
        "(3, 'Bolo; de fubá', 12.00)");
    writeDeployIni(test::PyFtpServer::kPassword);
    WriteDravoIni(dir.path(), dbName);
    test::InstallDumpTool(dir.path());
    db.useBuiltInParameters(test::kTestPasswordPrefix);
    clock.set(FakeClock::At(2024, 3, 5, 2, 15, 0));
  }

  void writeDeployIni(const std::string& ftpPassword) {
    StoreAccount store = ftpServer.settings();
    store.password = ftpPassword;
    useStore(store);
  }
  void useStore(const StoreAccount& store) {
    WriteFile(dir.file("deploy.ini"),
              test::TestDeployIni("[ftp]\r\nhost=127.0.0.1\r\nport=" + std::to_string(store.port) +
                                  "\r\nuser=" + store.user + "\r\npassword=" + store.password +
                                  "\r\n[service]\r\nreport_url=" + service.baseUrl() +
                                  "\r\nca_file=" + certs.caFile + "\r\n"));
  }
  // Older "S" rows with the keys 1 to count, for the days 1 to count of March 2024.
  void addSuccessRows(int count) {
    SqlSession s(dbName);
    for (int i = 1; i <= count; ++i)
      s.exec(
          "INSERT INTO backup (bac_codigo, bac_data, bac_hora, bac_arquivo, bac_status) "
          "VALUES (" +
          std::to_string(i) + ", '2024-03-0" + std::to_string(i) + "', '22:00:00', '" +
          olderName(i) + "', 'S')");
  }
  static std::string olderName(int i) { return "BD_2024_03_0" + std::to_string(i) + "_220000.zip"; }
  // An account of its own for the run, with every right on the business database.
  void runAs(const std::string& user) {
    SqlSession admin;
    admin.exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
    admin.exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'Qz4#Lmsomente'");
    admin.exec("GRANT ALL PRIVILEGES ON `" + dbName + "`.* TO '" + user + "'@'127.0.0.1'");
    WriteFile(dir.file("dravo.ini"),
              "[SERVIDOR]\r\nusuario=" + user + "\r\npassword=somente\r\ndatabase=" + dbName +
                  "\r\nnome=127.0.0.1\r\nporta=" + std::to_string(test::TestServer::Port()) +
                  "\r\n");
  }

  Rows history() {
    return SqlSession(dbName).query(
        "SELECT bac_data, bac_hora, bac_computador, bac_arquivo, bac_status, bac_mensagem "
        "FROM backup ORDER BY bac_codigo");
  }
  std::vector<std::string> logMessages() {
    std::vector<std::string> messages;
    for (const std::string& line : window.logLines) messages.push_back(line.substr(22));
    return messages;
  }
  std::string remoteArchive() { return store.path() + "Padaria_São_João/BD_" + stamp + ".zip"; }
};

// A dump tool that writes the start of a dump and then nothing more, as one that waits
// behind an ERP session's table lock or for a server that went away.
void InstallStallingDumpTool(const std::string& folder) {
  const std::string tool = folder + ExecutableFileName("mysqldump");
  fs::remove(FileSystemPath(tool));
#ifdef _WIN32
  fs::copy_file(FileSystemPath(MIREVO_TEST_PROBE), FileSystemPath(tool));
  WriteFile(folder + "mysqldump.probe", "out:-- MariaDB dump 10.19\nsleep:600000\n");
#else
  WriteFile(tool, "#!/bin/sh\necho '-- MariaDB dump 10.19'\nexec sleep 600\n");
  fs::permissions(tool, fs::perms::owner_all);
#endif
}

// The names of the program folder's files, sorted.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(FileSystemPath(folder)))
    names.push_back(Utf8Path(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(RunFixture, AWholeBackupIsStoredRecordedReportedAndRestores) {
  // A dump of a few MiB: the archive is packed in many blocks while the dump is written.
  SqlSession(dbName).exec(
      "CREATE TABLE vendas (id INT PRIMARY KEY, cliente VARCHAR(60), valor DECIMAL(10,2), "
      "dia DATE, obs TEXT)");
  SqlSession(dbName).exec(
      "INSERT INTO vendas SELECT seq, CONCAT('Cliente ', seq % 997, ' São João'), "
      "(seq * 7919) % 100000 / 100, '2024-01-01' + INTERVAL (seq % 365) DAY, "
      "REPEAT(MD5(seq), 1 + seq % 3) FROM seq_1_to_40000");
  const std::string tables =
      "SELECT (SELECT GROUP_CONCAT(id, nome, preco ORDER BY id) FROM produtos), "
      "(SELECT CONCAT(COUNT(*), ' ', SUM(CRC32(CONCAT_WS('|', id, cliente, valor, dia, obs)))) "
      "FROM vendas)";
  const Rows before = SqlSession(dbName).query(tables);
  // A dump left readable by everyone by an earlier version.
  WriteFile(dir.file("BD_Padaria_São_João.sql"), "-- antigo\n");
#ifndef _WIN32
  ::chmod(dir.file("BD_Padaria_São_João.sql").c_str(), 0644);
#endif

  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Completed);
  EXPECT_TRUE(window.infoBoxes.empty()) << window.infoBoxes.front();

  // The history row.
  const Rows rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "2024-03-05");
  EXPECT_EQ(rows[0][1], "02:15:00");
  EXPECT_EQ(rows[0][2], ComputerName());
  EXPECT_EQ(rows[0][3], "BD_" + stamp + ".zip");
  EXPECT_EQ(rows[0][4], "S");
  EXPECT_EQ(rows[0][5], "Enviado com sucesso");

  // The texts of the run, in order.
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{
                "INICIO BACKUP", "Realizando backup...", "Compactando backup...",
                "Backup local realizado com sucesso...", "Enviando backup para nuvem...",
                "Backup enviado para nuvem com sucesso...", "Registro de log realizado...",
                "Arquivo local excluido com sucesso.", "Backups antigos", "FIM BACKUP"}));
  const std::vector<std::string> expectedStatuses = {
      "Iniciando backup local...", "Realizando backup...", "Compactando backup...",
      "Enviando backup para nuvem..."};
  ASSERT_GE(window.statuses.size(), expectedStatuses.size());
  EXPECT_TRUE(
      std::equal(expectedStatuses.begin(), expectedStatuses.end(), window.statuses.begin()));
  EXPECT_NE(std::find(window.statuses.begin(), window.statuses.end(), "Transferindo arquivo 100%"),
            window.statuses.end());
  EXPECT_EQ(window.statuses.back(), "Backup realizado com sucesso!");
  EXPECT_EQ(window.date, "05/03/2024");
  EXPECT_EQ(window.time, "02:15:00");
  ASSERT_EQ(window.history.size(), 1u);

  // The local files: the archive is gone, the dump stays; backup.log holds the run.
  EXPECT_FALSE(PathExists(dir.file("BD_Padaria_São_João_" + stamp + ".zip")));
  EXPECT_TRUE(FileExists(dir.file("BD_Padaria_São_João.sql")));
  EXPECT_GT(FileSize(dir.file("BD_Padaria_São_João.sql")), 4ll << 20);
  EXPECT_EQ(FilesIn(dir.path()),
            (std::vector<std::string>{"BD_Padaria_São_João.sql", "backup.lock", "backup.log",
                                      "deploy.ini", "dravo.ini", tool}));
#ifndef _WIN32
  struct stat dumpStat {};
  ASSERT_EQ(::stat(dir.file("BD_Padaria_São_João.sql").c_str(), &dumpStat), 0);
  EXPECT_EQ(dumpStat.st_mode & 0777, 0600u);  // the whole database in clear
#endif
  const std::string log = ReadFile(dir.file("backup.log"));
  EXPECT_EQ(log.substr(0, 35), "05/03/2024 02:15:00 - INICIO BACKUP");
  EXPECT_EQ(log.substr(log.size() - 12), "FIM BACKUP\r\n");

  // The web service heard of it.
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine,
            "GET /erp/servicos/api-backup/index.php?id=010203&arquivo=BD_" + stamp +
                ".zip&versao=1.0.7 HTTP/1.1");

  // The archive on the store restores the database.
  ASSERT_TRUE(FileExists(remoteArchive()));
  std::string out;
  ASSERT_EQ(test::RunCommand("unzip -tq '" + remoteArchive() + "'", &out), 0) << out;
  ASSERT_EQ(test::RunCommand("python3 -c 'import sys, zipfile; "
                             "zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' '" +
                                 remoteArchive() + "' '" + web.path() + "'",
                             &out),
            0)
      << out;
  SqlSession().exec("DROP DATABASE `" + dbName + "`");
  WriteFile(web.file("client.cnf"),
            "[client]\npassword=\"" + test::TestServer::RootPassword() + "\"\n");
  ASSERT_EQ(test::RunCommand("mariadb --defaults-extra-file='" + web.file("client.cnf") +
                                 "' -h 127.0.0.1 -P " + std::to_string(test::TestServer::Port()) +
                                 " -u root < '" + web.file("BD_Padaria_São_João.sql") + "'",
                             &out),
            0)
      << out;
  // The archive holds the dump file's bytes exactly.
  EXPECT_TRUE(ReadFile(web.file("BD_Padaria_São_João.sql")) ==
              ReadFile(dir.file("BD_Padaria_São_João.sql")));
  EXPECT_EQ(SqlSession(dbName).query(tables), before);
  EXPECT_EQ(SqlSession(dbName).scalar("SELECT mes_nome_fantasia FROM mestre00"),
            "Padaria São João");
}

TEST_F(RunFixture, AFailingDumpIsNeitherStoredNorRecordedAsABackup) {
  // It fails midway, after some MiB of dump that the packer has already taken.
  const std::string message =
      "mysqldump: Got error: 1045: \"Access denied for user root\" when trying to connect";
  std::vector<std::string> files = test::InstallFailingDumpTool(dir.path(), 3000000, message, 2);

  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Failed);
  const Rows rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "");
  EXPECT_EQ(rows[0][3], "BD_.zip");
  EXPECT_EQ(rows[0][4], "E");
  EXPECT_EQ(rows[0][5], message);
  EXPECT_EQ(window.infoBoxes,
            std::vector<std::string>{"Não foi possivel transmitir arquivo! Motivo: " + message});
  EXPECT_EQ(logMessages().back(), "Erro ao realizar backup: " + message);
  EXPECT_TRUE(fs::is_empty(store.path()));  // nothing was uploaded
  EXPECT_FALSE(PathExists(dir.file("backup.log")));
  EXPECT_FALSE(db.isOpen());
  // Whatever was packed is gone; the dump file keeps what the tool wrote.
  files.insert(files.end(), {"BD_Padaria_São_João.sql", "backup.lock", "deploy.ini", "dravo.ini"});
  std::sort(files.begin(), files.end());
  EXPECT_EQ(FilesIn(dir.path()), files);
  EXPECT_GT(FileSize(dir.file("BD_Padaria_São_João.sql")), 3000000);
}

// A dump tool that writes nothing for deploy.ini's stall limit is ended, and the run ends
// on its failure path with a row that names the stall.
TEST_F(RunFixture, ADumpToolThatStallsIsEndedAndTheRunFails) {
  InstallStallingDumpTool(dir.path());
  // 0.02 minutes: the test waits a second or two, through the same setting as a customer's.
  WriteFile(dir.file("deploy.ini"),
            ReadFile(dir.file("deploy.ini")) + "[backup]\r\nstall_minutes=0.02\r\n");
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Failed);
  const std::string message =
      "O aplicativo " + tool + " ficou 1,2 segundos sem gravar nada e foi encerrado";
  const Rows rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][4], "E");
  EXPECT_EQ(rows[0][5], message);
  EXPECT_EQ(window.infoBoxes,
            std::vector<std::string>{"Não foi possivel transmitir arquivo! Motivo: " + message});
  EXPECT_EQ(logMessages().back(), "Erro ao realizar backup: " + message);
  EXPECT_TRUE(fs::is_empty(FileSystemPath(store.path())));
  EXPECT_FALSE(PathExists(dir.file("BD_Padaria_São_João.zip.part")));
}

// The operator cancels a run (the window asks when it is closed during one): the dump tool
// is ended, or the upload cut short and its partial copy deleted, and the run ends on its
// failure path with a row that says so and no box. Nothing is stored.
TEST_F(RunFixture, ACancelledRunEndsOnItsFailurePathWithNothingStored) {
  struct Case {
    const char* name;
    bool stallingTool;
    const char* cancelAtStatus;
  };
  const Case cases[] = {
      {"DuringTheDump", true, "Realizando backup..."},
      {"DuringTheUpload", false, "Enviando backup para nuvem..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqlSession(dbName).exec("DELETE FROM backup");
    window.infoBoxes.clear();
    if (c.stallingTool) {
      InstallStallingDumpTool(dir.path());
    } else {
      fs::remove(FileSystemPath(dir.file(tool)));
      RemoveFile(dir.file("mysqldump.probe"));
      test::InstallDumpTool(dir.path());
    }
    window.onStatus = [this, &c](const std::string& text) {
      if (text == c.cancelAtStatus) ctx.cancelRequested = true;
    };
    EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Failed);
    window.onStatus = nullptr;
    const Rows rows = history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][4], "E");
    EXPECT_EQ(rows[0][5], kRunCancelledText);
    EXPECT_TRUE(window.infoBoxes.empty()) << window.infoBoxes.front();
    EXPECT_EQ(logMessages().back(), std::string("Erro ao realizar backup: ") + kRunCancelledText);
    EXPECT_FALSE(PathExists(remoteArchive()));
    EXPECT_FALSE(ctx.cancelRequested);  // spent with the run
  }
}

// Only another run refuses a run: a lock file that this account may only read (made by
// another account's run) or that another program holds open (an indexer, an antivirus
// scan) keeps nobody from running.
TEST_F(RunFixture, OnlyAnotherRunRefusesARun) {
  const std::string lock = dir.file(kRunLockFileName);
  WriteFile(lock, "");
#ifdef _WIN32
  const HANDLE indexer = ::CreateFileW(FileSystemPath(lock).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(indexer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Completed);
  ::CloseHandle(indexer);
#else
  fs::permissions(lock, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Root may write any file: the immutable flag stands in for another account's file there.
  test::Unchangeable othersFile(lock);
  if (::geteuid() == 0 && !othersFile.held()) GTEST_SKIP() << "no immutable flag here";
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Completed);
#endif
  EXPECT_TRUE(window.infoBoxes.empty()) << window.infoBoxes.front();
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0][4], "S");
}

// A lock that cannot be made at all (a program folder the account may not write) fails the
// run on its failure path: the reason in Portuguese with the system's own text, an "E"
// row, the box.
TEST_F(RunFixture, ALockThatCannotBeMadeFailsTheRunWithARow) {
  const std::string lock = dir.file(kRunLockFileName);
  const std::string start = "Não foi possível abrir o arquivo de bloqueio \"" + lock + "\". ";
#ifdef _WIN32
  // A folder where the file should be: the system refuses to open it as a file.
  fs::create_directory(FileSystemPath(lock));
  const std::string expected = start + win32::ErrorText(ERROR_ACCESS_DENIED);
#else
  test::Unchangeable folder(dir.path());
  if (!folder.held()) GTEST_SKIP() << "no way to close the folder here";
  const std::string expected = start + std::strerror(::geteuid() == 0 ? EPERM : EACCES);
#endif
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Failed);
  const Rows rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][4], "E");
  EXPECT_EQ(rows[0][5], expected);
  EXPECT_EQ(window.infoBoxes,
            std::vector<std::string>{"Não foi possivel transmitir arquivo! Motivo: " + expected});
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{"INICIO BACKUP", "Erro ao realizar backup: " + expected}));
  EXPECT_FALSE(db.isOpen());
}

TEST_F(RunFixture, AFullDiskFailsTheRunAndLeavesNoArchive) {
  // The archive's temporary file on a device where every write fails as on a full disk.
  const std::string packing = dir.file("BD_Padaria_São_João.zip.part");
#ifdef _WIN32
  GTEST_SKIP() << "Wine shows no link to a device, so no full disk can be made here";
#endif
  fs::create_symlink("/dev/full", packing);
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Failed);
  const std::string message = "Cannot write file \"" + packing + "\". No space left on device";
  const Rows rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][4], "E");
  EXPECT_EQ(rows[0][5], message);
  EXPECT_EQ(window.infoBoxes,
            std::vector<std::string>{"Não foi possivel transmitir arquivo! Motivo: " + message});
  EXPECT_TRUE(fs::is_empty(store.path()));
  EXPECT_EQ(FilesIn(dir.path()),
            (std::vector<std::string>{"backup.lock", "deploy.ini", "dravo.ini", tool}));
}

TEST_F(RunFixture, AStoreThatRefusesFailsTheRunAfterTheArchiveWasMade) {
  WriteFile(store.file("Padaria_São_João"), "a file where the folder should be");
  // Archives that earlier failed runs left: of this company's, only the newest stays.
  for (const char* name :
       {"BD_Padaria_São_João_2024_03_01_220000.zip", "BD_Padaria_São_João_2024_03_04_220000.zip",
        "BD_Padaria_São_João_2024_02_28_220000.zip", "BD_Outra_Loja_2024_03_01_220000.zip"})
    WriteFile(dir.file(name), "left from a failed run");
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Failed);
  const Rows rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], ComputerName());
  EXPECT_EQ(rows[0][3], "BD_" + stamp + ".zip");
  EXPECT_EQ(rows[0][4], "E");
  ASSERT_TRUE(rows[0][5].has_value());
  // The store's reply: its code and text on one line.
  EXPECT_TRUE(std::regex_match(*rows[0][5], std::regex("5[0-9]{2} [^\r\n]+"))) << *rows[0][5];
  EXPECT_EQ(window.infoBoxes, std::vector<std::string>{
                                  "Não foi possivel transmitir arquivo! Motivo: " + *rows[0][5]});
  // The archive stays in the program folder after a failed upload, beside the newest
  // leftover of an earlier run.
  EXPECT_TRUE(FileExists(dir.file("BD_Padaria_São_João_" + stamp + ".zip")));
  EXPECT_TRUE(FileExists(dir.file("BD_Padaria_São_João_2024_03_04_220000.zip")));
  EXPECT_FALSE(PathExists(dir.file("BD_Padaria_São_João_2024_03_01_220000.zip")));
  EXPECT_FALSE(PathExists(dir.file("BD_Padaria_São_João_2024_02_28_220000.zip")));
  EXPECT_TRUE(FileExists(dir.file("BD_Outra_Loja_2024_03_01_220000.zip")));
  // No partial copy under the backup's name on the store either.
  EXPECT_FALSE(PathExists(remoteArchive()));
}

TEST(LeftoverArchives, AllButTheNewestOfTheCompanyGo) {
  const std::string s = "2024_03_05_021500";
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"BD_Loja_2024_03_01_220000.zip"}, {}},
      {{"BD_Loja_2024_03_02_220000.zip", "BD_Loja_2024_03_01_220000.zip",
        "BD_Loja_2023_12_31_235959.zip"},
       {"BD_Loja_2023_12_31_235959.zip", "BD_Loja_2024_03_01_220000.zip"}},
      // The run's own name, other companies, the dump and names that only look alike stay.
      {{"BD_Loja_" + s + ".zip", "BD_Loja_2024_03_01_220000.zip", "BD_Loja.sql",
        "BD_Loja_Nova_2024_03_01_220000.zip", "BD_Loja_2024_03_01_22000.zip",
        "BD_Loja_2024-03-01_220000.zip", "BD_Loja_2024_03_01_220000.zip.part",
        "bd_Loja_2024_02_01_220000.zip"},
       {}},
      {{"BD_Loja_Nova_2024_03_01_220000.zip", "BD_Loja_Nova_2024_03_02_220000.zip"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(OlderLeftoverArchives(c.names, "Loja", s), c.removed);
  EXPECT_EQ(OlderLeftoverArchives(
                {"BD_Loja_Nova_2024_03_01_220000.zip", "BD_Loja_Nova_2024_03_02_220000.zip"},
                "Loja_Nova", s),
            std::vector<std::string>{"BD_Loja_Nova_2024_03_01_220000.zip"});
}

TEST_F(RunFixture, ARunWhileAnotherHoldsTheProgramFolderIsRefusedWithoutARow) {
  {
    RunLock other;  // a window or a run without one, in this process or another
    ASSERT_TRUE(other.tryAcquire(dir.file(kRunLockFileName)));
    ctx.vprocessando = true;
    EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::AlreadyRunning);
    EXPECT_EQ(window.infoBoxes, std::vector<std::string>{"Já existe um backup em andamento"});
    EXPECT_TRUE(window.logLines.empty());
    EXPECT_TRUE(history().empty());
    EXPECT_FALSE(PathExists(dir.file("BD_Padaria_São_João.sql")));
    EXPECT_FALSE(ctx.vprocessando);
    EXPECT_FALSE(db.isOpen());
  }
  // Released: the next run goes ahead, and leaves the lock free for the one after it.
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Completed);
  EXPECT_EQ(history().back()[4], "S");
  RunLock after;
  EXPECT_TRUE(after.tryAcquire(dir.file(kRunLockFileName)));
}

// The store's count of the stored bytes ("SIZE", RFC 3659) against the archive's: a store
// that took less than was sent fails the run before the success row; one that does not
// know the command leaves the check out.
TEST_F(RunFixture, TheStoredCopyIsCheckedByItsSize) {
  struct Case {
    const char* name;
    std::function<std::string(std::size_t received)> sizeReply;  // "": the archive's size
    RunOutcome outcome;
    std::string rowMessage;  // "{sent}" and "{kept}" stand for the sizes
  };
  const std::vector<Case> cases = {
      {"Whole", [](std::size_t n) { return "213 " + std::to_string(n); }, RunOutcome::Completed,
       "Enviado com sucesso"},
      {"Truncated", [](std::size_t n) { return "213 " + std::to_string(n - 100); },
       RunOutcome::Failed,
       "O arquivo Padaria_São_João/BD_2024_03_05_021500.zip ficou na nuvem com {kept} bytes, mas "
       "o backup tem {sent} bytes"},
      {"Unknown500", [](std::size_t) { return "500 Unknown command."; }, RunOutcome::Completed,
       "Enviado com sucesso"},
      {"NotImplemented502", [](std::size_t) { return "502 Command not implemented."; },
       RunOutcome::Completed, "Enviado com sucesso"},
      {"Refused550", [](std::size_t) { return "550 Could not get file size."; }, RunOutcome::Failed,
       "550 Could not get file size."},
  };
  for (const Case& c : cases) {
    SqlSession(dbName).exec("DELETE FROM backup");
    window.logLines.clear();
    window.infoBoxes.clear();
    test::ScriptedFtpServer peer;
    std::size_t received = 0;
    peer.on("STOR", [&received](test::FtpPeerSession& p, const std::string&) {
      TcpSocket data = p.acceptData();
      p.reply("150 Ok to send data.");
      received = test::FtpPeerSession::receiveAll(data).size();
      p.reply("226 Transfer complete.");
    });
    peer.on("SIZE",
            [&](test::FtpPeerSession& p, const std::string&) { p.reply(c.sizeReply(received)); });
    useStore(StoreAccount{"127.0.0.1", peer.port(), "u", "p", 5});

    EXPECT_EQ(BitBtn1Click(ctx, services), c.outcome) << c.name;
    peer.waitUntilIdle();
    std::string message = c.rowMessage;
    if (const auto at = message.find("{kept}"); at != std::string::npos)
      message.replace(at, 6, std::to_string(received - 100));
    if (const auto at = message.find("{sent}"); at != std::string::npos)
      message.replace(at, 6, std::to_string(received));
    const Rows rows = history();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0][4], c.outcome == RunOutcome::Completed ? "S" : "E") << c.name;
    EXPECT_EQ(rows[0][5], message) << c.name;
    const auto cmds = peer.commands();
    const std::string remote = "Padaria_S\xE3o_Jo\xE3o/BD_" + stamp + ".zip\r\n";
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "SIZE " + remote), cmds.end()) << c.name;
    if (c.outcome == RunOutcome::Failed) {
      // The copy that failed the check does not stay under the backup's name, and the
      // retention pass does not run.
      EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "DELE " + remote), 1) << c.name;
      EXPECT_EQ(window.infoBoxes,
                std::vector<std::string>{"Não foi possivel transmitir arquivo! Motivo: " + message})
          << c.name;
      const auto messages = logMessages();
      EXPECT_EQ(std::count(messages.begin(), messages.end(), "Backups antigos"), 0) << c.name;
    } else {
      EXPECT_EQ(logMessages().back(), "FIM BACKUP") << c.name;
    }
  }
}

TEST_F(RunFixture, ARefusedLoginIsRecordedWithTheStoresText) {
  writeDeployIni("wrong-password");
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Failed);
  const Rows rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][4], "E");
  EXPECT_TRUE(fs::is_empty(store.path()));
}

TEST_F(RunFixture, AnUnreachableWebServiceShowsItsBoxAndTheRunGoesOn) {
  const test::RefusingPort refusing;
  std::string ini = ReadFile(dir.file("deploy.ini"));
  ini.replace(ini.find(service.baseUrl()), service.baseUrl().size(),
              "https://127.0.0.1:" + std::to_string(refusing.port()));
  WriteFile(dir.file("deploy.ini"), ini);
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Completed);
  ASSERT_EQ(window.infoBoxes.size(), 1u);
  EXPECT_EQ(window.infoBoxes[0].rfind("Sem conexão com o servidor. Motivo: ", 0), 0u);
  EXPECT_EQ(history().back()[4], "S");
  EXPECT_EQ(logMessages().back(), "FIM BACKUP");
}

TEST_F(RunFixture, MissingFilesEndTheRunEarlyButRetentionAndReloadStillRun) {
  fs::remove(FileSystemPath(dir.file(tool)));
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::StoppedEarly);
  EXPECT_EQ(window.infoBoxes,
            std::vector<std::string>{"Atenção o aplicativo auxiliar mysqldump não se encontra no "
                                     "diretório, solicite o mesmo ao suporte do sistema "});
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{"INICIO BACKUP",
                                      "Erro: aplicativo " + tool + " não se encontra no diretório",
                                      "Backups antigos", "FIM BACKUP"}));
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(FileExists(dir.file("backup.log")));

  window.infoBoxes.clear();
  fs::remove(FileSystemPath(dir.file("dravo.ini")));
  // The connection keeps the parameters it had; the run then stops at the missing file.
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::StoppedEarly);
  EXPECT_EQ(
      window.infoBoxes,
      std::vector<std::string>{"Arquivo \"dravo.ini\" não encontrado no diretorio do executável!"});
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{"INICIO BACKUP", "Backups antigos", "FIM BACKUP"}));
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(ctx.vprocessando);
}

// backup.log is saved when the run's work is done, after "FIM BACKUP", with the run's lines
// as the window shows them. A save that fails is a failure of the run like any other step
// there: after a recorded copy it is told in its own words, after a run stopped early it
// gets its failure row.
TEST_F(RunFixture, TheLogIsSavedAtTheRunsEndAndAFailedSaveIsTold) {
  struct Case {
    const char* name;
    bool dumpTool;
    RunOutcome outcome;
    std::vector<std::string> statuses;  // of the history rows
  };
  const Case cases[] = {
      {"Recorded", true, RunOutcome::RecordedThenFailed, {"S"}},
      {"StoppedEarly", false, RunOutcome::Failed, {"E"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqlSession(dbName).exec("DELETE FROM backup");
    window.infoBoxes.clear();
    if (!c.dumpTool) fs::remove(FileSystemPath(dir.file(tool)));

    // Saved: the file holds every line of the run, in order, and nothing else.
    EXPECT_EQ(BitBtn1Click(ctx, services),
              c.dumpTool ? RunOutcome::Completed : RunOutcome::StoppedEarly);
    EXPECT_EQ(logMessages().back(), "FIM BACKUP");
    std::string lines;
    for (const std::string& line : window.logLines) lines += line + "\r\n";
    EXPECT_EQ(ReadFile(dir.file("backup.log")), Utf8ToWindows1252(lines));

    // A read-only backup.log: the save fails and leaves it as it was.
    const std::string saved = ReadFile(dir.file("backup.log"));
    const auto readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(FileSystemPath(dir.file("backup.log")), readOnly);
    SqlSession(dbName).exec("DELETE FROM backup");
    window.infoBoxes.clear();
    EXPECT_EQ(BitBtn1Click(ctx, services), c.outcome);
    fs::permissions(FileSystemPath(dir.file("backup.log")),
                    fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadFile(dir.file("backup.log")), saved);
    const std::string reason = "Cannot create file \"" + dir.file("backup.log") + "\". ";
    // After the missing tool's box, when the run stopped early.
    ASSERT_EQ(window.infoBoxes.size(), c.dumpTool ? 1u : 2u);
    const std::string& box = window.infoBoxes.back();
    const auto messages = logMessages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "FIM BACKUP");
    const Rows rows = SqlSession(dbName).query("SELECT bac_status, bac_mensagem FROM backup");
    ASSERT_EQ(rows.size(), c.statuses.size());
    EXPECT_EQ(rows[0][0], c.statuses[0]);
    if (c.outcome == RunOutcome::RecordedThenFailed) {
      EXPECT_EQ(box.rfind(reason, 0), 0u) << box;
      EXPECT_EQ(messages.back(), "Erro: " + box);
    } else {
      EXPECT_EQ(box.rfind("Não foi possivel transmitir arquivo! Motivo: " + reason, 0), 0u) << box;
      ASSERT_TRUE(rows[0][1].has_value());
      EXPECT_EQ(rows[0][1]->rfind(reason, 0), 0u) << *rows[0][1];
      EXPECT_EQ(messages.back(), "Erro ao realizar backup: " + *rows[0][1]);
    }
  }
}

TEST_F(RunFixture, ANullTradeNameFailsBeforeTheDump) {
  SqlSession(dbName).exec("UPDATE mestre00 SET mes_nome_fantasia = NULL");
  ctx.vprocessando = true;
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Failed);
  EXPECT_FALSE(ctx.vprocessando);
  const Rows rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][3], "BD_.zip");
  EXPECT_EQ(rows[0][5], "Could not convert variant of type (Null) into type (UnicodeString)");
  EXPECT_FALSE(PathExists(dir.file("BD_.sql")));
}

// Where the account may not alter mestre00, the alert column was never added; the run
// needs only the trade name and the id.
TEST_F(RunFixture, ACompanyTableWithoutTheAlertColumnIsBackedUp) {
  SqlSession(dbName).exec("ALTER TABLE mestre00 DROP COLUMN Mes_avisa_backup");
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Completed);
  EXPECT_TRUE(window.infoBoxes.empty()) << window.infoBoxes.front();
  const Rows rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][4], "S");
  EXPECT_TRUE(FileExists(remoteArchive()));
}

TEST_F(RunFixture, ADatabaseGoneBeforeTheRunEndsItWithoutARow) {
  ConectarBD(ctx);
  SqlSession().exec("DROP DATABASE `" + dbName + "`");
  ctx.vprocessando = true;
  EXPECT_THROW(BitBtn1Click(ctx, services), Error);
  EXPECT_FALSE(ctx.vprocessando);
  EXPECT_TRUE(window.logLines.empty());
}

TEST_F(RunFixture, ADatabaseRestartedDuringTheUploadGetsTheRowOnANewConnection) {
  window.onStatus = [this](const std::string& text) {
    if (text == "Enviando backup para nuvem...") KillConnections("DB = '" + dbName + "'");
  };
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Completed);
  EXPECT_TRUE(window.infoBoxes.empty()) << window.infoBoxes.front();
  const Rows rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][3], "BD_" + stamp + ".zip");
  EXPECT_EQ(rows[0][4], "S");
  EXPECT_EQ(logMessages().back(), "FIM BACKUP");
}

TEST_F(RunFixture, ADatabaseStoppedDuringTheUploadEndsTheRunOnItsFailurePath) {
  // The account is locked and its connection ended: every later statement fails.
  runAs("operador_parado");
  window.onStatus = [](const std::string& text) {
    if (text != "Enviando backup para nuvem...") return;
    SqlSession().exec("ALTER USER 'operador_parado'@'127.0.0.1' ACCOUNT LOCK");
    KillConnections("USER = 'operador_parado'");
  };
  ctx.vprocessando = true;
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Failed);
  SqlSession().exec("DROP USER 'operador_parado'@'127.0.0.1'");

  EXPECT_FALSE(ctx.vprocessando);
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(FileExists(remoteArchive()));  // stored, but nothing could record it
  ASSERT_EQ(window.infoBoxes.size(), 1u);
  const std::string box = "O backup BD_" + stamp +
                          ".zip foi enviado para a nuvem, mas não foi possivel registrá-lo! "
                          "Motivo: ";
  EXPECT_EQ(window.infoBoxes[0].rfind(box, 0), 0u) << window.infoBoxes[0];
  const std::string reason = window.infoBoxes[0].substr(box.size());
  const auto log = logMessages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "Erro ao realizar backup: " + reason);
  EXPECT_EQ(log.back().rfind("Não foi possivel registrar a falha: ", 0), 0u) << log.back();
  // The labels still show the last recorded backup, and both connections are closed.
  EXPECT_EQ(window.date, "Data");
  EXPECT_EQ(window.time, "Hora");
  EXPECT_FALSE(db.isOpen());
  EXPECT_FALSE(ftp.Connected());
}

TEST_F(RunFixture, ADatabaseThatRefusesTheRowAfterTheUploadIsToldInTheBox) {
  // An account that can read and dump but not write the history: the server answers, so
  // the row is not tried again, and the failure row is refused as well.
  SqlSession admin;
  admin.exec("DROP USER IF EXISTS 'leitor'@'127.0.0.1'");
  admin.exec("CREATE USER 'leitor'@'127.0.0.1' IDENTIFIED BY 'Qz4#Lmsomente'");
  admin.exec("GRANT SELECT, LOCK TABLES, SHOW VIEW ON `" + dbName + "`.* TO 'leitor'@'127.0.0.1'");
  WriteFile(dir.file("dravo.ini"),
            "[SERVIDOR]\r\nusuario=leitor\r\npassword=somente\r\ndatabase=" + dbName +
                "\r\nnome=127.0.0.1\r\nporta=" + std::to_string(test::TestServer::Port()) + "\r\n");
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Failed);
  admin.exec("DROP USER 'leitor'@'127.0.0.1'");
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(FileExists(remoteArchive()));  // stored before the row was refused
  ASSERT_EQ(window.infoBoxes.size(), 1u);
  EXPECT_EQ(window.infoBoxes[0].rfind("O backup BD_" + stamp + ".zip foi enviado para a nuvem", 0),
            0u);
  EXPECT_FALSE(ctx.vprocessando);
}

TEST_F(RunFixture, ALaterFailureIsToldInItsOwnWordsWithoutAFailureRow) {
  // Five older copies: the retention pass deletes the oldest, and the store answers its
  // "DELE" with 421.
  addSuccessRows(5);
  test::ScriptedFtpServer peer;
  peer.setListing(olderName(1) + "\r\n");
  peer.answer("DELE", "421 Service not available, closing control connection.");
  useStore(StoreAccount{"127.0.0.1", peer.port(), "u", "p", 5});
  const RunOutcome outcome = BitBtn1Click(ctx, services);
  EXPECT_EQ(outcome, RunOutcome::RecordedThenFailed);
  EXPECT_TRUE(BackupWasMade(outcome));  // the copy is made: no retry would be of use

  const std::string message = "421 Service not available, closing control connection.";
  EXPECT_EQ(window.infoBoxes, std::vector<std::string>{message});
  EXPECT_EQ(logMessages().back(), "Erro: " + message);
  const Rows rows =
      SqlSession(dbName).query("SELECT bac_arquivo, bac_status FROM backup ORDER BY bac_codigo");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows.back(), (std::vector<std::optional<std::string>>{"BD_" + stamp + ".zip", "S"}));
  EXPECT_EQ(rows[0][1], "S");  // its file was not deleted: it is handled again next time
  EXPECT_EQ(window.date, "05/03/2024");
  EXPECT_FALSE(db.isOpen());
}

// A store that closes on the archive's "STOR" with 421: the row, the box and the log line
// carry the reply's code and text as one line, with no line end of the wire.
TEST_F(RunFixture, AStoreClosingOnTheArchiveIsRecordedWithItsReply) {
  test::ScriptedFtpServer peer;
  peer.on("STOR", [](test::FtpPeerSession& p, const std::string&) {
    p.replyAndClose("421 Service not available, closing control connection.");
  });
  useStore(StoreAccount{"127.0.0.1", peer.port(), "u", "p", 5});
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Failed);
  const std::string message = "421 Service not available, closing control connection.";
  const Rows rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][4], "E");
  EXPECT_EQ(rows[0][5], message);
  EXPECT_EQ(window.infoBoxes,
            std::vector<std::string>{"Não foi possivel transmitir arquivo! Motivo: " + message});
  EXPECT_EQ(logMessages().back(), "Erro ao realizar backup: " + message);
}

// The recipient line of an identity file made by age-keygen ("# public key: age1...").
std::string PublicKeyOf(const std::string& identityFile) {
  const std::string text = ReadFile(identityFile);
  const std::string marker = "# public key: ";
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t start = at + marker.size();
  return text.substr(start, text.find_first_of("\r\n", start) - start);
}

// With recipients and FTPS, the copies go encrypted to each real store, each requiring TLS
// on every connection (vsftpd also the data connections' reuse of the control
// connection's session); each opens with either key into the very dump, and the five
// newest are kept across the older plain copies and the new encrypted ones. The read-back
// passes.
class EncryptedRunTest : public RunFixture, public ::testing::WithParamInterface<test::FtpsKind> {};

TEST_P(EncryptedRunTest, CopiesGoOverTlsAndOpenWithEitherKey) {
  TempDir keys, ftpsHome, ftpsWork;
  std::string out;
  for (const char* key : {"maker.txt", "escrow.txt"})
    ASSERT_EQ(test::RunCommand("age-keygen -o '" + keys.file(key) + "'", &out), 0) << out;
  const std::string recipients =
      PublicKeyOf(keys.file("maker.txt")) + ", " + PublicKeyOf(keys.file("escrow.txt"));
  test::FtpsStore ftps(GetParam(), ftpsHome.path(), ftpsWork.path(), certs);
  const StoreAccount account = ftps.settings();
  const std::string folder = ftpsHome.path() + "Padaria_São_João/";
  // ProFTPD's sessions run as another account, which makes the company folder itself; its
  // older rows stand for copies that are gone from the store already.
  const bool olderFiles = GetParam() != test::FtpsKind::Proftpd;
  if (olderFiles) {
    fs::create_directory(FileSystemPath(folder));
    for (int i = 1; i <= 4; ++i) WriteFile(folder + olderName(i), "older plain copy");
  }
  addSuccessRows(4);
  WriteFile(dir.file("deploy.ini"),
            test::TestDeployIni(
                "[ftp]\r\nhost=127.0.0.1\r\nport=" + std::to_string(account.port) +
                "\r\nuser=" + account.user + "\r\npassword=" + account.password +
                "\r\ntls=explicit\r\nca_file=" + certs.caFile + "\r\nverify=readback\r\n"
                "[archive]\r\nrecipients=" + recipients + "\r\n[service]\r\nreport_url=" +
                service.baseUrl() + "\r\nca_file=" + certs.caFile + "\r\n"));

  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Completed);
  clock.set(FakeClock::At(2024, 3, 5, 2, 16, 0));
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Completed);
  EXPECT_TRUE(window.infoBoxes.empty()) << window.infoBoxes.front();

  const Rows rows = history();
  ASSERT_EQ(rows.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {olderName(1), "N"}, {olderName(2), "S"}, {olderName(3), "S"}, {olderName(4), "S"},
      {"BD_2024_03_05_021500.age", "S"}, {"BD_2024_03_05_021600.age", "S"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][3], expected[i].first) << i;
    EXPECT_EQ(rows[i][4], expected[i].second) << i;
    if (olderFiles || i >= 4) {
      EXPECT_EQ(FileExists(folder + expected[i].first), expected[i].second == "S") << i;
    }
  }
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].requestLine.find("&arquivo=BD_2024_03_05_021600.age&"), std::string::npos)
      << requests[1].requestLine;
  // No archive is left beside the dump.
  EXPECT_EQ(FilesIn(dir.path()),
            (std::vector<std::string>{"BD_Padaria_São_João.sql", "backup.lock", "backup.log",
                                      "deploy.ini", "dravo.ini", tool}));

  // The newest copy is the age encryption of an archive of the dump, for either key.
  for (const char* key : {"maker.txt", "escrow.txt"}) {
    SCOPED_TRACE(key);
    const std::string archive = keys.file(std::string(key) + ".zip");
    ASSERT_EQ(test::RunCommand("age -d -i '" + keys.file(key) + "' -o '" + archive + "' '" +
                                   folder + "BD_2024_03_05_021600.age'",
                               &out),
              0)
        << out;
    ASSERT_EQ(test::RunCommand("unzip -tq '" + archive + "'", &out), 0) << out;
    ASSERT_EQ(test::RunCommand("unzip -p '" + archive + "'", &out), 0);
    EXPECT_TRUE(out == ReadFile(dir.file("BD_Padaria_São_João.sql")));
  }
  // Anything else cannot open it.
  ASSERT_EQ(test::RunCommand("age-keygen -o '" + keys.file("other.txt") + "'", &out), 0);
  EXPECT_NE(test::RunCommand("age -d -i '" + keys.file("other.txt") + "' '" + folder +
                                 "BD_2024_03_05_021600.age'",
                             &out),
            0);
}

INSTANTIATE_TEST_SUITE_P(Stores, EncryptedRunTest,
                         ::testing::Values(test::FtpsKind::Vsftpd, test::FtpsKind::Proftpd,
                                           test::FtpsKind::Pyftpdlib),
                         [](const auto& info) { return std::string(test::FtpsKindName(info.param)); });

// What the store or the maker's settings get wrong fails the run with an "E" row naming
// it, before the account's password is sent, and nothing is stored: a recipient that is
// no key (before the dump), a store without TLS, a store whose certificate is not the
// pinned one.
TEST_F(RunFixture, AKeyOrAStoreThatFailsItsCheckFailsTheRunWithoutThePassword) {
  test::ScriptedFtpServer plain;
  plain.answer("AUTH", "500 AUTH not understood.");
  TempDir ftpsHome, ftpsWork;
  test::FtpsStore vsftpd(test::FtpsKind::Vsftpd, ftpsHome.path(), ftpsWork.path(), certs);
  struct Case {
    std::string ftp;      // deploy.ini's [ftp] and [archive] lines
    std::string name;     // the "E" row's file name
    std::string message;  // the "E" row's message, or its start
  };
  const std::string plainStore =
      "[ftp]\r\nhost=127.0.0.1\r\nport=" + std::to_string(plain.port()) +
      "\r\nuser=u\r\npassword=p\r\n";
  const std::string tlsStore = "[ftp]\r\nhost=127.0.0.1\r\nport=" +
                               std::to_string(vsftpd.port()) +
                               "\r\nuser=anonymous\r\npassword=p\r\ntls=explicit\r\n";
  const std::vector<Case> cases = {
      {plainStore + "[archive]\r\nrecipients=age1notakey\r\n", "BD_.age",
       "Destinatário de criptografia inválido: \"age1notakey\""},
      {plainStore + "tls=explicit\r\n", "BD_2024_03_05_021500.zip",
       "TLS refused by the store: 500 AUTH not understood."},
      {tlsStore + "fingerprint=" + std::string(64, '0') + "\r\n", "BD_2024_03_05_021500.zip",
       "Certificate fingerprint mismatch: the store presented "},
      {tlsStore, "BD_2024_03_05_021500.zip", "Certificate verify failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ftp);
    SqlSession(dbName).exec("DELETE FROM backup");
    fs::remove(FileSystemPath(dir.file("BD_Padaria_São_João.sql")));
    WriteFile(dir.file("deploy.ini"),
              test::TestDeployIni(c.ftp + "[service]\r\nreport_url=" + service.baseUrl() +
                                  "\r\nca_file=" + certs.caFile + "\r\n"));
    EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Failed);
    const Rows rows = history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][3], c.name);
    EXPECT_EQ(rows[0][4], "E");
    const std::string message = rows[0][5].value_or("");
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }
  // The recipient was refused before the dump; the others after it.
  for (const std::string& line : plain.commands()) {
    EXPECT_EQ(line.rfind("USER", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("PASS", 0), std::string::npos) << line;
  }
  const std::string log = ReadFile(ftpsWork.file("vsftpd.log"));
  EXPECT_EQ(log.find("\"USER"), std::string::npos);
  EXPECT_EQ(log.find("\"PASS"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(FileSystemPath(ftpsHome.path())));
  EXPECT_TRUE(plain.stored().empty());
}

// With the read-back on, a store that gives back other bytes than it took fails the run
// on its failure path, and the bad copy is deleted.
TEST_F(RunFixture, AStoreThatGivesBackOtherBytesFailsTheReadBack) {
  test::ScriptedFtpServer peer;
  peer.on("RETR", [&peer](test::FtpPeerSession& p, const std::string& name) {
    std::string content = peer.stored().at(name);
    content[content.size() / 2] ^= 0x20;
    TcpSocket data = p.acceptData();
    p.reply("150 Opening BINARY mode data connection.");
    data.sendAll(content);
    data.close();
    p.reply("226 Transfer complete.");
  });
  WriteFile(dir.file("deploy.ini"),
            test::TestDeployIni("[ftp]\r\nhost=127.0.0.1\r\nport=" + std::to_string(peer.port()) +
                                "\r\nuser=u\r\npassword=p\r\nverify=readback\r\n"
                                "[service]\r\nreport_url=" + service.baseUrl() + "\r\n"));
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Failed);
  const std::string name = "Padaria_São_João/BD_" + stamp + ".zip";
  const auto stored = peer.stored();  // the names in the store's encoding (Latin-1)
  ASSERT_EQ(stored.size(), 1u);
  const std::size_t size = stored.begin()->second.size();
  const Rows rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][4], "E");
  EXPECT_EQ(rows[0][5], "A cópia " + name + " lida de volta da nuvem não é igual à enviada (" +
                            std::to_string(size) + " bytes lidos de " + std::to_string(size) + ")");
  const auto commands = peer.commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "DELE " + stored.begin()->first + "\r\n"),
            commands.end());
  EXPECT_TRUE(service.requests().empty());
}

// Two runs and their retention passes against stores that answer as vsftpd and ProFTPD
// do (both refuse the empty "CWD ") and against stock pyftpdlib (refuses "OPTS UTF8 ON"
// and mangles the accented folder name). Six older copies are on the store: the first
// pass handles two of them, the second one.
enum class StoreKind { Vsftpd, Proftpd, StockPyftpdlib };

class TwoRunsTest : public RunFixture, public ::testing::WithParamInterface<StoreKind> {};

TEST_P(TwoRunsTest, StoreRecordAndPrune) {
  const StoreKind kind = GetParam();
  std::unique_ptr<test::ReplayedFtpStore> replayed;
  std::unique_ptr<test::PyFtpServer> stock;
  std::string folder;  // the company folder's name as the store keeps it
  if (kind == StoreKind::StockPyftpdlib) {
    stock = std::make_unique<test::PyFtpServer>(store.path(), /*acceptUtf8=*/false);
    useStore(stock->settings());
    folder = "Padaria_S\xEF\xBF\xBDo_Jo\xEF\xBF\xBDo";  // as its first upload made it
    fs::create_directory(FileSystemPath(store.path() + folder));
    for (int i = 1; i <= 6; ++i) WriteFile(store.path() + folder + "/" + olderName(i), "older");
  } else {
    replayed = std::make_unique<test::ReplayedFtpStore>(
        kind == StoreKind::Vsftpd ? test::FtpServerKind::Vsftpd : test::FtpServerKind::Proftpd);
    useStore(replayed->settings());
    // vsftpd speaks 8-bit (no UTF8 in its FEAT), ProFTPD UTF-8.
    folder = kind == StoreKind::Vsftpd ? "Padaria_S\xE3o_Jo\xE3o" : "Padaria_São_João";
    replayed->addFolder(folder);
    for (int i = 1; i <= 6; ++i) replayed->addFile(folder + "/" + olderName(i), "older");
  }
  addSuccessRows(6);

  clock.set(FakeClock::At(2024, 3, 7, 22, 0, 0));
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Completed);
  clock.set(FakeClock::At(2024, 3, 8, 22, 0, 0));
  EXPECT_EQ(BitBtn1Click(ctx, services), RunOutcome::Completed);
  EXPECT_TRUE(window.infoBoxes.empty()) << window.infoBoxes.front();

  std::set<std::string> onStore;
  if (stock) {
    for (const auto& entry : fs::directory_iterator(FileSystemPath(store.path() + folder)))
      onStore.insert(Utf8Path(entry.path().filename()));
    EXPECT_EQ(std::distance(fs::directory_iterator(store.path()), fs::directory_iterator()), 1);
  } else {
    for (const auto& [path, content] : replayed->files()) onStore.insert(path);
    for (auto& name : std::set<std::string>(onStore)) {
      onStore.erase(name);
      EXPECT_EQ(name.rfind(folder + "/", 0), 0u) << name;
      onStore.insert(name.substr(folder.size() + 1));
    }
    // Each login asked "PWD" once, and the folder was never made again.
    const auto cmds = replayed->peer().commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "PWD\r\n"), 4);
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(),
                            [](const std::string& c) { return c.rfind("MKD", 0) == 0; }),
              0);
  }
  EXPECT_EQ(onStore,
            (std::set<std::string>{olderName(4), olderName(5), olderName(6),
                                   "BD_2024_03_07_220000.zip", "BD_2024_03_08_220000.zip"}));
  EXPECT_EQ(SqlSession(dbName).query("SELECT bac_status FROM backup ORDER BY bac_codigo"),
            (Rows{{"N"}, {"N"}, {"N"}, {"S"}, {"S"}, {"S"}, {"S"}, {"S"}}));
}

INSTANTIATE_TEST_SUITE_P(Stores, TwoRunsTest,
                         ::testing::Values(StoreKind::Vsftpd, StoreKind::Proftpd,
                                           StoreKind::StockPyftpdlib),
                         [](const auto& info) {
                           switch (info.param) {
                             case StoreKind::Vsftpd:
                               return std::string("Vsftpd");
                             case StoreKind::Proftpd:
                               return std::string("Proftpd");
                             default:
                               return std::string("StockPyftpdlib");
                           }
                         });

// Retention on the real store: seven "S" rows, files for each, "E" and "N" rows.
TEST_F(RunFixture, RetentionDeletesAndRetiresBeyondTheFiveNewest) {
  SqlSession s(dbName);
  fs::create_directory(FileSystemPath(store.path() + "Padaria_São_João"));
  for (int i = 1; i <= 7; ++i) {
    const std::string name = "BD_2024_03_0" + std::to_string(i) + "_220000.zip";
    s.exec("INSERT INTO backup (bac_codigo, bac_data, bac_hora, bac_arquivo, bac_status) VALUES (" +
           std::to_string(i) + ", '2024-03-0" + std::to_string(i) + "', '22:00:00', '" + name +
           "', 'S')");
    WriteFile(store.path() + "Padaria_São_João/" + name, "zip " + std::to_string(i));
  }
  s.exec(
      "INSERT INTO backup (bac_codigo, bac_arquivo, bac_status) VALUES (8, 'BD_old_e.zip', 'E'), "
      "(9, 'BD_old_n.zip', 'N')");
  WriteFile(store.path() + "Padaria_São_João/bd_2024_03_08_220000.zip", "other case");
  ctx.vdir = dir.path();
  ctx.vfant = "Padaria_São_João";
  ConectarBD(ctx);
  ExcluirAntigos(ctx, ftp, ftpServer.settings());

  const Rows statuses = s.query("SELECT bac_codigo, bac_status FROM backup ORDER BY bac_codigo");
  const Rows expected = {{"1", "N"}, {"2", "N"}, {"3", "S"}, {"4", "S"}, {"5", "S"},
                         {"6", "S"}, {"7", "S"}, {"8", "E"}, {"9", "N"}};
  EXPECT_EQ(statuses, expected);
  for (int i = 1; i <= 7; ++i)
    EXPECT_EQ(FileExists(store.path() + "Padaria_São_João/BD_2024_03_0" + std::to_string(i) +
                         "_220000.zip"),
              i >= 3)
        << i;
  EXPECT_TRUE(FileExists(store.path() + "Padaria_São_João/bd_2024_03_08_220000.zip"));
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{"Backups antigos",
                                      "Excluindo backups antigos: BD_2024_03_02_220000.zip",
                                      "Excluindo backups antigos: BD_2024_03_01_220000.zip"}));
  EXPECT_EQ(window.statuses.back(), "Transferencia realizada com sucesso!");
}

// The exact exchange of the retention pass, on a scripted store.
TEST_F(RunFixture, RetentionExchangeForTheTwoOldestOfSeven) {
  SqlSession s(dbName);
  for (int i = 1; i <= 7; ++i)
    s.exec("INSERT INTO backup (bac_codigo, bac_arquivo, bac_status) VALUES (" + std::to_string(i) +
           ", 'BD_" + std::to_string(i) + ".zip', 'S')");
  test::ScriptedFtpServer peer;
  peer.setListing("BD_1.zip\r\nBD_2.zip\r\nBD_3.zip\r\n");
  StoreAccount settings{"127.0.0.1", peer.port(), "u", "p", 5};
  ctx.vdir = dir.path();
  ctx.vfant = "Loja";
  ConectarBD(ctx);
  ExcluirAntigos(ctx, ftp, settings);
  peer.waitUntilIdle();

  std::vector<std::string> afterLogin;
  bool seenSyst = false;
  int typeI = 0;
  for (const std::string& c : peer.commands()) {
    if (seenSyst && typeI >= 1) afterLogin.push_back(c);
    if (c == "SYST\r\n")
      seenSyst = true;
    else if (seenSyst && c == "TYPE I\r\n" && typeI == 0)
      ++typeI;
  }
  const std::vector<std::string> perCopy2 = {"CWD \r\n",         "CWD Loja/\r\n", "TYPE A\r\n",
                                             "PASV\r\n",         "NLST\r\n",      "TYPE I\r\n",
                                             "DELE BD_2.zip\r\n"};
  const std::vector<std::string> perCopy1 = {"CWD \r\n",         "CWD Loja/\r\n", "TYPE A\r\n",
                                             "PASV\r\n",         "NLST\r\n",      "TYPE I\r\n",
                                             "DELE BD_1.zip\r\n"};
  std::vector<std::string> expected = perCopy2;
  expected.insert(expected.end(), perCopy1.begin(), perCopy1.end());
  expected.push_back("QUIT\r\n");
  EXPECT_EQ(afterLogin, expected);
  EXPECT_EQ(s.query("SELECT bac_codigo FROM backup WHERE bac_status = 'N' ORDER BY bac_codigo"),
            (Rows{{"1"}, {"2"}}));
}

TEST_F(RunFixture, RetentionIntoAMissingCompanyFolderFails) {
  SqlSession s(dbName);
  for (int i = 1; i <= 6; ++i)
    s.exec("INSERT INTO backup (bac_arquivo, bac_status) VALUES ('BD_" + std::to_string(i) +
           ".zip', 'S')");
  ctx.vdir = dir.path();
  ctx.vfant = "Padaria_São_João";
  ConectarBD(ctx);
  EXPECT_THROW(ExcluirAntigos(ctx, ftp, ftpServer.settings()), Error);
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM backup WHERE bac_status = 'S'"), "6");
  EXPECT_EQ(logMessages().back(), "Backups antigos");  // the CWD into the folder failed
}

}  // namespace
}  // namespace mirevo
