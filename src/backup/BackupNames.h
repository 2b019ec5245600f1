#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Clock.h"

// The names of a backup's files, made here and nowhere else. A run has a company folder
// name (vfant) from the start and a stamp from the moment its dump has ended:
//   BD_<vfant>.sql                the dump, in the program folder (kept between runs)
//   BD_<vfant>.zip.part           the archive while it is being packed
//   BD_<vfant>_<stamp>.zip        the finished archive, in the program folder until stored
//   BD_<stamp>.zip                the copy in the company folder of the store, and the name
//                                 its history row records
//   BD_<stamp>.age                the same, when the copies are encrypted (age)
namespace mirevo {

// The extension of an archive, local or stored.
inline constexpr const char* kArchiveExtension = ".zip";
// The extension of an encrypted copy on the store: the age encryption of the archive.
inline constexpr const char* kEncryptedCopyExtension = ".age";

// "YYYY_mm_dd_hhnnss" of the time; stamps sort as their times do.
std::string BackupStamp(const LocalDateTime& t);
// True for a text of the stamp's form.
bool IsBackupStamp(std::string_view text);

// The dump file; also the name of the one entry inside the archive.
std::string DumpFileName(const std::string& vfant);
// The archive while it is being packed, before its stamp is known.
std::string PackingFileName(const std::string& vfant);
// The finished archive in the program folder.
std::string LocalArchiveName(const std::string& vfant, const std::string& stamp);
// The copy's name on the store and in the history. A run that failed before its stamp
// records the name with an empty stamp.
std::string RecordedName(const std::string& stamp, bool encrypted = false);

// The stamp of a finished archive of the company (LocalArchiveName's reverse); nullopt for
// any other file name, another company's archive included.
std::optional<std::string> LocalArchiveStamp(const std::string& fileName, const std::string& vfant);

}  // namespace mirevo
