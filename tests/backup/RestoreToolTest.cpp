// The maker's restore tool as a technician runs it on a copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backup/Age.h"
#include "backup/DumpTool.h"
#include "backup/Restore.h"
#include "backup/ZipWriter.h"
#include "core/Error.h"
#include "platform/Files.h"
#include "support/PyFtpServer.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::ReadFile;
using test::CreateBusinessDatabase;
using test::PyFtpServer;
using test::RunCommand;
using test::SqlSession;
using test::TestServer;
using test::TempDir;
using test::WriteFile;

// Builds a dump text of rows INSERT lines. Only when completed is true does it end with the "Dump
// completed" line that the tool treats as the sign of a whole dump.
std::string Dump(std::size_t rows, bool completed) {
  std::string text = "-- MariaDB dump 10.19\n";
  for (std::size_t i = 0; i < rows; ++i)
    text += "INSERT INTO `mestre00` VALUES (" + std::to_string(i) + ",'Padaria São João');\n";
  return completed ? text + "-- Dump completed on 2026-12-17 22:00:01\n" : text;
}

// The maker's identity (maker.txt) and another one (other.txt) in the folder; the maker's
// recipient, empty when age-keygen failed.
std::string MakeKeys(const std::string& d) {
  // Runs age-keygen three times: a maker identity, a second identity, and then -y to print the
  // maker's public recipient. The recipient is the 62 characters starting at the first "age1" in
  // that output.
  std::string output;
  if (RunCommand("age-keygen -o '" + d + "maker.txt' 2>/dev/null && age-keygen -o '" + d +
                     "other.txt' 2>/dev/null && age-keygen -y '" + d + "maker.txt'",
                 &output) != 0 ||
      output.find("age1") == std::string::npos) {
    ADD_FAILURE() << output;
    return "";
  }
  return output.substr(output.find("age1"), 62);
}

