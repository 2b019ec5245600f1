/*
 * Builds every backup file name from a company folder name and a stamp, and reads the stamp back
 * out of a local archive name. BackupStamp writes a time as the 17-character "YYYY_mm_dd_hhnnss",
 * IsBackupStamp checks that shape, and LocalArchiveStamp undoes LocalArchiveName.
 */
#include "backup/BackupNames.h"

#include <cstdio>

namespace mirevo {

namespace {

constexpr const char* kPrefix = "BD_";
constexpr std::size_t kStampLength = 17;

}  // namespace

std::string BackupStamp(const LocalDateTime& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d_%02d_%02d_%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

bool IsBackupStamp(std::string_view text) {
  if (text.size() != kStampLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Underscores sit at positions 4, 7 and 10 ("YYYY_mm_dd_hhnnss"); every other position must be
    // a digit.
    const bool separator = i == 4 || i == 7 || i == 10;
    if (separator ? text[i] != '_' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

std::string DumpFileName(const std::string& vfant) { return kPrefix + vfant + ".sql"; }

std::string PackingFileName(const std::string& vfant) {
  return kPrefix + vfant + kArchiveExtension + ".part";
}

std::string LocalArchiveName(const std::string& vfant, const std::string& stamp) {
  return kPrefix + vfant + "_" + stamp + kArchiveExtension;
}

std::string RecordedName(const std::string& stamp, bool encrypted) {
  return kPrefix + stamp + (encrypted ? kEncryptedCopyExtension : kArchiveExtension);
}

std::optional<std::string> LocalArchiveStamp(const std::string& fileName,
                                             const std::string& vfant) {
  const std::string prefix = kPrefix + vfant + "_";
  const std::string_view suffix = kArchiveExtension;
  // The exact length test makes the later substr stay in range, and it rejects another company
  // whose name only starts with this one, e.g. vfant "A" against "BD_A_B_<stamp>.zip".
  if (fileName.size() != prefix.size() + kStampLength + suffix.size() ||
      fileName.compare(0, prefix.size(), prefix) != 0 ||
      fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  std::string stamp = fileName.substr(prefix.size(), kStampLength);
  if (!IsBackupStamp(stamp)) return std::nullopt;
  return stamp;
}

}  // namespace mirevo
