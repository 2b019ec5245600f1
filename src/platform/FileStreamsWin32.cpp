// Streamed files on Windows: the system's own file calls on UTF-16 names, so that every
// failure carries the system's text for its real reason (a full disk is "There is not
// enough space on the disk", never the C runtime's "Invalid argument"). The handle is kept
// as a C runtime descriptor, which owns it and closes it.
#include <fcntl.h>
#include <io.h>

#include <cstdint>

#include "core/Error.h"
#include "platform/FileSecurityWin32.h"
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

constexpr DWORD kChunk = 1u << 30;

HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Hands the handle over to a C runtime descriptor; -1 (the handle closed) when none is left.
int Descriptor(HANDLE h, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
  }
  return fd;
}

bool Seek(int fd, std::int64_t offset, DWORD from, std::int64_t* position = nullptr) {
  LARGE_INTEGER distance{}, now{};
  distance.QuadPart = offset;
  if (!::SetFilePointerEx(OsHandle(fd), distance, &now, from)) return false;
  if (position) *position = now.QuadPart;
  return true;
}

}  // namespace

std::string FileErrorText(int code) { return win32::ErrorText(static_cast<DWORD>(code)); }

// ---- InputFile ----

InputFile::InputFile(const std::string& path) : path_(path) {
  const HANDLE h = ::CreateFileW(win32::Wide(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  auto fail = [&](DWORD error) {
    throw Error("Cannot open file " + Quoted(path) + ". " + win32::ErrorText(error));
  };
  if (h == INVALID_HANDLE_VALUE) fail(::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    fail(error);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(h);
    fail(ERROR_ACCESS_DENIED);  // as the system refuses to open a folder as a file
  }
  fd_ = Descriptor(h, _O_RDONLY);
  if (fd_ < 0) fail(::GetLastError());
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
  const DWORD chunk = static_cast<DWORD>(size > kChunk ? kChunk : size);
  DWORD n = 0;
  if (::ReadFile(OsHandle(fd_), buffer, chunk, &n, nullptr)) return n;
  throw Error("Cannot read file " + Quoted(path_) + ". " + win32::ErrorText(::GetLastError()));
}

// ---- OutputFile ----

// Windows: whatever the access asked for, the file gets the protected access list of
// everything the program writes (FileSecurityWin32.h): the running account, SYSTEM and
// the Administrators, nobody else.
OutputFile::OutputFile(const std::string& path, Access) : path_(path) {
  const HANDLE h = win32::CreateProtectedFile(win32::Wide(path).c_str());
  if (h != INVALID_HANDLE_VALUE) fd_ = Descriptor(h, _O_RDWR);
  if (fd_ < 0)
    throw Error("Cannot create file " + Quoted(path) + ". " + win32::ErrorText(::GetLastError()));
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::_close(fd_);
}

void OutputFile::fail(int error) const {
  throw Error("Cannot write file " + Quoted(path_) + ". " + FileErrorText(error));
}

void OutputFile::write(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(size > kChunk ? kChunk : size);
    DWORD n = 0;
    if (!::WriteFile(OsHandle(fd_), p, chunk, &n, nullptr))
      fail(static_cast<int>(::GetLastError()));
    if (n == 0) fail(ERROR_DISK_FULL);
    p += n;
    size -= n;
  }
}

void OutputFile::writeAt(std::uint64_t offset, const void* data, std::size_t size) {
  // Go there, write, and come back to the end for the next write.
  std::int64_t end = 0;
  if (!Seek(fd_, 0, FILE_END, &end) || !Seek(fd_, static_cast<std::int64_t>(offset), FILE_BEGIN))
    fail(static_cast<int>(::GetLastError()));
  write(data, size);
  if (!Seek(fd_, end, FILE_BEGIN)) fail(static_cast<int>(::GetLastError()));
}

void OutputFile::readAt(std::uint64_t offset, void* buffer, std::size_t size) {
  const auto failRead = [this](DWORD error) {
    throw Error("Cannot read file " + Quoted(path_) + ". " + win32::ErrorText(error));
  };
  // Go there, read, and come back to the end for the next write.
  std::int64_t end = 0;
  if (!Seek(fd_, 0, FILE_END, &end) || !Seek(fd_, static_cast<std::int64_t>(offset), FILE_BEGIN))
    failRead(::GetLastError());
  char* p = static_cast<char*>(buffer);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(size > kChunk ? kChunk : size);
    DWORD n = 0;
    if (!::ReadFile(OsHandle(fd_), p, chunk, &n, nullptr)) failRead(::GetLastError());
    if (n == 0) failRead(ERROR_HANDLE_EOF);
    p += n;
    size -= n;
  }
  if (!Seek(fd_, end, FILE_BEGIN)) failRead(::GetLastError());
}

void OutputFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  // Whatever the system still holds for the file reaches it before the close tells.
  const bool flushed = ::FlushFileBuffers(OsHandle(fd)) != 0;
  const DWORD error = flushed ? ERROR_SUCCESS : ::GetLastError();
  ::_close(fd);
  if (!flushed) fail(static_cast<int>(error));
}

void OutputFile::remove() noexcept {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
  ::DeleteFileW(win32::Wide(path_).c_str());
}

}  // namespace mirevo
