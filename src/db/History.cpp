/*
 * Builds the connection parameters from dravo.ini and runs the window's statements against the
 * business database: the backup history, the company alert column and the retirement of old
 * successful rows. Most routines share Query1, and each setText discards its previous result set.
 * A caller that walks the retention rows on Query1 therefore updates through Query2, as
 * AposentarBackup does. Dates go out as SqlDate parameters built by DataParaSQL and come back as
 * server text read by ParseServerDate.
 */
#include "db/History.h"

#include <cstdio>

#include "core/Error.h"
#include "core/Text.h"
#include "platform/Files.h"
#include "settings/Deploy.h"
#include "settings/IniFile.h"

namespace mirevo {

namespace {

// Doubles each single quote so the value stays one SQL string literal: O'Neil becomes 'O''Neil'.
std::string SqlQuoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "''";
    else
      out += c;
  }
  return out + "'";
}

// "yyyy-mm-dd" (the server's text of a DATE) to its parts.
bool ParseServerDate(const std::string& s, int& y, int& m, int& d) {
  // Text after the day is ignored, so a value with a time after the date still parses.
  return std::sscanf(s.c_str(), "%4d-%2d-%2d", &y, &m, &d) == 3;
}

}  // namespace

void ConectarBD(AppContext& ctx) {
  ctx.vdir = ctx.folder;
  const std::string ini = ctx.vdir + "dravo.ini";
  // ctx.vdir is set even when the file is missing; the parameters then stay as they were and
  // nothing is opened here.
  if (!FileExists(ini)) return;

  Database& db = ctx.database;
  // Clearing also closes the connection, so the new list is used by the next open.
  db.clearParams();
  // Trimmed before the empty test, so a value of blanks alone becomes root.
  std::string user = Trim(LerIni(ini, "SERVIDOR", "usuario"));
  db.addParam("User_Name=" + (user.empty() ? std::string("root") : user));
  db.addParam("Password=" + AssemblePassword(ini, DeploySettings::Load(ctx.vdir)));
  // database and porta take their defaults only when the value as read is empty.
  const std::string database = LerIni(ini, "SERVIDOR", "database");
  // A value of blanks alone is not empty, so it trims to "Database=" with no name rather than
  // dravo.
  db.addParam("Database=" + (database.empty() ? std::string("dravo") : Trim(database)));
  const std::string nome = LerIni(ini, "SERVIDOR", "nome");
  // Without nome no Server line is written; the lines before it keep Database as the third line,
  // where VerificarColunaAlerta looks for it.
  if (!nome.empty()) db.addParam("Server=" + nome);
  const std::string porta = LerIni(ini, "SERVIDOR", "porta");
  db.addParam("Port=" + (porta.empty() ? std::string("3306") : Trim(porta)));
  db.addParam("DriverID=MySQL");
  db.open();
}

void DesconectarBD(AppContext& ctx) { ctx.database.close(); }

void CarregaLog(AppContext& ctx) {
  // Reconnecting on each reload picks up any change to dravo.ini.
  ConectarBD(ctx);
  Query& q = ctx.database.Query1;
  q.setText("SELECT bac_data, bac_hora FROM backup order by bac_codigo DESC LIMIT 1");
  q.open();
  if (q.recordCount() > 0) {
    const auto data = q.field("bac_data");
    const auto hora = q.field("bac_hora");
    int y, m, d;
    // The labels change only when both values are non-NULL and the date parses; otherwise they
    // keep their text.
    if (data && hora && ParseServerDate(*data, y, m, d)) {
      LocalDateTime t{y, m, d, 0, 0, 0, 0};
      // The first eight characters keep hh:mm:ss and drop any fraction.
      ctx.window.setLastBackup(FormatShortDate(t), hora->substr(0, 8));
    }
  }
  q.setText(
      "SELECT bac_codigo, CONCAT(bac_data, \" \", bac_hora) as data_hora, bac_arquivo, "
      "bac_computador, bac_mensagem, bac_status FROM backup order by bac_codigo DESC LIMIT 100");
  q.open();
  std::vector<HistoryRow> rows;
  for (; !q.eof(); q.next()) {
    // NULL columns show as empty cells.
    rows.push_back(
        HistoryRow{q.field("data_hora").value_or(""), q.field("bac_computador").value_or(""),
                   q.field("bac_arquivo").value_or(""), q.field("bac_mensagem").value_or(""),
                   q.field("bac_status").value_or("")});
  }
  // The grid keeps these rows until the next reload, whatever Query1 runs meanwhile.
  ctx.window.setHistory(rows);
}

