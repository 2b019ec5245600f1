// The dump invocation: arguments, the password's channel, and real dumps of the test
// server by Debian's dump tool that load back into the same tables.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/DumpTool.h"
#include "core/Text.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::SqlSession;
using test::TempDir;
using test::TestServer;
using test::WriteFile;

using Channel = SecretHandoff::Channel;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An environment variable set for a test's scope (the started programs inherit it).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    set(value.c_str());
  }
  ~ScopedVariable() { set(previous_ ? previous_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const char* value) {
#ifdef _WIN32
    const std::wstring name = FileSystemPath(name_).wstring();
    ::SetEnvironmentVariableW(name.c_str(),
                              value ? FileSystemPath(value).wstring().c_str() : nullptr);
    ::_putenv_s(name_.c_str(), value ? value : "");
#else
    if (value)
      ::setenv(name_.c_str(), value, 1);
    else
      ::unsetenv(name_.c_str());
#endif
  }
  std::string name_;
  std::optional<std::string> previous_;
};

// The temporary folder of the secrets' private files, for a test's scope.
class ScopedTemporaryFolder {
 public:
  ScopedTemporaryFolder()
#ifdef _WIN32
      : variable_("TMP", dir_.path())
#else
      : variable_("TMPDIR", dir_.path())
#endif
  {
  }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  ScopedVariable variable_;
};

// ---- arguments and option file ----

TEST(DumpInvocation, ArgumentsInTheirOrderWithoutAnEmptyHost) {
  DumpRequest request{"/x/mysqldump", "root",       "db.example", "3307", "pw",
                      "dravo",        "/x/out.sql", {},           {},     {}};
  // After "--" the tool reads no option: the database is a name whatever it begins with.
  EXPECT_EQ(DumpArguments(request),
            (std::vector<std::string>{"-u", "root", "-h", "db.example", "--port", "3307", "-c",
                                      "-e", "--databases", "--", "dravo"}));
  request.host = "";
  request.database = "--result-file=/etc/passwd";
  EXPECT_EQ(DumpArguments(request),
            (std::vector<std::string>{"-u", "root", "--port", "3307", "-c", "-e", "--databases",
                                      "--", "--result-file=/etc/passwd"}));
}

// Where the tool would read the account's own option file after ours (POSIX: ~/.my.cnf comes
// after --defaults-extra-file), ours is the only file named and includes the others first,
// so that its password is read last.
TEST(DumpInvocation, TheOptionFileComesLastWhereverTheToolReadsOthers) {
  const std::string group = DumpOptionFileText("pw");
#ifdef _WIN32
  EXPECT_TRUE(DumpToolOwnOptionFiles().empty());
  EXPECT_EQ(DumpOptionFile("pw"), group);
  EXPECT_EQ(DumpOptionFileArgument("C:\\t\\a.cnf"), "--defaults-extra-file=C:\\t\\a.cnf");
#else
  EXPECT_EQ(DumpToolOwnOptionFiles().back(), "~/.my.cnf");
  std::string includes;
  for (const std::string& file : DumpToolOwnOptionFiles()) includes += "!include " + file + "\n";
  EXPECT_EQ(DumpOptionFile("pw"), includes + group);
  EXPECT_EQ(DumpOptionFileArgument("/dev/fd/3"), "--defaults-file=/dev/fd/3");
#endif
}

