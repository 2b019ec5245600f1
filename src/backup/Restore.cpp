/*
 * Supports restoring a copy. It parses where a copy is, picks and orders a folder's stored copies,
 * checks and quotes new database names, and rewrites a dump stream so its database statements name
 * the target. DumpRetarget::write splits the incoming bytes into lines and holds the start of each
 * line in head_ until NamesADatabase judges it. Other lines pass straight through; database lines
 * go whole to takeLine, which rewrites, drops or refuses them. finish must follow the last write
 * so that an unterminated last line is handed on.
 */
#include "backup/Restore.h"

#include <algorithm>
#include <cstring>

#include "backup/BackupNames.h"
#include "core/Error.h"

namespace mirevo {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// ASCII only, so the word given to TakeWord must already be upper-case, and accented letters never
// match.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Takes the word at the front of text (letters compared without case), and the blanks
// after it; false, text unchanged, when another word stands there.
bool TakeWord(std::string_view& text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (Upper(text[i]) != word[i]) return false;
  std::string_view rest = text.substr(word.size());
  // The keyword must end here: "USEFUL" is not "USE". A backquote, "*" or ";" may follow it
  // directly, as in "USE`db`;".
  if (!rest.empty() && !IsBlank(rest.front()) && rest.front() != '`' && rest.front() != '*' &&
      rest.front() != ';')
    return false;
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  text = rest;
  return true;
}

// A backquoted identifier at the front of text, taken with the blanks after it.
std::optional<std::string> TakeIdentifier(std::string_view& text) {
  if (text.empty() || text.front() != '`') return std::nullopt;
  std::string name;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] != '`') {
      name += text[i];
      continue;
    }
    // A doubled backquote is one backquote of the name: `a``b` gives a`b.
    if (i + 1 < text.size() && text[i + 1] == '`') {
      name += '`';
      ++i;
      continue;
    }
    // The closing backquote and the blanks after it are consumed. Without a closing backquote the
    // result is nullopt and text is untouched.
    text.remove_prefix(i + 1);
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    return name;
  }
  return std::nullopt;
}

// A version comment's opening ("/*!40000 "), taken.
bool TakeVersionComment(std::string_view& text) {
  if (text.size() < 3 || text.substr(0, 3) != "/*!") return false;
  std::size_t i = 3;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  text.remove_prefix(i);
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return true;
}

// The statements that name a database, after the line's blanks and a version comment.
bool NamesADatabase(std::string_view line) {
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  TakeVersionComment(line);
  std::string_view t = line;
  // Only the keywords are judged here; whether the rest of the line has an acceptable form is left
  // to takeLine, which refuses anything it cannot rewrite.
  if (TakeWord(t, "USE")) return true;
  for (const std::string_view verb : {"CREATE", "DROP", "ALTER"}) {
    t = line;
    if (TakeWord(t, verb) && (TakeWord(t, "DATABASE") || TakeWord(t, "SCHEMA"))) return true;
  }
  return false;
}

// A line may be as long as the dump tool's longest statement; whether it names a database
// is seen in its first bytes.
constexpr std::size_t kDecideBytes = 4096;
// A statement that names a database is short; a longer one is no such statement.
constexpr std::size_t kLongestDatabaseLine = 64 * 1024;

std::string Shown(std::string_view line) {
  // At most 200 bytes of the line go into an error message, with the line break removed.
  std::string text(line.substr(0, 200));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

CopyLocation ParseCopyLocation(const std::string& text) {
  CopyLocation location;
  constexpr std::string_view prefix = "store:";
  // A test for the prefix: any text not starting with "store:" is used as a local path, unchecked.
  if (text.rfind(prefix, 0) != 0) {
    location.path = text;
    return location;
  }
  location.onStore = true;
  const std::string rest = text.substr(prefix.size());
  // The last slash splits folder from name. "store:/x" and "store:a/" fail here, and "store:a/b/c"
  // fails below because its folder "a/b" still holds a slash.
  const std::size_t slash = rest.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size())
    throw Error("Cópia no servidor sem pasta ou sem nome: use store:<pasta da empresa>/<nome ou latest>.");
  location.folder = rest.substr(0, slash);
  location.name = rest.substr(slash + 1);
  for (const std::string* part : {&location.folder, &location.name})
    if (*part == "." || *part == ".." || part->find_first_of("/\\") != std::string::npos ||
        part->find('\0') != std::string::npos)
      throw Error("Nome inválido na cópia do servidor: " + text);
  return location;
}

