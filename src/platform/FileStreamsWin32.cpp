// Streamed files on Windows: the C runtime's descriptors over files opened by their UTF-16
// names, so the reading and writing loops stay those of every other system.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/Error.h"
#include "platform/FileStreams.h"
#include "platform/TextWin32.h"

namespace mirevo {

namespace {

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// The last-write time in the local time that was in force then (daylight saving time
// included), as the system's file dialogs show it.
LocalDateTime ToLocal(const FILETIME& written) {
  SYSTEMTIME utc{}, local{};
  if (!::FileTimeToSystemTime(&written, &utc) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return LocalDateTime{};
  return LocalDateTime{local.wYear,   local.wMonth,  local.wDay, local.wHour,
                       local.wMinute, local.wSecond, 0};
}

constexpr unsigned kChunk = 1u << 30;

}  // namespace

// ---- InputFile ----

InputFile::InputFile(const std::string& path) : path_(path) {
  fd_ = ::_wopen(win32::Wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT | _O_SEQUENTIAL);
  if (fd_ < 0) throw Error("Cannot open file " + Quoted(path) + ". " + std::strerror(errno));
  BY_HANDLE_FILE_INFORMATION info{};
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  const bool examined = ::GetFileInformationByHandle(h, &info) != 0;
  if (!examined || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    const int error = examined ? EISDIR : EIO;
    ::_close(fd_);
    fd_ = -1;
    throw Error("Cannot open file " + Quoted(path) + ". " + std::strerror(error));
  }
  size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  lastWrite_ = ToLocal(info.ftLastWriteTime);
  // The attribute byte of the MS-DOS directory entry, as the ZIP entry's external
  // attributes carry it (APPNOTE 4.4.15).
  attributes_ = info.dwFileAttributes & 0xFFu;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::_close(fd_);
}

std::size_t InputFile::read(void* buffer, std::size_t size) {
  const unsigned chunk = static_cast<unsigned>(size > kChunk ? kChunk : size);
  const int n = ::_read(fd_, buffer, chunk);
  if (n >= 0) return static_cast<std::size_t>(n);
  throw Error("Cannot read file " + Quoted(path_) + ". " + std::strerror(errno));
}

// ---- OutputFile ----

// Windows: the folder's rights apply as they are, whatever the access asked for.
OutputFile::OutputFile(const std::string& path, Access) : path_(path) {
  fd_ = ::_wopen(win32::Wide(path).c_str(),
                 _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd_ < 0) throw Error("Cannot create file " + Quoted(path) + ". " + std::strerror(errno));
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::_close(fd_);
}

void OutputFile::fail(int error) const {
  throw Error("Cannot write file " + Quoted(path_) + ". " + std::strerror(error));
}

void OutputFile::write(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const unsigned chunk = static_cast<unsigned>(size > kChunk ? kChunk : size);
    const int n = ::_write(fd_, p, chunk);
    if (n <= 0) fail(n < 0 ? errno : ENOSPC);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void OutputFile::writeAt(std::uint64_t offset, const void* data, std::size_t size) {
  // The C runtime has no positioned write: go there, write, and come back to the end.
  const long long end = ::_lseeki64(fd_, 0, SEEK_END);
  if (end < 0 || ::_lseeki64(fd_, static_cast<long long>(offset), SEEK_SET) < 0) fail(errno);
  write(data, size);
  if (::_lseeki64(fd_, end, SEEK_SET) < 0) fail(errno);
}

void OutputFile::readAt(std::uint64_t offset, void* buffer, std::size_t size) {
  const auto failRead = [this](int error) {
    throw Error("Cannot read file " + Quoted(path_) + ". " + std::strerror(error));
  };
  // Go there, read, and come back to the end for the next write.
  const long long end = ::_lseeki64(fd_, 0, SEEK_END);
  if (end < 0 || ::_lseeki64(fd_, static_cast<long long>(offset), SEEK_SET) < 0) failRead(errno);
  char* p = static_cast<char*>(buffer);
  while (size > 0) {
    const unsigned chunk = static_cast<unsigned>(size > kChunk ? kChunk : size);
    const int n = ::_read(fd_, p, chunk);
    if (n <= 0) failRead(n < 0 ? errno : EIO);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  if (::_lseeki64(fd_, end, SEEK_SET) < 0) failRead(errno);
}

void OutputFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  if (::_close(fd) != 0) fail(errno);
}

void OutputFile::remove() noexcept {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
  ::DeleteFileW(win32::Wide(path_).c_str());
}

}  // namespace mirevo
