/*
 * Tests the backup history layer against a live database server. It covers connecting from the
 * settings file, loading the history into the window, date parsing, bound queries, the
 * alert-column check, company values and the retention query. Each DbFixture makes a temporary
 * program folder and a business database named after the test, so no test sees another's rows.
 * Functions under test take the AppContext; results are read from the recording window or through
 * a separate SqlSession.
 */
#include <gtest/gtest.h>

#include "core/Error.h"
#include "db/Database.h"
#include "db/History.h"
#include "state/AppContext.h"
#include "support/LoopbackPorts.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::CreateBusinessDatabase;
using test::FakeClock;
using test::RecordingWindow;
using test::SqlSession;
using test::TempDir;
using test::WriteDravoIni;
using test::WriteFile;

// ctx binds window, clock and db by reference, so it must be declared after them; members are
// built in declaration order.
struct DbFixture : ::testing::Test {
  TempDir dir;
  RecordingWindow window;
  FakeClock clock;
  Database db;
  AppContext ctx{window, clock, db, dir.path()};
  std::string dbName;

  DbFixture() {
    WriteFile(dir.file("deploy.ini"), test::TestDeployIni());
    db.useBuiltInParameters(test::kTestPasswordPrefix);
    dbName = CreateBusinessDatabase(
        std::string("hist_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    WriteDravoIni(dir.path(), dbName);
  }
  // A separate session on the test's database, used to seed rows and read results apart from db.
  SqlSession sql() { return SqlSession(dbName); }
};

// ConectarBD stores the settings folder in ctx.vdir and opens db with one name=value parameter per
// line, in the order listed below.
TEST_F(DbFixture, ConectarBDBuildsTheParameterListFromTheSettingsFile) {
  ConectarBD(ctx);
  EXPECT_EQ(ctx.vdir, dir.path());
  EXPECT_TRUE(db.isOpen());
  const std::vector<std::string> expected = {"User_Name=root",
                                             "Password=Qz4#Lmdravo73",
                                             "Database=" + dbName,
                                             "Server=127.0.0.1",
                                             "Port=" + std::to_string(test::TestServer::Port()),
                                             "DriverID=MySQL"};
  EXPECT_EQ(db.params(), expected);

  // Empty keys take the defaults; blanks inside quotes give empty lines instead.
  WriteFile(dir.file("dravo.ini"), "[SERVIDOR]\r\nusuario=\r\ndatabase=\" \"\r\nporta=\r\n");
  // The local port 3306 refuses, or a server there refuses the built-in password.
  EXPECT_THROW(ConectarBD(ctx), Error);
  // The parameters survive the failed open, so they can be checked. With no server key in the
  // file, no Server line is produced at all.
  const std::vector<std::string> defaults = {"User_Name=root", "Password=Qz4#Lm",
                                             "Database=", "Port=3306", "DriverID=MySQL"};
  EXPECT_EQ(db.params(), defaults);
}

// Without dravo.ini, db is not opened at once: the built-in parameters are stored and only the
// first statement tries to connect.
TEST_F(DbFixture, WithoutSettingsFileTheBuiltInParametersReachPort3307) {
  test::RemoveFileOrIgnore(dir.file("dravo.ini"));
  ConectarBD(ctx);
  EXPECT_FALSE(db.isOpen());
  EXPECT_EQ(db.params()[0], "Port=3307");

  // The first statement connects with the built-in parameters and fails, whatever answers
  // on the local port 3307: nothing (refused), a developer's own server (access denied for
  // the built-in password) or our watch (closed at once). When the port is free, the
  // watch also sees that the attempt went there.
  test::PortWatch watch(3307);
  EXPECT_THROW(VerificarColunaAlerta(ctx), Error);
  // available() is false when something else already holds the port, and then no count of
  // connections can be taken.
  if (watch.available()) {
    EXPECT_GE(watch.connections(), 1);
  }
}

// The conversion of pwd fails and stops the parameter list after its first entry. A later
// statement such as CarregaLog then throws rather than connecting with that partial list.
TEST_F(DbFixture, APwdWithALetterLeavesAConnectionThatCannotOpen) {
  WriteFile(dir.file("dravo.ini"), "[SERVIDOR]\r\npwd=1x\r\ndatabase=" + dbName + "\r\n");
  try {
    ConectarBD(ctx);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "'x' is not a valid integer value");
  }
  EXPECT_EQ(db.params(), std::vector<std::string>{"User_Name=root"});
  EXPECT_THROW(CarregaLog(ctx), Error);
}

// All 150 rows share one date and time, then row 150 is moved a day later. The list keeps the 100
// highest, newest first: BD_150 down to BD_51 (150 − 100 + 1). The labels show the newest row's
// date as dd/mm/yyyy and its time.
TEST_F(DbFixture, CarregaLogShowsTheHundredNewestRowsAndTheNewestDate) {
  auto s = sql();
  for (int i = 1; i <= 150; ++i)
    s.exec(
        "INSERT INTO backup (bac_data, bac_hora, bac_computador, bac_arquivo, bac_status, "
        "bac_mensagem) VALUES ('2024-03-05', '02:15:00', 'CAIXA1', 'BD_" +
        std::to_string(i) + ".zip', 'S', 'Enviado com sucesso')");
  s.exec("UPDATE backup SET bac_data = '2024-03-06', bac_hora = '21:07:09' WHERE bac_codigo = 150");
  CarregaLog(ctx);
  ASSERT_EQ(window.history.size(), 100u);
  EXPECT_EQ(window.history.front().arquivo, "BD_150.zip");
  EXPECT_EQ(window.history.front().dataHora, "2024-03-06 21:07:09");
  EXPECT_EQ(window.history.back().arquivo, "BD_51.zip");
  EXPECT_EQ(window.date, "06/03/2024");
  EXPECT_EQ(window.time, "21:07:09");

  // A newest row without a date keeps the labels and shows an empty first column.
  s.exec(
      "INSERT INTO backup (bac_data, bac_hora, bac_arquivo, bac_status) VALUES "
      "(NULL, '10:00:00', 'BD_.zip', 'E')");
  CarregaLog(ctx);
  EXPECT_EQ(window.history.front().dataHora, "");
  EXPECT_EQ(window.date, "06/03/2024");
}

// A query with bound values reads every column as the same text as a plain one: dates,
// times, NULLs, accents and a text longer than any first guess of its size.
TEST_F(DbFixture, AQueryWithValuesReadsTheSameTextsAsAPlainOne) {
  sql().exec(
      "INSERT INTO backup (bac_data, bac_hora, bac_computador, bac_arquivo, bac_status, "
      "bac_mensagem) VALUES ('2026-12-10', '22:00:05', 'CAIXA1', 'BD_1.zip', 'S', "
      "REPEAT('ção', 3000)), (NULL, NULL, NULL, 'BD_2.zip', 'E', 'Motivo: não'), "
      "('2026-12-11', '08:00:00', 'CAIXA2', 'BD_3.zip', 'N', '')");
  ConectarBD(ctx);
  Query& q = db.Query1;
  // Opens the query with the given values and collects the seven columns of every row as optional
  // text, NULL as nullopt, so the plain and bound results compare whole.
  auto read = [&](const std::vector<SqlParam>& params) {
    q.open(params);
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (; !q.eof(); q.next()) {
      rows.emplace_back();
      for (const char* column : {"bac_codigo", "bac_data", "bac_hora", "bac_computador",
                                 "bac_arquivo", "bac_status", "bac_mensagem"})
        rows.back().push_back(q.field(column));
    }
    return rows;
  };
  q.setText("SELECT * FROM backup WHERE bac_status <> 'N' ORDER BY bac_codigo");
  const auto plain = read({});
  // Same filter as the plain text, with "N" bound to the placeholder: both must yield rows 1 and 2
  // identically.
  q.setText("SELECT * FROM backup WHERE bac_status <> ? ORDER BY bac_codigo");
  const auto bound = read({std::string("N")});
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(bound, plain);
  EXPECT_EQ(bound[0][1], "2026-12-10");
  EXPECT_EQ(bound[0][2], "22:00:05");
  // The long text is compared in bytes against the literal's own size, so it must be read whole.
  EXPECT_EQ(bound[0][6]->size(), 3000u * std::string("ção").size());
  EXPECT_EQ(bound[1][1], std::nullopt);
  EXPECT_EQ(bound[1][6], "Motivo: não");

  // A bound query with no matching row is at eof at once and counts zero records.
  q.setText("SELECT bac_codigo FROM backup WHERE bac_status = ?");
  EXPECT_TRUE(read({std::string("X")}).empty());
  EXPECT_EQ(q.recordCount(), 0);
  q.setText("SELECT bac_nada FROM backup WHERE bac_status = ?");
  // The server's own text (its last words differ between server versions).
  const std::string error = test::ErrorOf([&] { q.open({std::string("S")}); });
  // rfind at 0 checks only the start of the server's message.
  EXPECT_EQ(error.rfind("Unknown column 'bac_nada' in ", 0), 0u) << error;
}

TEST_F(DbFixture, CarregaLogOnAnEmptyHistoryKeepsTheLabels) {
  CarregaLog(ctx);
  EXPECT_TRUE(window.history.empty());
  EXPECT_EQ(window.date, "Data");
  EXPECT_EQ(window.time, "Hora");
}

// Empty text and a text with a leading blank give no value. Dates from 01/01/1900 to 01/01/2100
// inclusive pass unchanged. A valid date outside that range becomes 01/01/1900 and opens one
// information box.
TEST_F(DbFixture, DataParaSQLConvertsAndCorrectsDates) {
  struct Case {
    std::string text;
    std::optional<std::string> value;  // yyyy/mm/dd
    bool box;
  } cases[] = {
      {"", std::nullopt, false},           {" 5/03/2024", std::nullopt, false},
      {"05/03/2024", "2024/03/05", false}, {"31/12/1899", "1900/01/01", true},
      {"01/01/1900", "1900/01/01", false}, {"01/01/2100", "2100/01/01", false},
      {"02/01/2100", "1900/01/01", true},
  };
  for (const Case& c : cases) {
    window.infoBoxes.clear();
    const auto d = DataParaSQL(ctx, c.text);
    std::optional<std::string> text;
    if (d) {
      char buf[16];
      // Prints the result as yyyy/mm/dd so it compares with the expected text.
      std::snprintf(buf, sizeof buf, "%04d/%02d/%02d", d->year, d->month, d->day);
      text = buf;
    }
    EXPECT_EQ(text, c.value) << c.text;
    EXPECT_EQ(window.infoBoxes.size(), c.box ? 1u : 0u) << c.text;
  }
  DataParaSQL(ctx, "31/12/1899");
  // The box joins its lines with bare CR and names both the given and the corrected date.
  EXPECT_EQ(window.infoBoxes.back(),
            "ATENÇÃO!\rData informada fora do padrão.\rData informada: 31/12/1899\r"
            "Data de correção do sistema: 01/01/1900");
  // An impossible day or month throws instead of being corrected. The inner catch checks the
  // message and rethrows so EXPECT_THROW still sees the Error.
  EXPECT_THROW(
      {
        try {
          DataParaSQL(ctx, "32/13/2024");
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "'32/13/2024' is not a valid date");
          throw;
        }
      },
      Error);
}