TEST(DumpInvocation, OptionFileQuotesThePassword) {
  struct Case {
    std::string password, value;
  };
  const Case cases[] = {
      {"Qz4#Lmdravo73", "\"Qz4#Lmdravo73\""},
      {"", "\"\""},
      {" a b ", "\" a b \""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"it's", "\"it\\'s\""},
      {"back\\slash\\n", "\"back\\\\slash\\\\n\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak\r", "\"line\\nbreak\\r\""},
      {";semi=colon", "\";semi=colon\""},
      {"çã€", "\"çã€\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(DumpOptionFileText(c.password), "[client]\npassword=" + c.value + "\n");
  }
}

// The program folder's tool is looked for under the name the tool ships with (the runs'
// tests install it so, and would find no tool otherwise).
TEST(DumpInvocation, TheToolIsLookedForUnderTheNameItShipsWith) {
  EXPECT_EQ(DumpToolFileName(), Utf8Path(FileSystemPath(test::ShippedDumpTool()).filename()));
}

// ---- what the tool receives: a fake tool that reports it ----

// Stands in for the dump tool: copies the option file it was named (first, as the real
// tool reads its options before anything else), prints its arguments and records its
// command line and environment beside itself (on Windows the probe
// program, told what to do by the file beside it).
#ifndef _WIN32
const char* const kReportingTool = R"(#!/bin/sh
here=$(dirname "$0")
opt=${1#*=}
stat -L -c '%a' "$opt" > "$here/option-file-mode"
cat "$opt" > "$here/option-file"
for a in "$@"; do printf 'arg:%s\n' "$a"; done
tr '\0' '\n' < /proc/$$/cmdline > "$here/cmdline"
tr '\0' '\n' < /proc/$$/environ > "$here/environ"
echo "a warning" >&2
echo "the tool's last complaint" >&2
exit 5
)";
#endif

class ReportingTool : public ::testing::Test {
 protected:
  void SetUp() override {
    tool = dir.file(DumpToolFileName());
#ifdef _WIN32
    fs::copy_file(FileSystemPath(MIREVO_TEST_PROBE), FileSystemPath(tool));
    WriteFile(dir.file("mysqldump.probe"),
              "option:" + dir.file("option-file") + "\nargv\ncmdline:" + dir.file("cmdline") +
                  "\nenviron:" + dir.file("environ") +
                  "\nerr:a warning\nerr:the tool's last complaint\nexit:5\n");
#else
    WriteFile(tool, kReportingTool);
    fs::permissions(tool, fs::perms::owner_all);
#endif
    request = DumpRequest{
        tool, "dump user", "127.0.0.1", "3399", kPassword, "dravo db", dir.file("BD_Padaria.sql"),
        {},   {},          {}};
  }
  static constexpr const char* kPassword = "S3cr#t \"Fake\" Pw\\";
  TempDir dir;
  std::string tool;
  DumpRequest request;
};

TEST_F(ReportingTool, ThePasswordComesOnlyThroughTheOptionFile) {
#ifdef _WIN32
  // Windows has no pipe that a program can open by name: always a private file.
  const Channel channels[] = {Channel::PrivateFile};
#else
  const Channel channels[] = {Channel::Pipe, Channel::PrivateFile};
#endif
  for (const Channel channel : channels) {
    SCOPED_TRACE(channel == Channel::Pipe ? "pipe" : "private file");
    int pumps = 0;
    const DumpResult result = ExecutarDump(
        request, [&pumps] { ++pumps; }, channel);
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(result.lastErrorLine(), "the tool's last complaint");

    const std::vector<std::string> lines = SplitLines(ReadFile(request.outputFile));
    ASSERT_EQ(lines.size(), 12u);
    const std::string optionArgument = lines[0];
    ASSERT_TRUE(optionArgument.starts_with("arg:" + DumpOptionFileArgument(""))) << optionArgument;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"arg:-u", "arg:dump user", "arg:-h", "arg:127.0.0.1",
                                        "arg:--port", "arg:3399", "arg:-c", "arg:-e",
                                        "arg:--databases", "arg:--", "arg:dravo db"}));
    const std::string optionPath = optionArgument.substr(optionArgument.find('=') + 1);

    EXPECT_EQ(ReadFile(dir.file("option-file")), DumpOptionFile(kPassword));
    const std::string cmdline = ReadFile(dir.file("cmdline"));
    const std::string environment = ReadFile(dir.file("environ"));
    EXPECT_TRUE(Contains(cmdline, DumpOptionFileArgument(""))) << cmdline;
    for (const std::string piece : {"S3cr#t", "Fake", "password"}) {
      EXPECT_FALSE(Contains(cmdline, piece)) << cmdline;
      EXPECT_FALSE(Contains(environment, piece));
    }
    // Error output never goes into the dump file.
    EXPECT_FALSE(Contains(ReadFile(request.outputFile), "complaint"));

    if (channel == Channel::Pipe) {
      EXPECT_EQ(optionPath, "/dev/fd/3");
    } else {
#ifndef _WIN32
      EXPECT_EQ(Trim(ReadFile(dir.file("option-file-mode"))), "600");
#endif
      EXPECT_FALSE(fs::exists(FileSystemPath(optionPath))) << "the private file outlived the tool";
    }
  }
}