TEST(RestoreTool, CheckProvesACopyWholeOrNamesWhatIsWrong) {
  TempDir dir;
  const std::string d = dir.path();
  std::string output;
  const std::string recipient = MakeKeys(d);
  ASSERT_FALSE(recipient.empty());

  WriteFile(d + "BD_Padaria.sql", Dump(30000, true));
  CompactarArquivo(d + "BD_20261217220000.zip", d + "BD_Padaria.sql");
  const std::string zip = ReadFile(d + "BD_20261217220000.zip");
  std::string sealed;
  {
    // Seals the zip for the maker's recipient. finish writes the rest of the sealed stream, and
    // the block ends the writer before the result is used.
    AgeWriter writer(ParseAgeRecipients(recipient),
                     [&sealed](const void* p, std::size_t n) { sealed.append(static_cast<const char*>(p), n); });
    writer.write(zip.data(), zip.size());
    writer.finish();
  }
  WriteFile(d + "BD_20261217220000.age", sealed);
  // One copy cut at half the zip, and one sealed copy missing its last 100 bytes, for the
  // truncation messages.
  WriteFile(d + "cut.zip", zip.substr(0, zip.size() / 2));
  WriteFile(d + "cut.age", sealed.substr(0, sealed.size() - 100));
  // A dump of the same size but without its completion line is zipped whole. Only the content
  // check can then find it incomplete.
  WriteFile(d + "BD_Interrompido.sql", Dump(30000, false));
  CompactarArquivo(d + "interrupted.zip", d + "BD_Interrompido.sql");

  struct Case {
    std::string arguments;
    int exitCode;
    std::string says;
  };
  // Exit code 0 means the copy is whole, 1 means the copy or its source is wrong, and 2 means the
  // command line does not fit the usage. The "says" column is a piece of the text the tool must
  // print.
  const std::vector<Case> cases = {
      {"check '" + d + "BD_20261217220000.zip'", 0, "íntegra. BD_Padaria.sql"},
      {"check '" + d + "BD_20261217220000.age' --identity '" + d + "maker.txt'", 0,
       "criptografada; -- Dump completed on 2026-12-17 22:00:01"},
      {"check '" + d + "BD_20261217220000.age'", 1, "informe --identity"},
      {"check '" + d + "BD_20261217220000.age' --identity '" + d + "other.txt'", 1,
       "Nenhuma das identidades"},
      {"check '" + d + "cut.zip'", 1, "truncad"},
      {"check '" + d + "cut.age' --identity '" + d + "maker.txt'", 1, "truncada"},
      {"check '" + d + "interrupted.zip'", 1, "não termina com a linha de conclusão"},
      {"check '" + d + "missing.zip'", 1, "missing.zip"},
      {"check", 2, "uso:"},
      {"load '" + d + "BD_20261217220000.zip'", 2, "uso:"},
      {"list --deploy '" + d + "deploy.ini'", 2, "uso:"},
      {"check 'store:../x/latest' --deploy '" + d + "deploy.ini'", 1, "Nome inválido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // 2>&1 sends the tool's error stream into the captured output along with standard output.
    EXPECT_EQ(RunCommand("'" + std::string(MIREVO_RESTORE_TOOL) + "' " + c.arguments + " 2>&1", &output),
              c.exitCode);
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
  }
}

// A download that the store cuts short goes on where it stopped, on a new connection.
TEST(RestoreTool, AStoredCopyCutShortInTransitResumesWhereItStopped) {
  TempDir dir;
  const std::string d = dir.path();
  std::string dump = "-- MariaDB dump 10.19\n";
  // The varied values keep the compressed copy large enough to be cut partway through a transfer.
  for (int i = 0; i < 40000; ++i)
    dump += "INSERT INTO `t` VALUES (" + std::to_string(i * 7919LL % 100003) + ",'" +
            std::to_string(i * 104729LL) + "');\n";
  WriteFile(d + "BD_Padaria.sql", dump + "-- Dump completed on 2026-12-17 22:00:01\n");
  CompactarArquivo(d + "copy.zip", d + "BD_Padaria.sql");
  const std::string copy = ReadFile(d + "copy.zip");

  test::ScriptedFtpServer server;
  // The listing holds two copies. "latest" must pick the newer stamp, which is the only name RETR
  // serves.
  server.setListing("BD_2026_12_16_220000.zip\r\nBD_2026_12_17_220000.zip\r\n");
  server.answer("SIZE", "213 " + std::to_string(copy.size()));
  std::size_t restAt = 0;
  int retrievals = 0;
  // REST records the offset the tool asks to restart from. The second RETR sends the copy starting
  // at that offset.
  server.on("REST", [&](test::FtpPeerSession& p, const std::string& argument) {
    restAt = std::stoul(argument);
    p.reply("350 Restarting at " + argument + ".");
  });
  server.on("RETR", [&](test::FtpPeerSession& p, const std::string& argument) {
    if (argument != "BD_2026_12_17_220000.zip") return p.reply("550 No such file.");
    TcpSocket data = p.acceptData();
    p.reply("150 Opening BINARY mode data connection.");
    // The first RETR sends half the copy, then closes both the data and the control connection.
    // The tool must log in again and resume.
    if (++retrievals == 1) {
      // Half the copy, then both connections are gone.
      data.sendAll(std::string_view(copy).substr(0, copy.size() / 2));
      data.close();
      return p.close();
    }
    data.sendAll(std::string_view(copy).substr(restAt));
    data.close();
    p.reply("226 Transfer complete.");
  });
  WriteFile(d + "deploy.ini", "[ftp]\r\nhost=127.0.0.1\r\nport=" + std::to_string(server.port()) +
                                  "\r\nuser=backup\r\npassword=x\r\n");
  std::string output;
  EXPECT_EQ(RunCommand("'" + std::string(MIREVO_RESTORE_TOOL) + "' check store:Padaria/latest --deploy '" + d +
                           "deploy.ini' 2>&1",
                       &output),
            0)
      << output;
  EXPECT_NE(output.find("store:Padaria/BD_2026_12_17_220000.zip: íntegra."), std::string::npos) << output;
  EXPECT_NE(output.find("retomando"), std::string::npos) << output;
  const auto commands = server.commands();
  // The tool must have asked to restart at exactly the half that arrived, not from zero.
  EXPECT_NE(std::find(commands.begin(), commands.end(), "REST " + std::to_string(copy.size() / 2) + "\r\n"),
            commands.end());
  EXPECT_EQ(retrievals, 2);
}

// The dump's statements about its own database name the target instead; any other
// database named in such a statement refuses the copy.
TEST(DumpRetarget, NamesTheTargetWhereTheDumpNamedItsOwnDatabase) {
  struct Case {
    std::string dump;
    std::string loaded;  // "!" + part of the message: refused
  };
  const std::string create =
      "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `dravo` /*!40100 DEFAULT CHARACTER SET latin1 "
      "COLLATE latin1_swedish_ci */;\n";
  const std::string altered =
      "ALTER DATABASE `novo` /*!40100 DEFAULT CHARACTER SET latin1 COLLATE latin1_swedish_ci */;\n";
  // Dumps naming their own database in CREATE, DROP, USE or versioned comments. Text inside a
  // string, a column named use, or a -- comment must pass through unchanged. The CREATE becomes an
  // ALTER of the target, and the conditional DROP disappears. A doubled backtick in a name still
  // counts as the dump's own database. Any other database name, an unquoted USE, or a USE followed
  // by another statement on the same line is refused.
  const std::vector<Case> cases = {
      {"-- dump\n" + create + "\nUSE `dravo`;\nINSERT INTO `t` VALUES (1,'USE `x`;');\nUSE `dravo`;\n",
       "-- dump\n" + altered + "\nUSE `novo`;\nINSERT INTO `t` VALUES (1,'USE `x`;');\nUSE `novo`;\n"},
      {"CREATE DATABASE `dravo`;\r\nuse `dravo`;\r\n", "USE `novo`;\r\n"},
      {"/*!40000 DROP DATABASE IF EXISTS `dravo`*/;\n" + create + "USE `dravo`;",
       altered + "USE `novo`;"},
      {"CREATE TABLE `t` (\n  `use` int\n);\n-- USE `other`;\n",
       "CREATE TABLE `t` (\n  `use` int\n);\n-- USE `other`;\n"},
      {"USE `a``b`;\nUSE `a``b`;\n", "USE `novo`;\nUSE `novo`;\n"},
      {create + "USE `other`;\n", "!outro banco"},
      {create + "CREATE DATABASE `other`;\n", "!outro banco"},
      {"DROP DATABASE `dravo`;\n", "!outro banco"},
      {"/*!40000 DROP DATABASE IF EXISTS `mysql`*/;\nUSE `dravo`;\n", "!outro banco"},
      {"USE dravo;\n", "!outro banco"},
      {"ALTER SCHEMA `x` CHARACTER SET utf8mb4;\n", "!outro banco"},
      {"USE `dravo`; DROP TABLE `x`;\n", "!outro banco"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    // Whole, and a byte at a time (a statement cut between pieces).
    for (const std::size_t piece : {c.dump.size(), std::size_t{1}}) {
      std::string loaded;
      DumpRetarget retarget("novo", [&](const char* p, std::size_t n) { loaded.append(p, n); });
      try {
        for (std::size_t at = 0; at < c.dump.size(); at += piece)
          retarget.write(c.dump.data() + at, std::min(piece, c.dump.size() - at));
        retarget.finish();
        EXPECT_EQ(loaded, c.loaded);
      } catch (const Error& e) {
        // Only cases starting with "!" may raise. The rest of that string must appear in the
        // error's text.
        ASSERT_EQ(c.loaded.front(), '!') << e.what();
        EXPECT_NE(std::string(e.what()).find(c.loaded.substr(1)), std::string::npos) << e.what();
      }
    }
  }
  // A long line is handed on whole without being held.
  std::string loaded;
  DumpRetarget retarget("novo", [&](const char* p, std::size_t n) { loaded.append(p, n); });
  // A 3 MiB INSERT written in a single call must come out identical.
  const std::string insert = "INSERT INTO `t` VALUES " + std::string(3 * 1024 * 1024, 'v') + ";\n";
  retarget.write(insert.data(), insert.size());
  retarget.finish();
  EXPECT_TRUE(loaded == insert);
}

TEST(CopyLocations, AreALocalFileOrAStoredCopyInsideItsCompanyFolder) {
  const CopyLocation local = ParseCopyLocation("C:/cópias/BD_2026_12_17_220000.zip");
  EXPECT_FALSE(local.onStore);
  EXPECT_EQ(local.path, "C:/cópias/BD_2026_12_17_220000.zip");
  const CopyLocation stored = ParseCopyLocation("store:Padaria_São_João/latest");
  EXPECT_TRUE(stored.onStore);
  EXPECT_EQ(stored.folder, "Padaria_São_João");
  EXPECT_EQ(stored.name, "latest");
  // Refused: an empty folder or name, a path that climbs with "..", a backslash, or more than one
  // slash.
  for (const char* bad : {"store:", "store:x", "store:/x", "store:x/", "store:../x", "store:a/..",
                          "store:a\\b/x", "store:a/b/c"})
    EXPECT_THROW(ParseCopyLocation(bad), Error) << bad;

  // StoredCopies keeps only names of the form BD_ plus a full stamp with .zip or .age. It drops
  // any folder prefix and a trailing carriage return, and ignores short stamps, .part files and
  // other names. The newest copy comes first.
  const auto copies = StoredCopies({"BD_2026_12_16_220000.zip", "outro.txt", "Padaria/BD_2026_12_17_220000.age\r",
                                    "BD_2026_12_17_2200.zip", "BD_2026_12_15_220000.zip.part", "BD_.zip"});
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].name, "BD_2026_12_17_220000.age");
  EXPECT_TRUE(copies[0].encrypted);
  EXPECT_EQ(copies[1].name, "BD_2026_12_16_220000.zip");
  EXPECT_EQ(StampText(copies[1].stamp), "16/12/2026 22:00:00");

  // Refused: empty names, a dash, a blank, a backtick, a semicolon, letters outside ASCII, and a
  // name of 65 characters. Letters, digits, underscore and dollar are accepted.
  for (const char* bad : {"", "a-b", "a b", "x`y", "dravo;drop", "ção", std::string(65, 'a').c_str()})
    EXPECT_THROW(CheckNewDatabaseName(bad), Error) << bad;
  EXPECT_NO_THROW(CheckNewDatabaseName("dravo_restaurado$2"));
}