// The clock fixes the stored date and time at 2024-03-05 02:15:00. The hostile message holds
// quotes, a semicolon, an SQL comment and a line break. It must come back unchanged, and an empty
// computer name is stored as empty text, not NULL.
TEST_F(DbFixture, TheInsertsBindEveryValue) {
  clock.set(FakeClock::At(2024, 3, 5, 2, 15, 0));
  ConectarBD(ctx);
  const std::string hostile = "Erro \"grave\"; DROP TABLE backup; -- 'x'\r\nlinha 2";
  InserirRegistroBackup(ctx, "", "BD_.zip", "E", hostile);
  InserirRegistroBackup(ctx, "CAIXA1", "BD_2024_03_05_021500.zip", "S", "Enviado com sucesso");
  const auto rows = sql().query(
      "SELECT bac_data, bac_hora, bac_computador, bac_arquivo, bac_status, bac_mensagem FROM "
      "backup ORDER BY bac_codigo");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "2024-03-05");
  EXPECT_EQ(rows[0][1], "02:15:00");
  EXPECT_EQ(rows[0][2], "");
  EXPECT_EQ(rows[0][5], hostile);
  EXPECT_EQ(rows[1][3], "BD_2024_03_05_021500.zip");
  EXPECT_EQ(rows[1][4], "S");
}