std::vector<StoredCopy> StoredCopies(const std::vector<std::string>& names) {
  std::vector<StoredCopy> copies;
  for (std::string line : names) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const std::size_t slash = line.find_last_of('/');
    const std::string name = slash == std::string::npos ? line : line.substr(slash + 1);
    // Each name is tried with both extensions. A match needs "BD_", a non-empty middle part and
    // the extension, and the middle part must pass IsBackupStamp.
    for (const bool encrypted : {false, true}) {
      const std::string extension = encrypted ? kEncryptedCopyExtension : kArchiveExtension;
      if (name.size() <= 3 + extension.size() || name.rfind("BD_", 0) != 0 ||
          name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
        continue;
      const std::string stamp = name.substr(3, name.size() - 3 - extension.size());
      if (IsBackupStamp(stamp)) copies.push_back({name, stamp, encrypted});
    }
  }
  // Descending by stamp text, then by name, so a .zip and a .age with equal stamps still come in a
  // fixed order.
  std::sort(copies.begin(), copies.end(), [](const StoredCopy& a, const StoredCopy& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.name > b.name;
  });
  return copies;
}

// Picks fields by position from "YYYY_mm_dd_hhnnss": the day at 8, the month at 5, the year at 0,
// then the hours, minutes and seconds at 11, 13 and 15.
std::string StampText(const std::string& stamp) {
  // YYYY_mm_dd_hhnnss
  return stamp.substr(8, 2) + "/" + stamp.substr(5, 2) + "/" + stamp.substr(0, 4) + " " +
         stamp.substr(11, 2) + ":" + stamp.substr(13, 2) + ":" + stamp.substr(15, 2);
}

void CheckNewDatabaseName(const std::string& name) {
  // The test is byte by byte: each byte of an accented letter fails it, as does an empty name or
  // one longer than 64.
  const bool valid = !name.empty() && name.size() <= 64 &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '_' || c == '$';
                     });
  if (!valid)
    throw Error("Nome de banco inválido: \"" + name +
                "\" (use letras sem acento, dígitos, \"_\" ou \"$\", até 64).");
}

std::string QuotedIdentifier(std::string_view name) {
  std::string quoted = "`";
  for (const char c : name) {
    // Each backquote is doubled: a`b becomes `a``b`, which TakeIdentifier reads back as a`b.
    if (c == '`') quoted += '`';
    quoted += c;
  }
  return quoted + "`";
}

DumpRetarget::DumpRetarget(std::string target, Out out)
    : target_(std::move(target)), out_(std::move(out)) {}

// Works on one line at a time within the chunk: lineBytes runs through the next "\n" or to the
// chunk's end. decided_ and inLine_ carry a line that is split across writes into the next call.
void DumpRetarget::write(const char* data, std::size_t size) {
  while (size > 0) {
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
    const std::size_t lineBytes = newline ? static_cast<std::size_t>(newline - data) + 1 : size;
    // A line already judged ordinary streams on without buffering, however long it is.
    if (decided_ && !inLine_) {
      // Not a statement that names a database: the rest of the line goes on as it is.
      out_(data, lineBytes);
    } else {
      head_.append(data, lineBytes);
      // Judged when the line ends or once head_ holds kDecideBytes. An INSERT line arriving in
      // 1000-byte writes is judged at the fifth write (5000 bytes); those bytes go out together,
      // and its later writes pass straight through.
      if (!decided_ && (newline || head_.size() >= kDecideBytes)) {
        decided_ = true;
        inLine_ = NamesADatabase(head_);
        if (!inLine_) {
          out_(head_.data(), head_.size());
          head_.clear();
        }
      }
      // A database line is buffered whole so takeLine can see all of it; beyond
      // kLongestDatabaseLine it is refused rather than held without limit.
      if (inLine_ && head_.size() > kLongestDatabaseLine)
        throw Error("A cópia contém uma instrução sobre um banco de dados longa demais: " +
                    Shown(head_));
      // Only a complete line is rewritten; until its "\n" arrives, head_ keeps growing.
      if (inLine_ && newline) {
        takeLine(head_);
        head_.clear();
        inLine_ = false;
      }
    }
    // A line break starts a new line, which must be judged afresh.
    if (newline) decided_ = false;
    data += lineBytes;
    size -= lineBytes;
  }
}