// A private file lives only as long as the tool needs it: the tool reads its options
// before anything else, and the file is gone from its first output on, while it runs.
TEST_F(ReportingTool, ThePrivateFileIsGoneOnceTheToolHasReadIt) {
#ifdef _WIN32
  WriteFile(dir.file("mysqldump.probe"),
            "option:" + dir.file("option-file") + "\nout:-- dump header\noptiongone\n");
#else
  WriteFile(tool,
            "#!/bin/sh\nopt=${1#*=}\ncat \"$opt\" > \"$(dirname \"$0\")/option-file\"\n"
            "echo '-- dump header'\n"
            "i=0; while [ -e \"$opt\" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\n"
            "if [ -e \"$opt\" ]; then echo option-file:present; else echo option-file:gone; fi\n");
#endif
  ScopedTemporaryFolder temporary;
  const DumpResult result = ExecutarDump(request, {}, Channel::PrivateFile);
  EXPECT_EQ(result.exitCode, 0) << result.errorTail;
  EXPECT_EQ(ReadFile(dir.file("option-file")), DumpOptionFile(kPassword));
  EXPECT_EQ(ReadFile(request.outputFile), "-- dump header\noption-file:gone\n");
}

// What a killed program left in the temporary folder goes at the next handoff; the private
// file of a handoff still alive stays.
TEST(SecretLeftovers, OnlyTheFilesOfEndedProcessesAreRemoved) {
  ScopedTemporaryFolder temporary;
#ifdef _WIN32
  const std::string leftover = temporary.file("mirevo-4242-0-17.cnf");
#else
  const std::string leftover = temporary.file("mirevo-aB3dE9.cnf");
#endif
  const std::string other = temporary.file("mirevo-notes.txt");
  SecretHandoff alive("[client]\npassword=\"in use\"\n", Channel::PrivateFile);
  WriteFile(leftover, "[client]\npassword=\"left by a killed run\"\n");
  WriteFile(other, "not ours");
  ASSERT_TRUE(alive.fileExists());
  ASSERT_TRUE(fs::exists(FileSystemPath(alive.path())));
  ASSERT_TRUE(fs::exists(FileSystemPath(leftover)));

  SecretHandoff next("[client]\npassword=\"next\"\n", Channel::PrivateFile);
  EXPECT_FALSE(fs::exists(FileSystemPath(leftover)));
  EXPECT_TRUE(fs::exists(FileSystemPath(alive.path()))) << "a live run's file was taken";
  EXPECT_TRUE(fs::exists(FileSystemPath(other)));
  EXPECT_EQ(ReadFile(alive.path()), "[client]\npassword=\"in use\"\n");

  alive.releaseAfterRead();
  EXPECT_FALSE(alive.fileExists());
  EXPECT_FALSE(fs::exists(FileSystemPath(alive.path())));
}

TEST_F(ReportingTool, AnEmptyHostLeavesTheHostOptionOut) {
  request.host = "";
  ASSERT_EQ(ExecutarDump(request).exitCode, 5);
  const std::string output = ReadFile(request.outputFile);
  EXPECT_FALSE(Contains(output, "arg:-h\n"));
  EXPECT_TRUE(Contains(output, "arg:dump user\narg:--port\n"));
}