std::optional<LocalDateTime> NewestSuccessfulBackup(AppContext& ctx) {
  Query& q = ctx.database.Query1;
  // By date and time, not by code: a row's code says in which order rows were written,
  // its date and time when the backup was made.
  q.setText(
      "SELECT bac_data, bac_hora FROM backup WHERE bac_status = ? AND bac_data IS NOT NULL "
      "ORDER BY bac_data DESC, bac_hora DESC LIMIT 1");
  q.open({std::string("S")});
  // No row at all: no successful backup has a date.
  if (q.eof()) return std::nullopt;
  LocalDateTime t;
  if (!ParseServerDate(q.field("bac_data").value_or(""), t.year, t.month, t.day) ||
      !IsValidDate(t.year, t.month, t.day))
    return std::nullopt;
  // A TIME may carry a fraction of a second; whole seconds are enough here. A TIME that is
  // no time of day (the column allows -838:59:59 to 838:59:59) counts as the day's start.
  if (const auto hora = q.field("bac_hora")) {
    int h = 0, m = 0, sec = 0;
    char colon1 = 0, colon2 = 0;
    // "13:05:09.500" reads 13, ':', 5, ':', 9 and stops at the dot; "-01:00:00" gives h = -1 and
    // fails the range test.
    if (std::sscanf(hora->c_str(), "%d%c%d%c%d", &h, &colon1, &m, &colon2, &sec) == 5 &&
        colon1 == ':' && colon2 == ':' && h >= 0 && h < 24 && m >= 0 && m < 60 && sec >= 0 &&
        sec < 60) {
      t.hour = h;
      t.minute = m;
      t.second = sec;
    }
  }
  return t;
}

std::optional<SqlDate> DataParaSQL(AppContext& ctx, const std::string& text) {
  // Any leading character up to the space, control characters included, makes the value NULL.
  if (text.empty() || static_cast<unsigned char>(text[0]) <= ' ') return std::nullopt;
  int d = 0, m = 0, y = 0;
  char tail = 0;
  // The trailing %c makes any extra character, a space included, a fourth item: "01/02/2003x"
  // raises.
  if (std::sscanf(text.c_str(), "%2d/%2d/%4d%c", &d, &m, &y, &tail) != 3 || !IsValidDate(y, m, d))
    throw Error("'" + text + "' is not a valid date");
  // The date as one number yyyymmdd: 02/01/2100 gives 21000102, above 21000101, and is replaced.
  const long long key = y * 10000LL + m * 100 + d;
  if (key < 19000101 || key > 21000101) {
    ctx.window.showInfo("ATENÇÃO!\rData informada fora do padrão.\rData informada: " + text +
                        "\rData de correção do sistema: 01/01/1900");
    y = 1900;
    m = 1;
    d = 1;
  }
  // Rewritten in the short form, then taken apart by position: yyyy/mm/dd.
  const std::string shortForm = FormatShortDate(LocalDateTime{y, m, d, 0, 0, 0, 0});
  // Positions 0, 3 and 6 read day, month and year, which relies on FormatShortDate writing
  // dd/mm/yyyy.
  return SqlDate{std::stoi(shortForm.substr(6, 4)), std::stoi(shortForm.substr(3, 2)),
                 std::stoi(shortForm.substr(0, 2))};
}

std::string AlertColumnCheckSql(const std::string& databaseName) {
  return "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE table_name = " +
         SqlQuoted("mestre00") + "AND table_schema = " + SqlQuoted(databaseName) +
         "AND column_name = " + SqlQuoted("Mes_avisa_backup");
}