// A line already judged ordinary was handed on and left head_ empty. A last line that was never
// judged is judged here on what head_ holds.
void DumpRetarget::finish() {
  if (head_.empty()) return;
  if (!decided_ && NamesADatabase(head_)) inLine_ = true;
  if (inLine_)
    takeLine(head_);
  else
    out_(head_.data(), head_.size());
  head_.clear();
  decided_ = inLine_ = false;
}

// Keeps the line's own ending ("\n" or "\r\n") in ending to put back after the new text. Any form
// not matched exactly, or a name other than the first one seen, raises Error.
void DumpRetarget::takeLine(std::string_view line) {
  const std::string_view whole = line;
  std::string_view end = line;
  std::string ending;
  while (!end.empty() && (end.back() == '\n' || end.back() == '\r')) {
    ending.insert(ending.begin(), end.back());
    end.remove_suffix(1);
  }
  line = end;
  auto refuse = [&] {
    throw Error("A cópia contém uma instrução sobre outro banco de dados; ela não é carregada: " +
                Shown(whole));
  };
  // The first database name met becomes source_; every later statement must name that same
  // database.
  auto isSource = [&](const std::string& name) {
    if (source_.empty()) source_ = name;
    return name == source_;
  };
  std::string_view t = line;
  // USE `source`;
  if (TakeWord(t, "USE")) {
    const auto name = TakeIdentifier(t);
    // Only "USE `name`;" with nothing after the semicolon is accepted; "USE `a`; USE `b`;" on one
    // line is refused.
    if (!name || t != ";" || !isSource(*name)) refuse();
    const std::string rewritten = "USE " + QuotedIdentifier(target_) + ";" + ending;
    out_(rewritten.data(), rewritten.size());
    return;
  }
  // CREATE DATABASE /*!32312 IF NOT EXISTS*/ `source` <options>;
  if (TakeWord(t, "CREATE") && TakeWord(t, "DATABASE")) {
    // The IF NOT EXISTS comment is optional and dropped, since only the options are carried over
    // into the ALTER.
    if (t.rfind("/*!32312 IF NOT EXISTS*/", 0) == 0) {
      t.remove_prefix(std::strlen("/*!32312 IF NOT EXISTS*/"));
      while (!t.empty() && IsBlank(t.front())) t.remove_prefix(1);
    }
    const auto name = TakeIdentifier(t);
    if (!name || t.empty() || t.back() != ';' || !isSource(*name)) refuse();
    std::string_view options = t.substr(0, t.size() - 1);
    while (!options.empty() && IsBlank(options.back())) options.remove_suffix(1);
    // With no options, as in "CREATE DATABASE `shop`;", nothing at all is written.
    if (options.empty()) return;
    const std::string rewritten =
        "ALTER DATABASE " + QuotedIdentifier(target_) + " " + std::string(options) + ";" + ending;
    out_(rewritten.data(), rewritten.size());
    return;
  }
  // /*!40000 DROP DATABASE IF EXISTS `source`*/;
  t = line;
  if (TakeVersionComment(t) && TakeWord(t, "DROP") && TakeWord(t, "DATABASE") &&
      TakeWord(t, "IF") && TakeWord(t, "EXISTS")) {
    const auto name = TakeIdentifier(t);
    // The DROP is left out only when it names the source; any other DROP line falls through and is
    // refused.
    if (name && t == "*/;" && isSource(*name)) return;
  }
  refuse();
}

}  // namespace mirevo
