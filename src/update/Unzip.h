#pragma once

#include <string>

namespace mirevo {

// Unpacks every entry of a ZIP archive (PKWARE APPNOTE; stored and Deflate entries)
// into the target folder, in the order of the central directory, and gives true.
//
// An entry's name is its UTF-8 name: the Unicode path extra field (0x7075) when it has
// one that matches, else the stored name (UTF-8 when flagged, else code page 437); "/"
// and "\" separate folders. Missing folders are created; a name ending in a separator
// only creates its folder. A file is written whole to a temporary file beside its
// target and then takes the target's name (replacing a file there), so a damaged entry
// leaves no half-written file. The entry's modification time is set, and its
// attributes: the permission bits of an entry made on Unix, the read-only attribute of
// one made on MS-DOS.
//
// Every name is checked before anything is written: an absolute name, a drive letter,
// a ":" in a name, a ".." that leaves the target folder, a symbolic link or another
// special file, an encrypted entry or one with an unsupported compression method stops
// the unpacking with an error, and nothing of the archive is written. An error while
// writing stops at that entry; the entries written before it stay.
bool Descompactar(const std::string& zipPath, const std::string& targetFolder);

// The same for an archive held in memory (zipName names it in messages), such as the very
// bytes whose signature was checked. When requiredFile is not empty, an archive without a
// file of that name at its top level is refused before anything is written.
void DescompactarConteudo(const std::string& zipBytes, const std::string& zipName,
                          const std::string& targetFolder, const std::string& requiredFile = "");

}  // namespace mirevo