TEST_F(DbFixture, TheAlertColumnIsAddedOnceAndNamesAreQuoted) {
  EXPECT_EQ(AlertColumnCheckSql("dravo"),
            "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE table_name = "
            "'mestre00'AND table_schema = 'dravo'AND column_name = 'Mes_avisa_backup'");
  // A quote in the schema name is doubled inside the literal.
  EXPECT_EQ(AlertColumnCheckSql("o'brien"),
            "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE table_name = "
            "'mestre00'AND table_schema = 'o''brien'AND column_name = 'Mes_avisa_backup'");

  // Names longer than 50 characters, with a quote, with and without the column.
  std::string longName = "empresa_com_nome_de_banco_muito_comprido_o'k_";
  // resize pads the name with 'z' up to 64 characters.
  longName.resize(64, 'z');
  ASSERT_EQ(longName.size(), 64u);
  // Each pass builds the database without, then with, the column. Two calls must leave exactly one
  // column, so the second call must see it and add nothing.
  for (bool withColumn : {false, true}) {
    CreateBusinessDatabase(longName, "Loja", withColumn);
    WriteDravoIni(dir.path(), longName);
    ConectarBD(ctx);
    VerificarColunaAlerta(ctx);
    VerificarColunaAlerta(ctx);
    EXPECT_EQ(SqlSession(longName).scalar(
                  "SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE table_name='mestre00' "
                  "AND column_name='Mes_avisa_backup' AND table_schema=DATABASE()"),
              "1");
  }
  // The name holds a quote, so it is wrapped in backquotes to be dropped.
  SqlSession().exec("DROP DATABASE `" + longName + "`");
}