TEST(DumpInvocation, AMissingToolGivesMinusOneAReasonAndAnEmptyDumpFile) {
  TempDir dir;
  const std::string dumpFile = dir.file("BD_Padaria.sql");
  WriteFile(dumpFile, "-- the dump of an earlier run\n");
  const DumpRequest request{dir.file(DumpToolFileName()),
                            "root",
                            "127.0.0.1",
                            "3306",
                            "pw",
                            "dravo",
                            dumpFile,
                            {},
                            {},
                            {}};
  const DumpResult result = ExecutarDump(request);
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_TRUE(Contains(result.lastErrorLine(), request.toolPath)) << result.errorTail;
  ASSERT_TRUE(fs::exists(dumpFile));
  EXPECT_EQ(fs::file_size(dumpFile), 0u);
}

// ---- the real dump tool against the test server ----

using Rows = std::vector<std::vector<std::optional<std::string>>>;

class RealDumpTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool lies in the program folder, as the backup run expects it.
    tool = test::InstallDumpTool(dir.path());
  }

  DumpRequest Request(const std::string& database, const std::string& file) const {
    return DumpRequest{tool,
                       "root",
                       "127.0.0.1",
                       std::to_string(TestServer::Port()),
                       TestServer::RootPassword(),
                       database,
                       file,
                       {},
                       {},
                       {}};
  }

  // A business database with a table of awkward values, enough rows for several
  // extended INSERT statements.
  static void CreateDatabaseWithData(const std::string& name) {
    test::CreateBusinessDatabase(name, "Padaria \"São\" João");
    SqlSession s(name);
    s.exec(
        "CREATE TABLE itens (it_id INT PRIMARY KEY, it_nome VARCHAR(100) NOT NULL, "
        "it_preco DECIMAL(12,2) NULL, it_quando DATETIME NULL, it_nota TEXT NULL, "
        "it_dados BLOB NULL) CHARACTER SET utf8mb4");
    for (int block = 0; block < 4; ++block) {
      std::string sql = "INSERT INTO itens VALUES ";
      for (int i = 0; i < 250; ++i) {
        const int id = block * 250 + i;
        if (i) sql += ",";
        sql += "(" + std::to_string(id) + ", 'item " + std::to_string(id) +
               " ção \\'aspas\\' \"duplas\" barra\\\\ 🙂', " +
               (id % 7 == 0 ? std::string("NULL") : std::to_string(id * 13 % 9973) + ".25") +
               ", '2024-03-05 02:15:" + std::to_string(10 + id % 50) + "', " +
               (id % 5 == 0 ? std::string("NULL")
                            : "'linha1\\nlinha2\\ttab #" + std::to_string(id) + "'") +
               ", UNHEX('00FF27225C0A" + (id % 2 ? std::string("AB") : std::string("")) + "'))";
      }
      s.exec(sql);
    }
    s.exec(
        "INSERT INTO backup (bac_data, bac_hora, bac_computador, bac_arquivo, bac_status, "
        "bac_mensagem) VALUES ('2024-03-05', '02:15:00', 'CAIXA01', "
        "'BD_2024_03_05_021500.zip', 'S', 'Enviado com sucesso')");
  }

  static Rows Snapshot(const std::string& database) {
    SqlSession s(database);
    Rows all;
    for (const char* sql :
         {"SELECT * FROM backup ORDER BY 1", "SELECT * FROM mestre00 ORDER BY 1, 2, 3",
          "SELECT * FROM itens ORDER BY 1"}) {
      Rows rows = s.query(sql);
      all.push_back({std::string(sql)});
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
  }

  // Loads a dump with the server's own command-line client.
  void Load(const std::string& dumpFile) const {
    const std::string options = dir.file("client.cnf");
    WriteFile(options, "[client]\npassword=\"" + TestServer::RootPassword() + "\"\n");
    std::string output;
    const int rc =
        test::RunCommand("mariadb --defaults-extra-file='" + options + "' -h 127.0.0.1 -P " +
                             std::to_string(TestServer::Port()) + " -u root < '" + dumpFile + "'",
                         &output);
    ASSERT_EQ(rc, 0) << output;
  }

  TempDir dir;
  std::string tool;
};