// A technician's restore from the store: the copies listed, the newest checked and loaded
// into a new database equal to the source; a database that exists is refused unless
// replaced; every damaged copy is refused with nothing left half-loaded.
class RestoreFromStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir.path();
    recipient = MakeKeys(d);
    ASSERT_FALSE(recipient.empty());

    // The source: the business tables, a table with every kind of value, a view and a
    // trigger.
    source = CreateBusinessDatabase("restore_source");
    SqlSession sql(source);
    sql.exec("CREATE TABLE itens (id INT PRIMARY KEY, nome VARCHAR(80), preco DECIMAL(10,2), "
             "foto BLOB, quando DATETIME, nota TEXT) DEFAULT CHARSET=utf8mb4");
    // The session limit is raised to 100000, above the 5000 steps the recursive query below needs.
    sql.exec("SET SESSION max_recursive_iterations = 100000");
    // The rows mix binary bytes, decimals, a date, a NULL on every seventh row, and text holding a
    // newline, quotes, a backslash and a USE statement. The load must carry all of these through
    // both escaping and retargeting.
    sql.exec("INSERT INTO itens WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
             "WHERE i < 5000) SELECT i, CONCAT('Pão de queijo ', i), i * 1.25, "
             "UNHEX(CONCAT('00FF0A0D27', HEX(i))), '2026-12-17 22:00:00', "
             "IF(i % 7 = 0, NULL, 'linha\\ncom \\'aspas\\' e \\\\ barra; USE `x`;') FROM n");
    sql.exec("CREATE VIEW caros AS SELECT id, nome FROM itens WHERE preco > 6000");
    sql.exec("CREATE TRIGGER itens_nome BEFORE INSERT ON itens FOR EACH ROW SET NEW.nome = TRIM(NEW.nome)");

    DumpRequest request;
    request.toolPath = test::ShippedDumpTool();
    request.user = "root";
    request.host = "127.0.0.1";
    request.port = std::to_string(TestServer::Port());
    request.password = TestServer::RootPassword();
    request.database = source;
    request.outputFile = d + "BD_Padaria.sql";
    // The shipped dump tool writes the dump the copies are made from. A failure shows its error
    // tail.
    const DumpResult dumped = ExecutarDump(request);
    ASSERT_EQ(dumped.exitCode, 0) << dumped.errorTail;

    // The FTP root is the store folder, so this company folder is what the store: locations name.
    const std::string folder = d + "store/Padaria_São_João/";
    ASSERT_EQ(RunCommand("mkdir -p '" + folder + "'"), 0);
    CompactarArquivo(folder + "BD_2026_12_16_220000.zip", d + "BD_Padaria.sql");
    const std::string zip = ReadFile(folder + "BD_2026_12_16_220000.zip");
    // The newer, sealed copy holds the same zip as the older one, so loading either must give the
    // same database.
    WriteFile(folder + "BD_2026_12_17_220000.age", Sealed(zip));
    WriteFile(folder + "notes.txt", "not a copy");

    // The damaged ones: a byte flipped in the middle, cut short, a dump without its end.
    std::string flipped = zip;
    // Flipping one bit in a middle byte leaves the size unchanged but damages the zip entry's
    // content.
    flipped[flipped.size() / 2] ^= 0x20;
    WriteFile(d + "flipped.zip", flipped);
    WriteFile(d + "cut.zip", zip.substr(0, zip.size() * 3 / 4));
    const std::string dump = ReadFile(d + "BD_Padaria.sql");
    WriteFile(d + "BD_Interrompido.sql", dump.substr(0, dump.rfind("-- Dump completed")));
    CompactarArquivo(d + "interrupted.zip", d + "BD_Interrompido.sql");
    // Whole, but with a statement the server refuses.
    const std::size_t end = dump.rfind("-- Dump completed");
    // The bad statement goes before the completion line. The copy therefore passes the checks and
    // only the database server refuses it.
    WriteFile(d + "BD_Errado.sql", dump.substr(0, end) + "INSERT INTO itens VALUES (oops);\n" + dump.substr(end));
    CompactarArquivo(d + "refused.zip", d + "BD_Errado.sql");

    store = std::make_unique<PyFtpServer>(d + "store");
    WriteFile(d + "deploy.ini", "[ftp]\r\nhost=127.0.0.1\r\nport=" + std::to_string(store->port()) +
                                    "\r\nuser=" + PyFtpServer::kUser + "\r\npassword=" +
                                    PyFtpServer::kPassword + "\r\n");
    // The password reaches the tool on standard input, through --password-stdin.
    WriteFile(d + "password.txt", TestServer::RootPassword() + "\n");
  }

  std::string Sealed(const std::string& zip) {
    std::string sealed;
    AgeWriter writer(ParseAgeRecipients(recipient), [&sealed](const void* p, std::size_t n) {
      sealed.append(static_cast<const char*>(p), n);
    });
    writer.write(zip.data(), zip.size());
    writer.finish();
    return sealed;
  }

  int Tool(const std::string& arguments, std::string& output) {
    return RunCommand("'" + std::string(MIREVO_RESTORE_TOOL) + "' " + arguments + " 2>&1", &output);
  }
  // Builds a load command for the given copy and database. It uses the server's port, the maker's
  // identity unless another is named, the deploy file for store: copies, and the password fed from
  // the file.
  std::string Load(const std::string& copy, const std::string& database,
                   const std::string& identity = "maker.txt") {
    const std::string d = dir.path();
    return "load " + copy + " --database " + database + " --host 127.0.0.1 --port " +
           std::to_string(TestServer::Port()) + " --user root --password-stdin --identity '" + d +
           identity + "' --deploy '" + d + "deploy.ini'" + Client() + " < '" + d + "password.txt'";
  }
  // The client is found beside the tool on Windows (the stand-in is built there, as the
  // technician's folder holds it); named on Linux.
  static std::string Client() {
#ifdef _WIN32
    return "";
#else
    return " --client /usr/bin/mariadb";
#endif
  }
  // Asks information_schema whether the schema exists, so a database left half-loaded would be
  // caught.
  bool DatabaseExists(const std::string& name) {
    return SqlSession().scalar("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                               name + "'") == std::optional<std::string>("1");
  }
  // Each table's checksum and rows, by name.
  std::vector<std::string> Contents(const std::string& database) {
    SqlSession sql(database);
    std::vector<std::string> contents;
    for (const auto& row : sql.query("SHOW FULL TABLES")) {
      const std::string name = row[0].value_or("");
      if (row[1] != std::optional<std::string>("BASE TABLE")) {
        contents.push_back(name + " view");
        continue;
      }
      const auto sum = sql.query("CHECKSUM TABLE `" + name + "`");
      contents.push_back(name + " " + sum[0][1].value_or("NULL") + " " +
                         sql.scalar("SELECT COUNT(*) FROM `" + name + "`").value_or(""));
    }
    contents.push_back(sql.scalar("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE "
                                  "TRIGGER_SCHEMA = DATABASE()").value_or(""));
    return contents;
  }

  TempDir dir;
  std::string recipient, source;
  std::unique_ptr<PyFtpServer> store;
};