TEST_F(DbFixture, CompanyValuesAndFolderName) {
  ConectarBD(ctx);
  CompanyRecord c = ConsultarEmpresa(ctx, kAvisaBackup | kNomeFantasia);
  EXPECT_EQ(CompanyText(c.nomeFantasia), "Padaria São João");
  EXPECT_EQ(c.avisaBackup, std::nullopt);
  sql().exec("UPDATE mestre00 SET mes_nome_fantasia = NULL");
  c = ConsultarEmpresa(ctx, kAvisaBackup | kNomeFantasia);
  // CompanyText throws on a NULL trade name, and also below when the company row is gone.
  EXPECT_THROW(
      {
        try {
          CompanyText(c.nomeFantasia);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(),
                       "Could not convert variant of type (Null) into type (UnicodeString)");
          throw;
        }
      },
      Error);
  sql().exec("DELETE FROM mestre00");
  EXPECT_THROW(CompanyText(ConsultarEmpresa(ctx, kAvisaBackup | kNomeFantasia).nomeFantasia),
               Error);

  struct Case {
    const char* trade;
    const char* folder;
  } cases[] = {{"Padaria São João", "Padaria_São_João"},
               {"A/B:C*D?E\"F<G>H|I\\J", "A_B_C_D_E_F_G_H_I_J"},
               {"..", "__"},
               {"Loja 1.0", "Loja_1.0"},
               {"Tab\tX", "Tab_X"}};
  for (const Case& k : cases) EXPECT_EQ(CompanyFolderName(k.trade), k.folder);
}

// The retention query gives the "S" rows, newest first; retiring one while the query stands
// open makes that row "N" and touches no other, nor the rows the query holds.
TEST_F(DbFixture, RetentionQueryAndRetiringARow) {
  ConectarBD(ctx);
  sql().exec(
      "INSERT INTO backup (bac_codigo, bac_arquivo, bac_status) VALUES (1, 'a', 'S'), "
      "(2, 'b', 'E'), (3, 'c', 'S'), (4, 'd', 'N'), (5, 'e', 'S'), (6, 'f', NULL)");
  // Leaves db.Query1 open on the 'S' rows, highest code first; the loop walks that open query.
  AbrirConsultaRetencao(ctx);
  std::vector<std::string> listed;
  for (Query& rows = db.Query1; !rows.eof(); rows.next()) {
    const std::string codigo = rows.field("bac_codigo").value_or("");
    listed.push_back(codigo + " " + rows.field("bac_arquivo").value_or(""));
    // Retiring row 3 mid-walk must not disturb the open query: "3 c" is already listed and the
    // walk still reaches "1 a".
    if (codigo == "3") AposentarBackup(ctx, 3);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"5 e", "3 c", "1 a"}));
  AposentarBackup(ctx, 42);  // no such row: nothing changes
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  // Only row 3 goes from S to N. The E row, the existing N row and the NULL status stay as they
  // were.
  EXPECT_EQ(
      sql().query("SELECT bac_codigo, bac_status FROM backup ORDER BY bac_codigo"),
      (Rows{{"1", "S"}, {"2", "E"}, {"3", "N"}, {"4", "N"}, {"5", "S"}, {"6", std::nullopt}}));
}

}  // namespace
}  // namespace mirevo
