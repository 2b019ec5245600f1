#pragma once

#include <cstdint>
#include <string>
#include <vector>

// File and machine calls of the operating system. Nothing outside src/platform
// includes a platform header.
namespace mirevo {

// Reads a whole file; false when it does not exist or cannot be read.
bool ReadWholeFile(const std::string& path, std::string& content);
// True when something (file or folder) exists at the path.
bool PathExists(const std::string& path);
// True when a regular file exists at the path.
bool FileExists(const std::string& path);
// Deletes a file; false when it could not be deleted (or did not exist).
bool RemoveFile(const std::string& path);
// Renames within one file system; replaces the target.
bool RenameFile(const std::string& from, const std::string& to);
// Writes the content to a temporary file beside the target, flushes it to disk and
// renames it over the target, keeping the target's mode (and its owner where the process
// may). A path that is a link is written at the file the link names, and the link stays.
// An existing file that may not be written (read-only, or closed to this process) fails
// with errno EACCES and is untouched. When only the folder may not be written, the file
// is written in place and flushed. On failure the temporary file is removed; errno tells
// why.
bool ReplaceFileAtomically(const std::string& path, const std::string& content);
// The names of the regular files in a folder, in no particular order; empty when the
// folder cannot be read.
std::vector<std::string> FileNamesIn(const std::string& folder);
// Size of a file in bytes, -1 when it cannot be read.
long long FileSize(const std::string& path);
// Marks a file executable for its owner, group and others (no-op on Windows).
bool MakeExecutable(const std::string& path);
// Sets a file's modification time, in seconds since the Unix epoch.
bool SetFileModificationTime(const std::string& path, std::int64_t unixSeconds);
// Sets a file's POSIX permission bits (only 0777 of the mode is used; no-op on Windows).
bool SetFilePermissions(const std::string& path, unsigned mode);
// Applies an MS-DOS attribute byte to a file. Only "read-only" (bit 0) has a POSIX
// meaning: it clears the write bits. Windows takes the byte as it stands.
bool SetDosAttributes(const std::string& path, unsigned attributes);
// Creates a new file that only its owner may read or write, with the content; false
// when something exists at the path already or the file cannot be written (nothing stays).
bool CreatePrivateFile(const std::string& path, const std::string& content);

// The folder of the running executable, with a trailing separator.
std::string ExecutableFolder();
// The path of the running executable.
std::string ExecutablePath();
// The computer name: the host name up to its first ".", upper-cased, at most 15
// characters; empty when it cannot be read.
std::string ComputerName();

// The path separator of the platform.
char PathSeparator();

// Platform file names.
std::string ExecutableFileName(const std::string& baseName);  // "Mirevo" -> "Mirevo"/"Mirevo.exe"

}  // namespace mirevo
