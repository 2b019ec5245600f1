#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/Headless.h"
#include "backup/BackupRun.h"
#include "platform/RunLock.h"
#include "support/HttpTestServer.h"
#include "support/PyFtpServer.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestSupport.h"

// `Mirevo --backup`: the program itself, copied into a program folder beside a business
// database, an FTP store and the web service, and run with no display.
namespace mirevo {
namespace {

namespace fs = std::filesystem;
using test::CreateBusinessDatabase;
using test::SqlSession;
using test::TempDir;
using test::WriteFile;

struct Outcome {
  int exitCode;
  std::string out;
  std::string err;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

struct HeadlessFixture : ::testing::Test {
  TempDir dir;  // the program folder
  TempDir store;
  TempDir web;
  TempDir io;  // the caller's redirected output
  test::TestCertificates certs = test::MakeTestCertificates(web.path());
  test::HttpTestServer service{web.path(), &certs};
  test::PyFtpServer ftpServer{store.path()};
  std::string dbName;

  HeadlessFixture() {
    dbName = CreateBusinessDatabase(
        std::string("hl_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    useStore(ftpServer.settings());
    test::WriteDravoIni(dir.path(), dbName);
    fs::create_symlink("/usr/bin/mysqldump", dir.file("mysqldump"));
    fs::copy_file(MIREVO_EXECUTABLE, dir.file("Mirevo"));
  }
  void useStore(const StoreAccount& s) {
    WriteFile(dir.file("deploy.ini"),
              test::TestDeployIni("[ftp]\r\nhost=127.0.0.1\r\nport=" + std::to_string(s.port) +
                                  "\r\nuser=" + s.user + "\r\npassword=" + s.password +
                                  "\r\n[service]\r\nreport_url=" + service.baseUrl() +
                                  "\r\nca_file=" + certs.caFile + "\r\n"));
  }
  // The program as a system scheduler starts it: no display, output redirected.
  std::string commandLine(const std::string& arguments) {
    return "cd / && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" +
           dir.file("Mirevo") + "' " + arguments + " >'" + io.file("out") + "' 2>'" +
           io.file("err") + "'";
  }
  Outcome run(const std::string& arguments = "--backup") {
    const int code = test::RunCommand("(" + commandLine(arguments) + ")");
    return {code, test::ReadFile(io.file("out")), test::ReadFile(io.file("err"))};
  }
  std::string rows() {
    std::string all;
    for (auto& row : SqlSession(dbName).query("SELECT bac_status FROM backup ORDER BY bac_codigo"))
      all += row[0].value_or("NULL") + ";";
    return all;
  }
};

TEST_F(HeadlessFixture, MakesOneBackupAndPrintsItsLogLines) {
  // A backup.log in UTF-8 with its mark: the run's save keeps that encoding, as the
  // window's would after its start-up.
  WriteFile(dir.file("backup.log"),
            "\xEF\xBB\xBF"
            "01/03/2024 22:00:00 - INICIO BACKUP\r\n");
  const Outcome r = run();
  EXPECT_EQ(r.exitCode, kExitBackupMade) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(rows(), "S;");
  const auto files = test::RunCommand("test -n \"$(ls '" + store.path() + "'*/BD_*.zip)\"");
  EXPECT_EQ(files, 0);

  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front().substr(19), " - INICIO BACKUP");
  EXPECT_EQ(lines.back().substr(19), " - FIM BACKUP");
  std::string saved;
  for (const auto& l : lines) saved += l + "\r\n";
  EXPECT_EQ(test::ReadFile(dir.file("backup.log")), "\xEF\xBB\xBF" + saved);
}

TEST_F(HeadlessFixture, ExitCodesAndTheReasonOnTheErrorOutput) {
  struct Case {
    const char* name;
    std::string arguments;
    std::function<void(HeadlessFixture&)> prepare;
    int exitCode;
    std::string rows;      // "-": not looked at (no database)
    std::string errStart;  // found on the error output
  };
  // Stays alive through the cases that use it.
  test::ScriptedFtpServer peer;
  peer.setListing("BD_1.zip\r\n");
  peer.answer("DELE", "421 Service not available, closing control connection.");
  const std::vector<Case> cases = {
      {"StoreRefusesTheLogin", "--backup",
       [](HeadlessFixture& f) {
         StoreAccount s = f.ftpServer.settings();
         s.password = "wrong-password";
         f.useStore(s);
       },
       kExitBackupFailed, "E;", "Não foi possivel transmitir arquivo! Motivo: "},
      // The copy is stored and recorded; the retention pass fails after the "S" row.
      {"RetentionFailsAfterTheRow", "--backup",
       [&peer](HeadlessFixture& f) {
         SqlSession s(f.dbName);
         for (int i = 1; i <= 5; ++i)
           s.exec(
               "INSERT INTO backup (bac_data, bac_hora, bac_arquivo, bac_status) VALUES "
               "('2024-03-0" +
               std::to_string(i) + "', '01:00:00', 'BD_" + std::to_string(i) + ".zip', 'S')");
         f.useStore(StoreAccount{"127.0.0.1", peer.port(), "u", "p", 5});
       },
       kExitBackupMade, "S;S;S;S;S;S;", "Service not available, closing control connection."},
      {"DatabaseUnreachable", "--backup",
       [](HeadlessFixture& f) { SqlSession().exec("DROP DATABASE `" + f.dbName + "`"); },
       kExitBackupFailed, "-", "Unknown database"},
      {"UnknownOption", "--bakcup", {}, kExitUsage, "", "Uso: Mirevo --backup\n"},
      {"ExtraArgument", "--backup agora", {}, kExitUsage, "", "Uso: Mirevo --backup\n"},
  };
  for (const Case& c : cases) {
    CreateBusinessDatabase(dbName);
    useStore(ftpServer.settings());
    if (c.prepare) c.prepare(*this);
    const Outcome r = run(c.arguments);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
    if (c.rows != "-") {
      EXPECT_EQ(rows(), c.rows) << c.name;
    }
    EXPECT_NE(r.err.find(c.errStart), std::string::npos) << c.name << ": " << r.err;
    if (c.exitCode == kExitUsage) {
      EXPECT_EQ(r.out, "") << c.name;
    }
  }
}

// With the alert box saved checked (the company's flag), a run after which the newest "S"
// row is more than seven days old ends its error output with the alert, one line; the exit
// code is the run's. A run that stores its copy leaves nothing to tell.
TEST_F(HeadlessFixture, TellsTheSevenDayAlertOnTheErrorOutputAfterItsRun) {
  const std::string notice =
      "Atenção: último backup realizado com sucesso em 01/01/2000 22:00:00, há mais de 7 dias!";
  SqlSession s(dbName);
  s.exec(
      "INSERT INTO backup (bac_data, bac_hora, bac_arquivo, bac_status) VALUES "
      "('2000-01-01', '22:00:00', 'BD_2000_01_01_220000.zip', 'S')");
  StoreAccount refusing = ftpServer.settings();
  refusing.password = "wrong-password";
  useStore(refusing);
  struct Case {
    const char* flag;  // Mes_avisa_backup
    bool alert;
  } cases[] = {{"S", true}, {"N", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    s.exec(std::string("UPDATE mestre00 SET Mes_avisa_backup = '") + c.flag + "'");
    const Outcome r = run();
    EXPECT_EQ(r.exitCode, kExitBackupFailed);
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), c.alert ? 2u : 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("Não foi possivel transmitir arquivo! Motivo: ", 0), 0u) << r.err;
    if (c.alert) {
      EXPECT_EQ(lines[1], notice);
    }
    EXPECT_EQ(r.out.find("Atenção"), std::string::npos) << "the log lines are the run's only";
  }

