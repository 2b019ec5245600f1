#pragma once

#include <string>

namespace mirevo {

// Reads one value of an INI file. Section and key names are compared without regard
// to case; the value loses the blanks around it and one pair of matching quotes around
// it; at most 2047 characters are given. A missing file, section or key gives "".
// Never raises and never creates the file. The file is read anew at every call.
std::string LerIni(const std::string& path, const std::string& section, const std::string& key);

// Writes one value unchanged (no quotes added, blanks kept). Creates a missing file or
// section, replaces an existing key's value and keeps every other line as it was.
// The file is replaced whole through a temporary file in the same folder, so that a
// failure mid-write never leaves it half-written; a link is written through to the file
// it names, whose mode and owner stay. Raises "Unable to write to <path>", also for a
// read-only file. A file in a folder that may not be written is written in place.
void GravarIni(const std::string& path, const std::string& section, const std::string& key,
               const std::string& value);

}  // namespace mirevo
