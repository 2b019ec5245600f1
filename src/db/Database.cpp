#include "db/Database.h"

#include <mysql.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/Error.h"
#include "core/Text.h"

namespace mirevo {
namespace {

MYSQL* AsMysql(void* h) { return static_cast<MYSQL*>(h); }

std::optional<std::string> ParamValue(const std::vector<std::string>& params,
                                      const std::string& name) {
  for (const std::string& line : params) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos && EqualsIgnoreCaseAscii(line.substr(0, eq), name))
      return line.substr(eq + 1);
  }
  return std::nullopt;
}

// Whether an error means that the connection itself has failed: the client library's own
// errors (lost, gone, out of sync: 2000 to 2999) and the server's word that it is shutting
// down (1053) or has ended the connection (1927). Such a connection is never used again.
bool ConnectionFailed(unsigned int code) {
  return (code >= 2000 && code < 3000) || code == 1053 || code == 1927;
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

}  // namespace

// A prepared statement over the connection, closed when it goes; its failures are the
// connection's (Database::fail), the statement closed first.
class PreparedStatement {
 public:
  PreparedStatement(Database& db, MYSQL* m, const std::string& sql)
      : db_(db), stmt_(mysql_stmt_init(m)) {
    if (!stmt_) db_.fail(mysql_errno(m), mysql_error(m));
    if (mysql_stmt_prepare(stmt_.get(), sql.data(), sql.size()) != 0) fail();
  }
  MYSQL_STMT* get() const { return stmt_.get(); }

  // Binds the values as the statement's parameters and runs it.
  void execute(const std::vector<SqlParam>& params) {
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<MYSQL_TIME> times(params.size());
    std::vector<unsigned long> lengths(params.size());
    std::vector<my_bool> nulls(params.size(), 0);
    std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * binds.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      if (std::holds_alternative<std::nullptr_t>(params[i])) {
        nulls[i] = 1;
        b.buffer_type = MYSQL_TYPE_NULL;
        b.is_null = &nulls[i];
      } else if (const auto* s = std::get_if<std::string>(&params[i])) {
        lengths[i] = s->size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s->data());
        b.buffer_length = s->size();
        b.length = &lengths[i];
      } else {
        const SqlDate& d = std::get<SqlDate>(params[i]);
        std::memset(&times[i], 0, sizeof(MYSQL_TIME));
        times[i].year = static_cast<unsigned>(d.year);
        times[i].month = static_cast<unsigned>(d.month);
        times[i].day = static_cast<unsigned>(d.day);
        times[i].time_type = MYSQL_TIMESTAMP_DATE;
        b.buffer_type = MYSQL_TYPE_DATE;
        b.buffer = &times[i];
      }
    }
    if (mysql_stmt_bind_param(stmt_.get(), binds.data()) != 0 ||
        mysql_stmt_execute(stmt_.get()) != 0)
      fail();
  }

  // The statement goes before the connection may be dropped with it.
  [[noreturn]] void fail() {
    const unsigned int code = mysql_stmt_errno(stmt_.get());
    const std::string message = mysql_stmt_error(stmt_.get());
    stmt_.reset();
    db_.fail(code, message);
  }

 private:
  Database& db_;
  std::unique_ptr<MYSQL_STMT, StmtCloser> stmt_;
};

Database::Database() { useBuiltInParameters(""); }

Database::~Database() { close(); }

void Database::useBuiltInParameters(const std::string& passwordPrefix) {
  close();
  params_ = {"Port=3307", "Password=" + passwordPrefix, "Database=dravo", "User_Name=root",
             "DriverID=MySQL"};
}

void Database::clearParams() {
  close();
  params_.clear();
}

void Database::open() {
  if (handle_) return;
  const auto driver = ParamValue(params_, "DriverID");
  if (!driver || !EqualsIgnoreCaseAscii(*driver, "MySQL"))
    throw Error("Driver ID not defined. Connection parameters are incomplete.");

  MYSQL* m = mysql_init(nullptr);
  if (!m) throw Error("Out of memory while connecting to the database");
  std::unique_ptr<MYSQL, void (*)(MYSQL*)> guard(m, mysql_close);

  const std::string user = ParamValue(params_, "User_Name").value_or("");
  const std::string password = ParamValue(params_, "Password").value_or("");
  const std::string database = ParamValue(params_, "Database").value_or("");
  const auto server = ParamValue(params_, "Server");
  // A blank port means 3306; a value that is not a whole number counts as 0, the client
  // library's default port.
  unsigned int port = 3306;
  if (const auto p = ParamValue(params_, "Port"); p && !Trim(*p).empty()) {
    char* end = nullptr;
    const std::string t = Trim(*p);
    const long v = std::strtol(t.c_str(), &end, 10);
    port = (end && *end == '\0' && v > 0 && v <= 65535) ? static_cast<unsigned>(v) : 0;
  }
  // Without a server the client connects to the local machine, over TCP as on every
  // platform, so that the port applies.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const std::string host = server ? *server : std::string("localhost");
  if (!mysql_real_connect(m, host.c_str(), user.c_str(), password.c_str(),
                          database.empty() ? nullptr : database.c_str(), port, nullptr, 0)) {
    throw Error(mysql_error(m));
  }
  handle_ = guard.release();
}

