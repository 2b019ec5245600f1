#pragma once

#include <string>

namespace mirevo {

// Unpacks every entry of a ZIP archive (PKWARE APPNOTE; stored and Deflate entries)
// into the target folder, in the order of the central directory, and gives true.
//
// An entry's name is its UTF-8 name: the Unicode path extra field (0x7075) when it has
// one that matches, else the stored name (UTF-8 when flagged, else code page 437); "/"
// and "\" separate folders. Missing folders are created; a name ending in a separator
// only creates its folder. The entry's modification time is set, and its attributes:
// the permission bits of an entry made on Unix, the read-only attribute of one made on
// MS-DOS.
//
// Every name is checked before anything is written, against the rules of both Windows
// and POSIX systems, so that an archive unpacks alike on both or not at all: an absolute
// name, a drive letter, a ":" in a name, a ".." that leaves the target folder, a
// symbolic link or another special file, an encrypted entry or one with an unsupported
// compression method; a name that Windows reserves for a device whatever its extension
// (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$: "NUL.txt" too), a character that
// Windows refuses (< > " | ? * and control characters), a name ending in a dot or a
// blank, two names that differ only in letter case (or name the same file twice), a name
// longer than 255 or a path longer than Windows' 259 characters. Any of these stops the
// unpacking with an error, and nothing of the archive is written.
//
// Every file is first written whole beside its target ("<name>.mirevo-unzip"); only when
// all are written does each take its name. A file it replaces steps aside as
// "<name>_old<ext>" (a program or library in use can be renamed on Windows but not
// replaced) and is deleted at the end unless the system still uses it. Any failure
// leaves the target folder as it was: the new files and folders removed, every replaced
// file back under its name.
bool Descompactar(const std::string& zipPath, const std::string& targetFolder);

// The same for an archive held in memory (zipName names it in messages), such as the very
// bytes whose signature was checked. When requiredFile is not empty, an archive without a
// file of that name at its top level is refused before anything is written.
void DescompactarConteudo(const std::string& zipBytes, const std::string& zipName,
                          const std::string& targetFolder, const std::string& requiredFile = "");

}  // namespace mirevo