TEST_F(RestoreFromStore, ListsChecksAndLoadsTheNewestCopyEqualToItsSource) {
  const std::string d = dir.path();
  SqlSession().exec("DROP DATABASE IF EXISTS restored_a");
  std::string output;
  ASSERT_EQ(Tool("list --deploy '" + d + "deploy.ini' --empresa 'Padaria São João'", output), 0) << output;
  // The listing shows stamps as dates and must put the newer copy before the older one.
  const std::size_t newest = output.find("17/12/2026 22:00:00");
  const std::size_t older = output.find("16/12/2026 22:00:00");
  ASSERT_NE(newest, std::string::npos) << output;
  EXPECT_LT(newest, older) << output;
  EXPECT_NE(output.find("BD_2026_12_17_220000.age  (criptografada)"), std::string::npos) << output;
  EXPECT_EQ(output.find("notes.txt"), std::string::npos) << output;
  EXPECT_NE(output.find(" bytes  BD_2026_12_16_220000.zip"), std::string::npos) << output;

  ASSERT_EQ(Tool("check store:Padaria_São_João/latest --identity '" + d + "maker.txt' --deploy '" + d +
                     "deploy.ini' --out '" + d + "extracted.sql'",
                 output),
            0)
      << output;
  EXPECT_NE(output.find("store:Padaria_São_João/BD_2026_12_17_220000.age: íntegra."), std::string::npos)
      << output;
  // check --out writes the extracted dump, which must match the dump the copies were made from
  // byte for byte.
  EXPECT_TRUE(ReadFile(d + "extracted.sql") == ReadFile(d + "BD_Padaria.sql"));

  ASSERT_EQ(Tool(Load("store:Padaria_São_João/latest", "restored_a"), output), 0) << output;
  EXPECT_NE(output.find("Restaurando: "), std::string::npos) << output;
  EXPECT_NE(output.find("itens"), std::string::npos) << output;
  // The progress output names the table and gives its 5000 rows with a thousands separator.
  EXPECT_NE(output.find("5.000"), std::string::npos) << output;
  EXPECT_NE(output.find("Banco restored_a restaurado de store:Padaria_São_João/BD_2026_12_17_220000.age"),
            std::string::npos)
      << output;
  // The password given on standard input never appears in the tool's output.
  EXPECT_EQ(output.find(TestServer::RootPassword()), std::string::npos);
  const std::vector<std::string> expected = Contents(source);
  EXPECT_EQ(Contents("restored_a"), expected);
  // The source was never touched by the load.
  EXPECT_EQ(Contents(source), expected);

  // An existing database is refused and left as it is; --replace loads it anew.
  SqlSession("restored_a").exec("DELETE FROM itens WHERE id > 10");
  EXPECT_EQ(Tool(Load("'" + d + "store/Padaria_São_João/BD_2026_12_16_220000.zip'", "restored_a"), output), 1)
      << output;
  EXPECT_NE(output.find("já existe"), std::string::npos) << output;
  EXPECT_EQ(SqlSession("restored_a").scalar("SELECT COUNT(*) FROM itens"), std::optional<std::string>("10"));
  EXPECT_EQ(Tool(Load("'" + d + "store/Padaria_São_João/BD_2026_12_16_220000.zip' --replace", "restored_a"),
                 output),
            0)
      << output;
  EXPECT_EQ(Contents("restored_a"), expected);
  SqlSession().exec("DROP DATABASE restored_a");
}

