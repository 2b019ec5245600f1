#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the maker's restore tool needs beside the archive and age readers: where a copy is,
// which copies a company folder holds, and a dump made to load into another database.
namespace mirevo {

// A copy named on the command line: a local file, or "store:<company folder>/<name>"
// where the name may be "latest" (the newest copy of the folder).
struct CopyLocation {
  bool onStore = false;
  std::string path;    // the local file
  std::string folder;  // the company folder on the store
  std::string name;    // the stored name, or "latest"
};
// Raises Error for a store location without a folder or a name, or whose folder or name
// would leave the company folder ("..", "/", "\").
CopyLocation ParseCopyLocation(const std::string& text);

// A copy in a company folder of the store, by its stored name (BD_<stamp>.zip or .age).
struct StoredCopy {
  std::string name;
  std::string stamp;  // "YYYY_mm_dd_hhnnss"
  bool encrypted = false;
};
// The copies among a folder's names (listing lines, with or without a folder before the
// name), newest first; other names are left out.
std::vector<StoredCopy> StoredCopies(const std::vector<std::string>& names);
// "dd/mm/yyyy hh:nn:ss" of a stamp.
std::string StampText(const std::string& stamp);

// A database name the restore creates: letters, digits, "_" and "$", at most 64; raises
// Error otherwise. The name is put into statements quoted as an identifier all the same.
void CheckNewDatabaseName(const std::string& name);
// The name as an SQL identifier: between backquotes, each backquote doubled.
std::string QuotedIdentifier(std::string_view name);

// The dump's statements that name its own database, rewritten to name the target instead,
// as the bytes stream through: the dump tool writes, for a dump of one database,
//   CREATE DATABASE /*!32312 IF NOT EXISTS*/ `source` /*!40100 DEFAULT CHARACTER SET ...*/;
//   USE `source`;
// (the second again before its views). The first becomes an ALTER DATABASE of the target
// with the same character set (nothing when it has none), every USE of the source a USE of
// the target, and a DROP DATABASE of the source is left out (the target was just created).
// A dump that names any other database in such a statement would write outside the
// target: it raises Error, as does a line of that kind too long to be one.
class DumpRetarget {
 public:
  using Out = std::function<void(const char* data, std::size_t size)>;
  DumpRetarget(std::string target, Out out);
  void write(const char* data, std::size_t size);
  // The end of the dump: a last line without a line break is handed on.
  void finish();
  // The database that the dump was made of; empty when it named none.
  const std::string& source() const { return source_; }

 private:
  void takeLine(std::string_view line);
  std::string target_;
  Out out_;
  std::string source_;
  // The start of the current line while it may still be one of the statements above.
  std::string head_;
  bool inLine_ = false;      // in the middle of a line already handed on
  bool decided_ = false;     // the current line's kind is known
};

}  // namespace mirevo
