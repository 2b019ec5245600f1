#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Clock.h"

// Plain sequential file reading and writing with the system's own error texts, for code
// that streams large files (the ZIP writer). Failures raise Error.
namespace mirevo {

// The system's own text for the reason a file call failed, as the file errors below carry
// it: on POSIX the text of an errno code ("No space left on device"), on Windows that of a
// system error code (GetLastError: ERROR_DISK_FULL gives the system's "There is not
// enough space on the disk", in the system's language), without a final period.
std::string FileErrorText(int code);

// Windows file attributes that other systems can stand for.
inline constexpr std::uint32_t kFileAttributeReadOnly = 0x01;
inline constexpr std::uint32_t kFileAttributeArchive = 0x20;

// A file read from start to end.
class InputFile {
 public:
  // Raises Error "Cannot open file "path". <reason>" when the file cannot be opened.
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Reads up to size bytes; 0 at the end of the file. Raises Error on a read failure.
  std::size_t read(void* buffer, std::size_t size);

  const std::string& path() const { return path_; }
  // The size when the file was opened.
  std::uint64_t size() const { return size_; }
  // The last-write time in the machine's local time, to the second.
  const LocalDateTime& lastWriteTime() const { return lastWrite_; }
  // The file's Windows attributes. Elsewhere: archive (0x20), plus read-only (0x01) when
  // the owner may not write the file.
  std::uint32_t windowsAttributes() const { return attributes_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  LocalDateTime lastWrite_;
  std::uint32_t attributes_ = kFileAttributeArchive;
};

// A file written from start to end, whose earlier bytes may be read back or overwritten
// in place.
class OutputFile {
 public:
  // Who may read and write the file. OwnerOnly: its owner alone, also when the file
  // existed with a wider mode (POSIX mode 0600). On Windows every file made here gets the
  // protected access list of the program's files whatever is asked: the running account,
  // SYSTEM and the Administrators (see platform/FileSecurityWin32.h).
  enum class Access { Default, OwnerOnly };
  // Creates the file, or empties it when it exists. Raises Error
  // "Cannot create file "path". <reason>".
  explicit OutputFile(const std::string& path, Access access = Access::Default);
  // Closes without checking; call close() to learn whether everything reached the file.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Appends at the end. Raises Error "Cannot write file "path". <reason>".
  void write(const void* data, std::size_t size);
  // Overwrites bytes already written, at offset from the start.
  void writeAt(std::uint64_t offset, const void* data, std::size_t size);
  // Reads exactly size bytes written earlier, at offset from the start. Raises Error
  // "Cannot read file "path". <reason>".
  void readAt(std::uint64_t offset, void* buffer, std::size_t size);
  // Closes the file; raises Error when the system reports a late write failure.
  void close();
  // Closes the file if open and deletes it; never raises.
  void remove() noexcept;

  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void fail(int error) const;
  std::string path_;
  int fd_ = -1;
};

}  // namespace mirevo