void Database::close() noexcept {
  if (handle_) mysql_close(AsMysql(handle_));
  handle_ = nullptr;
  Query1.close();
  Query2.close();
}

void* Database::connection() {
  open();
  return handle_;
}

void Database::fail(unsigned int code, const std::string& message) {
  // Dropped, so that the next statement opens a new connection instead of meeting the
  // dead one again.
  if (ConnectionFailed(code)) close();
  throw Error(message);
}

void Query::setText(std::string sql) {
  close();
  sql_ = std::move(sql);
}

void Query::close() {
  columns_.clear();
  rows_.clear();
  current_ = 0;
}

void Query::open(const std::vector<SqlParam>& params) {
  if (!params.empty()) {
    openPrepared(params);
    return;
  }
  close();
  MYSQL* m = AsMysql(db_.connection());
  if (mysql_real_query(m, sql_.data(), sql_.size()) != 0) db_.fail(mysql_errno(m), mysql_error(m));
  std::unique_ptr<MYSQL_RES, ResultFreer> result(mysql_store_result(m));
  if (!result) {
    if (mysql_field_count(m) != 0) db_.fail(mysql_errno(m), mysql_error(m));
    return;
  }
  const unsigned n = mysql_num_fields(result.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
  for (unsigned i = 0; i < n; ++i) columns_.emplace_back(fields[i].name);
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    unsigned long* lengths = mysql_fetch_lengths(result.get());
    std::vector<std::optional<std::string>> values;
    values.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      if (row[i])
        values.emplace_back(std::string(row[i], lengths[i]));
      else
        values.emplace_back(std::nullopt);
    }
    rows_.push_back(std::move(values));
  }
}

void Query::execute(const std::vector<SqlParam>& params) {
  close();
  MYSQL* m = AsMysql(db_.connection());
  if (params.empty()) {
    if (mysql_real_query(m, sql_.data(), sql_.size()) != 0)
      db_.fail(mysql_errno(m), mysql_error(m));
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    return;
  }
  PreparedStatement stmt(db_, m, sql_);
  stmt.execute(params);
}

void Query::openPrepared(const std::vector<SqlParam>& params) {
  close();
  MYSQL* m = AsMysql(db_.connection());
  PreparedStatement stmt(db_, m, sql_);
  MYSQL_STMT* s = stmt.get();
  // The longest value of each column is known before the rows are fetched.
  my_bool updateMaxLength = 1;
  mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
  stmt.execute(params);
  std::unique_ptr<MYSQL_RES, ResultFreer> meta(mysql_stmt_result_metadata(s));
  if (!meta) return;
  if (mysql_stmt_store_result(s) != 0) stmt.fail();
  const unsigned n = mysql_num_fields(meta.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  // Every column is fetched as text, as the client library writes it (a DATE as
  // yyyy-mm-dd, a TIME as hh:mm:ss), the same texts as open() without values reads.
  std::vector<MYSQL_BIND> binds(n);
  std::vector<std::string> buffers(n);
  std::vector<unsigned long> lengths(n);
  std::vector<my_bool> nulls(n, 0);
  std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * binds.size());
  for (unsigned i = 0; i < n; ++i) {
    columns_.emplace_back(fields[i].name);
    // A date or time converted to text may be longer than its stored form.
    buffers[i].resize(std::max<unsigned long>(fields[i].max_length, 64) + 1);
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = buffers[i].data();
    binds[i].buffer_length = buffers[i].size();
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
  }
  if (mysql_stmt_bind_result(s, binds.data()) != 0) stmt.fail();
  for (;;) {
    const int status = mysql_stmt_fetch(s);
    if (status == MYSQL_NO_DATA) break;
    if (status == 1) stmt.fail();
    std::vector<std::optional<std::string>> values;
    values.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      if (nulls[i]) {
        values.emplace_back(std::nullopt);
      } else if (lengths[i] >= buffers[i].size()) {
        // Longer than its buffer: fetched again whole.
        std::string whole(lengths[i], '\0');
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = whole.data();
        b.buffer_length = whole.size();
        if (mysql_stmt_fetch_column(s, &b, i, 0) != 0) stmt.fail();
        values.emplace_back(std::move(whole));
      } else {
        values.emplace_back(std::string(buffers[i].data(), lengths[i]));
      }
    }
    rows_.push_back(std::move(values));
  }
}

std::optional<std::string> Query::field(const std::string& name) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (EqualsIgnoreCaseAscii(columns_[i], name)) {
      if (eof()) return std::nullopt;
      return rows_[current_][i];
    }
  }
  throw Error(name + ": Field not found");
}

}  // namespace mirevo