  s.exec("UPDATE mestre00 SET Mes_avisa_backup = 'S'");
  useStore(ftpServer.settings());
  const Outcome r = run();
  EXPECT_EQ(r.exitCode, kExitBackupMade) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(rows(), "S;E;E;S;");
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(HeadlessFixture, ASecondRunIsRefusedAndAKilledRunBlocksNothing) {
  {
    RunLock window;  // the window's run, in another process
    ASSERT_TRUE(window.tryAcquire(dir.file(kRunLockFileName)));
    const Outcome r = run();
    EXPECT_EQ(r.exitCode, kExitAlreadyRunning);
    EXPECT_EQ(r.err, "Já existe um backup em andamento\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(rows(), "");
  }

  // A run whose dump tool takes its time, in a process group of its own.
  fs::remove(dir.file("mysqldump"));
  WriteFile(dir.file("mysqldump"), "#!/bin/sh\nsleep 60\nexec /usr/bin/mysqldump \"$@\"\n");
  fs::permissions(dir.file("mysqldump"), fs::perms::owner_all);
  std::string pidText;
  ASSERT_EQ(
      test::RunCommand("setsid sh -c \"" + commandLine("--backup") + "\" & echo $!", &pidText), 0);
  const int pid = std::stoi(pidText);
  for (int i = 0;
       i < 600 && test::ReadFile(io.file("out")).find("Realizando backup...") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(test::ReadFile(io.file("out")).find("Realizando backup..."), std::string::npos);

  // A second run meanwhile is refused and records nothing.
  TempDir secondIo;
  const int second = test::RunCommand("(cd / && env -u DISPLAY '" + dir.file("Mirevo") +
                                      "' --backup >/dev/null 2>'" + secondIo.file("err") + "')");
  EXPECT_EQ(second, kExitAlreadyRunning);
  EXPECT_EQ(test::ReadFile(secondIo.file("err")), "Já existe um backup em andamento\n");

  // The first one dies (with its dump tool) without a word: its lock goes with it.
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  for (int i = 0; i < 100 && ::kill(-pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fs::remove(dir.file("mysqldump"));
  fs::create_symlink("/usr/bin/mysqldump", dir.file("mysqldump"));
  const Outcome r = run();
  EXPECT_EQ(r.exitCode, kExitBackupMade) << r.err;
  EXPECT_EQ(rows(), "S;");  // the killed run recorded nothing
}

// A refused run must not read as a crash, nor a crash as a refusal: the codes of a
// refusal and of a usage error lie apart from what the runtimes give an abnormal end
// (Windows' abort(): 3; a signal through a shell: 128 + N; 255 for exit(-1)), and the
// usage text names them.
TEST(HeadlessExitCodes, StayClearOfTheCodesOfAbnormalEnds) {
  EXPECT_EQ(kExitBackupMade, 0);
  EXPECT_EQ(kExitBackupFailed, 1);
  EXPECT_EQ(kExitUsage, 64);
  EXPECT_EQ(kExitAlreadyRunning, 75);
  for (const int code : {kExitUsage, kExitAlreadyRunning}) {
    EXPECT_NE(code, 3);
    EXPECT_TRUE(code < 126 || code > 255) << code;
  }
}

TEST_F(HeadlessFixture, TheUsageTextNamesTheExitCodes) {
  const Outcome r = run("--ajuda");
  EXPECT_EQ(r.exitCode, 64);
  for (const char* part :
       {"0 backup feito", "1 falha", "64 uso incorreto", "75 outro backup em andamento"})
    EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
}

// A run killed outright (as "End task" or a scheduler's stop does) takes its dump tool with
// it, and the next run goes ahead.
TEST_F(HeadlessFixture, AKilledRunTakesItsDumpToolWithIt) {
  fs::remove(dir.file("mysqldump"));
  WriteFile(dir.file("mysqldump"),
            "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/tool-pid.new\"\n"
            "mv \"$(dirname \"$0\")/tool-pid.new\" \"$(dirname \"$0\")/tool-pid\"\n"
            "exec sleep 300\n");
  fs::permissions(dir.file("mysqldump"), fs::perms::owner_all);
  std::string pidText;
  ASSERT_EQ(test::RunCommand("sh -c \"" + commandLine("--backup") + "\" & echo $!", &pidText), 0);
  const int pid = std::stoi(pidText);
  for (int i = 0; i < 600 && !fs::exists(dir.file("tool-pid")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(dir.file("tool-pid")));
  const std::string tool =
      "/proc/" + std::to_string(std::stoi(test::ReadFile(dir.file("tool-pid"))));
  ASSERT_TRUE(fs::exists(tool));

  ASSERT_EQ(::kill(pid, SIGKILL), 0);  // the program alone, not its group
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    // Gone once reaped (no entry left) or ended and waiting to be reaped (state Z).
    std::ifstream statFile(tool + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(statFile)),
                           std::istreambuf_iterator<char>());
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the dump tool outlived the killed run";
}

}  // namespace
}  // namespace mirevo