TEST_F(RestoreFromStore, ADamagedCopyIsRefusedAndLeavesNoDatabaseBehind) {
  const std::string d = dir.path();
  struct Case {
    std::string copy;
    std::string says;
    std::string identity = "maker.txt";
  };
  // Each damaged or missing copy and the piece of its message. The sealed copy is tried with the
  // other identity, which cannot open it.
  const std::vector<Case> cases = {
      {"'" + d + "flipped.zip'", "A entrada \"BD_Padaria.sql\""},
      {"'" + d + "cut.zip'", "truncad"},
      {"'" + d + "interrupted.zip'", "não termina com a linha de conclusão"},
      {"'" + d + "refused.zip'", "O cliente do banco terminou com o código 1: ERROR"},
      {"store:Padaria_São_João/BD_2026_12_17_220000.age", "Nenhuma das identidades", "other.txt"},
      {"store:Padaria_São_João/BD_2026_12_01_220000.zip", "não existe"},
      {"store:Outra_Empresa/latest", "não existe no servidor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy);
    SqlSession().exec("DROP DATABASE IF EXISTS restored_b");
    std::string output;
    EXPECT_EQ(Tool(Load(c.copy, "restored_b", c.identity), output), 1) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    // After every refusal the target database must not exist, not even partly loaded.
    EXPECT_FALSE(DatabaseExists("restored_b")) << output;
    EXPECT_FALSE(FileExists(d + "out.sql"));
  }
  // check says the same of each, and --out leaves no dump of a damaged copy.
  std::string output;
  EXPECT_EQ(Tool("check '" + d + "flipped.zip' --out '" + d + "out.sql'", output), 1) << output;
  EXPECT_FALSE(FileExists(d + "out.sql"));
  // Neither the dump nor the .part file it is written through may remain after a refused check.
  EXPECT_FALSE(FileExists(d + "out.sql.part"));
}

}  // namespace
}  // namespace mirevo