TEST_F(RealDumpTool, ADumpLoadsBackIntoTheSameTables) {
  const std::string database = "dumptool_restore";
  CreateDatabaseWithData(database);
  const Rows before = Snapshot(database);
  ASSERT_GT(before.size(), 1000u);

  const std::string dumpFile = dir.file("BD_Padaria.sql");
  int pumps = 0;
  const DumpResult result = ExecutarDump(Request(database, dumpFile), [&pumps] { ++pumps; });
  ASSERT_EQ(result.exitCode, 0) << result.errorTail;

  const std::string dump = ReadFile(dumpFile);
  // --databases: the dump creates and selects its database.
  EXPECT_TRUE(Contains(dump, "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `dumptool_restore`"));
  EXPECT_TRUE(Contains(dump, "USE `dumptool_restore`;"));
  // -c: complete INSERT statements naming their columns; -e: several rows each.
  EXPECT_TRUE(Contains(dump,
                       "INSERT INTO `itens` (`it_id`, `it_nome`, `it_preco`, `it_quando`, "
                       "`it_nota`, `it_dados`) VALUES (0,"));
  EXPECT_TRUE(Contains(dump, "),\n(1,")) << "rows are not grouped into extended inserts";

  SqlSession().exec("DROP DATABASE `" + database + "`");
  Load(dumpFile);
  EXPECT_EQ(Snapshot(database), before);
  SqlSession().exec("DROP DATABASE IF EXISTS `" + database + "`");
}

TEST_F(RealDumpTool, APasswordWithBlanksQuotesAndBackslashesReachesTheServer) {
  const std::string database = "dumptool_quoting";
  CreateDatabaseWithData(database);
  // Blanks at both ends, both quotes, a backslash before a letter that an escape would
  // eat, a comment sign, a group-like bracket and an option-like "=".
  const std::string password = " lead \"dq\" 'sq' back\\slash \\n #hash ;semi [x] a=b trail ";
  std::string sqlPassword;
  for (const char c : password) {
    if (c == '\\' || c == '\'') sqlPassword += '\\';
    sqlPassword += c;
  }
  SqlSession root;
  root.exec("DROP USER IF EXISTS 'dumptool_q'@'127.0.0.1'");
  root.exec("CREATE USER 'dumptool_q'@'127.0.0.1' IDENTIFIED BY '" + sqlPassword + "'");
  root.exec("GRANT SELECT, LOCK TABLES, SHOW VIEW, TRIGGER, EVENT ON `" + database +
            "`.* TO 'dumptool_q'@'127.0.0.1'");

  for (const Channel channel : {Channel::Pipe, Channel::PrivateFile}) {
    SCOPED_TRACE(channel == Channel::Pipe ? "pipe" : "private file");
    DumpRequest request = Request(database, dir.file("BD_quoting.sql"));
    request.user = "dumptool_q";
    request.password = password;
    const DumpResult result = ExecutarDump(request, {}, channel);
    EXPECT_EQ(result.exitCode, 0) << result.errorTail;
    EXPECT_TRUE(Contains(ReadFile(request.outputFile), "INSERT INTO `itens`"));
  }
  root.exec("DROP USER 'dumptool_q'@'127.0.0.1'");
  root.exec("DROP DATABASE `" + database + "`");
}