void VerificarColunaAlerta(AppContext& ctx) {
  // The database name is the third parameter line, the text after "Database=", whole:
  // MySQL allows names of up to 64 characters.
  const auto& params = ctx.database.params();
  std::string name;
  // rfind at position 0 tests the prefix; without a matching third line the name stays empty.
  if (params.size() >= 3 && params[2].rfind("Database=", 0) == 0) name = Trim(params[2].substr(9));
  Query& q = ctx.database.Query1;
  q.setText(AlertColumnCheckSql(name));
  q.open();
  // No row means the column is missing.
  if (q.recordCount() == 0) {
    q.setText("ALTER TABLE mestre00 ADD COLUMN Mes_avisa_backup VARCHAR(1) NULL");
    q.execute();
  }
}

CompanyRecord ConsultarEmpresa(AppContext& ctx, unsigned columns) {
  Query& q = ctx.database.Query1;
  // Only the first row is read; an empty table leaves every requested value nullopt.
  q.setText("SELECT * FROM mestre00");
  q.open();
  CompanyRecord r;
  // Only the requested columns are read, because field raises for a name the table lacks.
  if (columns & kAvisaBackup) r.avisaBackup = q.field("Mes_avisa_backup");
  if (columns & kNomeFantasia) r.nomeFantasia = q.field("mes_nome_fantasia");
  if (columns & kId) r.id = q.field("mes_id");
  return r;
}

std::string CompanyText(const std::optional<std::string>& value) {
  if (!value) throw Error("Could not convert variant of type (Null) into type (UnicodeString)");
  return *value;
}

std::string CompanyFolderName(const std::string& tradeName) {
  std::u32string cps = DecodeUtf8(tradeName);
  // An empty name is not counted as only dots and comes back empty.
  bool onlyDots = !cps.empty();
  for (char32_t& c : cps) {
    if (c != U'.') onlyDots = false;
    // Replacement is per code point, so a multibyte character stays whole: "A/B C" becomes
    // "A_B_C".
    if (c < 32 || c == 127 || c == U' ' || c == U'\\' || c == U'/' || c == U':' || c == U'*' ||
        c == U'?' || c == U'"' || c == U'<' || c == U'>' || c == U'|')
      c = U'_';
  }
  if (onlyDots)
    for (char32_t& c : cps) c = U'_';
  return EncodeUtf8(cps);
}

void InserirRegistroBackup(AppContext& ctx, const std::string& computador,
                           const std::string& arquivo, const std::string& status,
                           const std::string& mensagem) {
  Query& q = ctx.database.Query1;
  q.setText(
      "insert into backup (bac_data, bac_hora, bac_computador, bac_arquivo, bac_status, "
      "bac_mensagem) values (?, ?, ?, ?, ?, ?)");
  // Date and time are read from the clock as the statement is prepared.
  const auto date = DataParaSQL(ctx, FormatShortDate(ctx.clock.now()));
  const std::string time = FormatLongTime(ctx.clock.now());
  SqlParam dateParam = nullptr;
  // Without a date the first parameter stays null and binds as NULL.
  if (date) dateParam = *date;
  // Values go in the order of the column list above.
  q.execute({dateParam, time, computador, arquivo, status, mensagem});
}

void GravarFlagAlerta(AppContext& ctx, bool alerta) {
  Query& q = ctx.database.Query1;
  // No WHERE clause: every row of mestre00 gets the flag.
  q.setText(alerta ? "update mestre00 set mes_avisa_backup = \"S\""
                   : "update mestre00 set mes_avisa_backup = \"N\"");
  q.execute();
}

void AbrirConsultaRetencao(AppContext& ctx) {
  Query& q = ctx.database.Query1;
  q.setText("SELECT * FROM backup WHERE bac_status = \"S\" order by bac_codigo DESC");
  // The result set stays open on Query1 for the caller to walk.
  q.open();
}

void AposentarBackup(AppContext& ctx, std::int64_t codigo) {
  Query& q = ctx.database.Query2;
  // codigo is an integer, so the text needs no quoting.
  q.setText("UPDATE backup set bac_status = \"N\" WHERE bac_codigo = " + std::to_string(codigo));
  q.execute();
}

}  // namespace mirevo
