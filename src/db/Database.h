#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mirevo {

class Database;
class PreparedStatement;

// A value bound to a prepared statement.
struct SqlDate {
  int year, month, day;
};
using SqlParam = std::variant<std::nullptr_t, std::string, SqlDate>;

// A statement object over the connection (the window's Query1 and Query2). It holds
// one result set at a time, fetched whole; setting a new text discards it.
class Query {
 public:
  explicit Query(Database& db) : db_(db) {}

  void setText(std::string sql);
  const std::string& text() const { return sql_; }
  // Runs a statement that returns rows; afterwards the query stands on the first row. With
  // values, the statement is prepared and they are bound as its parameters; the columns
  // read as the same texts either way.
  void open(const std::vector<SqlParam>& params = {});
  // Runs a statement that returns no rows; the values are bound as parameters.
  void execute(const std::vector<SqlParam>& params = {});
  void close();

  int recordCount() const { return static_cast<int>(rows_.size()); }
  bool eof() const { return current_ >= rows_.size(); }
  void next() {
    if (current_ < rows_.size()) ++current_;
  }
  // The named column of the current row (name compared without regard to case);
  // nullopt when the value is NULL or there is no current row. Raises for an unknown name.
  std::optional<std::string> field(const std::string& name) const;

 private:
  void openPrepared(const std::vector<SqlParam>& params);
  Database& db_;
  std::string sql_;
  std::vector<std::string> columns_;
  std::vector<std::vector<std::optional<std::string>>> rows_;
  std::size_t current_ = 0;
};

// The one database connection, described by an ordered list of "Name=value" lines
// (User_Name, Password, Database, Server, Port, DriverID). It opens itself on first use,
// and a statement that finds it failed (lost, gone, server shutting down) closes it, so
// that the next statement opens a new one.
// Only one thread uses it at a time.
class Database {
 public:
  Database();
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The parameters in force before any settings file was found: port 3307, the
  // password prefix alone, database dravo, user root, no server.
  void useBuiltInParameters(const std::string& passwordPrefix);

  const std::vector<std::string>& params() const { return params_; }
  // Closes the connection (and with it every result set) and empties the list.
  void clearParams();
  void addParam(const std::string& line) { params_.push_back(line); }

  void open();
  void close() noexcept;
  bool isOpen() const { return handle_ != nullptr; }

  Query Query1{*this};
  Query Query2{*this};

 private:
  friend class Query;
  friend class PreparedStatement;
  void* connection();  // opens on first use
  // Raises the error; a connection that has failed is closed first.
  [[noreturn]] void fail(unsigned int code, const std::string& message);
  std::vector<std::string> params_;
  void* handle_ = nullptr;
};

}  // namespace mirevo