TEST_F(RealDumpTool, AWrongPasswordFailsWithAccessDeniedAndNoErrorInTheDumpFile) {
  DumpRequest request = Request("mysql", dir.file("BD_wrong.sql"));
  request.password = TestServer::RootPassword() + "x";
  const DumpResult result = ExecutarDump(request);
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.exitCode, -1);
  EXPECT_TRUE(Contains(result.lastErrorLine(), "Access denied")) << result.errorTail;
  ASSERT_TRUE(fs::exists(request.outputFile));
  EXPECT_FALSE(Contains(ReadFile(request.outputFile), "Access denied"));
}

// A database name that reads as an option ("--result-file=<path>" made the tool truncate
// that file) stays a name: the tool finds no such database and writes nowhere else.
TEST_F(RealDumpTool, ADatabaseNameThatLooksLikeAnOptionIsOnlyAName) {
  const std::string victim = dir.file("victim.txt");
  WriteFile(victim, "precious content\n");
  for (const std::string& name : {"--result-file=" + victim, std::string("-r") + victim}) {
    SCOPED_TRACE(name);
    const DumpResult result = ExecutarDump(Request(name, dir.file("BD_hostile.sql")));
    EXPECT_NE(result.exitCode, 0);
    // The tool names it as the database it could not select.
    EXPECT_TRUE(Contains(result.lastErrorLine(), "database")) << result.errorTail;
    EXPECT_TRUE(Contains(result.lastErrorLine(), "'" + name + "'")) << result.errorTail;
    EXPECT_EQ(ReadFile(victim), "precious content\n");
  }
}

// The account's own option file may hold a [client] password (an administrator's
// ~/.my.cnf); ours wins, and the file's other settings still apply.
TEST_F(RealDumpTool, TheAccountsOwnPasswordDoesNotWinOverOurs) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows tool reads no file of the account after ours";
#else
  const std::string database = "dumptool_mycnf";
  test::CreateBusinessDatabase(database);
  TempDir home;
  WriteFile(home.file(".my.cnf"),
            "[client]\npassword=\"not the database's password\"\n[mysqldump]\nskip-comments\n");
  fs::permissions(home.file(".my.cnf"), fs::perms::owner_read | fs::perms::owner_write);
  ScopedVariable homeVariable("HOME", home.path());
  for (const Channel channel : {Channel::Pipe, Channel::PrivateFile}) {
    SCOPED_TRACE(channel == Channel::Pipe ? "pipe" : "private file");
    const DumpResult result =
        ExecutarDump(Request(database, dir.file("BD_mycnf.sql")), {}, channel);
    ASSERT_EQ(result.exitCode, 0) << result.errorTail;
    const std::string dump = ReadFile(dir.file("BD_mycnf.sql"));
    EXPECT_TRUE(Contains(dump, "CREATE TABLE `backup`"));
    EXPECT_FALSE(Contains(dump, "-- Dump completed")) << "~/.my.cnf's skip-comments was not read";
  }
  SqlSession().exec("DROP DATABASE `" + database + "`");
#endif
}

TEST_F(RealDumpTool, ASecondDumpReplacesTheFirst) {
  const std::string big = "dumptool_big", small = "dumptool_small";
  CreateDatabaseWithData(big);
  test::CreateBusinessDatabase(small);
  const std::string dumpFile = dir.file("BD_Padaria.sql");

  ASSERT_EQ(ExecutarDump(Request(big, dumpFile)).exitCode, 0);
  const auto bigSize = fs::file_size(dumpFile);
  ASSERT_EQ(ExecutarDump(Request(small, dumpFile)).exitCode, 0);
  const std::string second = ReadFile(dumpFile);
  EXPECT_LT(second.size(), bigSize);
  EXPECT_TRUE(Contains(second, "`dumptool_small`"));
  EXPECT_FALSE(Contains(second, "dumptool_big"));
  EXPECT_TRUE(second.ends_with("\n")) << "the second dump is cut short";
  EXPECT_TRUE(Contains(second, "-- Dump completed"));

  SqlSession root;
  root.exec("DROP DATABASE `" + big + "`");
  root.exec("DROP DATABASE `" + small + "`");
}

}  // namespace
}  // namespace mirevo
