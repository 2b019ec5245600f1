#pragma once

#include <string>
#include <vector>

namespace mirevo {

// The activity log's file in the program folder.
inline constexpr const char* kActivityLogFileName = "backup.log";

// The text encoding of backup.log: the legacy code page unless the loaded file carried
// a byte-order mark, whose encoding later saves keep.
enum class LogEncoding { Windows1252, Utf8Bom, Utf16LeBom, Utf16BeBom };

// The lines of the activity log list, in the order they were added, and the encoding
// in which backup.log is saved.
class ActivityLog {
 public:
  const std::vector<std::string>& lines() const { return lines_; }
  LogEncoding encoding() const { return encoding_; }

  void clear() { lines_.clear(); }
  void append(const std::string& line) { lines_.push_back(line); }

  // Replaces the lines with those of the file and keeps its encoding for later saves.
  // Raises "Cannot open file ..." when the file exists but cannot be read.
  void load(const std::string& path);
  // Writes every line followed by CR LF, replacing the file whole as ReplaceFileAtomically
  // does (a failed save leaves no truncated file; a link, the mode and the owner stay).
  // Raises "Cannot create file ...", also for a read-only file.
  void save(const std::string& path) const;

  // The file's bytes for the given lines and encoding, and the reverse.
  static std::string Encode(const std::vector<std::string>& lines, LogEncoding encoding);
  static std::vector<std::string> Decode(const std::string& bytes, LogEncoding& encoding);

 private:
  std::vector<std::string> lines_;
  LogEncoding encoding_ = LogEncoding::Windows1252;
};

}  // namespace mirevo
