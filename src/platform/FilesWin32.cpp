// Files and machine calls on Windows: every path goes to the system as UTF-16, so that a
// program folder or a company folder with letters outside the ANSI code page works.
#include <cerrno>
#include <cwchar>
#include <vector>

#include "platform/FileSecurityWin32.h"
#include "platform/Files.h"
#include "platform/TextWin32.h"

namespace mirevo {

using win32::Handle;
using win32::Wide;

namespace {

bool WriteAll(HANDLE file, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const std::size_t left = content.size() - done;
    const DWORD chunk = static_cast<DWORD>(left > (1u << 30) ? (1u << 30) : left);
    DWORD written = 0;
    if (!::WriteFile(file, content.data() + done, chunk, &written, nullptr) || written == 0)
      return false;
    done += written;
  }
  return true;
}

// The callers tell a failure by errno, as on POSIX; Windows tells it by its own code.
void SetErrnoFromLastError() {
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      errno = EACCES;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      errno = ENOMEM;
      break;
    case ERROR_TOO_MANY_OPEN_FILES:
      errno = EMFILE;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      errno = ENAMETOOLONG;
      break;
    default:
      errno = EIO;
  }
}

bool Attributes(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& data) {
  return ::GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data) != 0;
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& content) {
  Handle file(::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    SetErrnoFromLastError();
    return false;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      SetErrnoFromLastError();
      return false;
    }
    if (n == 0) break;
    text.append(buffer, n);
  }
  content = std::move(text);
  return true;
}

std::vector<std::string> FileNamesIn(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  std::wstring pattern = Wide(folder);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0)
      names.push_back(win32::Utf8(found.cFileName, std::wcslen(found.cFileName)));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return names;
}

bool PathExists(const std::string& path) {
  return ::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool FileExists(const std::string& path) {
  const DWORD a = ::GetFileAttributesW(Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool RemoveFile(const std::string& path) { return ::DeleteFileW(Wide(path).c_str()) != 0; }

bool RenameFile(const std::string& from, const std::string& to) {
  // A running program may be renamed (its image stays mapped under the new name), which
  // the self-update relies on; MOVEFILE_COPY_ALLOWED is left out so a rename never turns
  // into a slow copy across volumes.
  return ::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool ReplaceFileAtomically(const std::string& path, const std::string& content) {
  const std::wstring target = Wide(path);
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  // A rename would replace a file that may not be written.
  if (exists && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    errno = EACCES;
    return false;
  }
  const std::wstring temp = target + L".tmp-" + std::to_wstring(::GetCurrentProcessId());
  bool ok;
  {
    // A file that is made here gets the protected access list of the program's files
    // (FileSecurityWin32.h); ReplaceFileW below keeps the rights of one that existed, which
    // an administrator may have set on purpose (dravo.ini is shared with the ERP's users).
    Handle file(win32::CreateProtectedFile(temp.c_str()));
    if (!file) {
      SetErrnoFromLastError();
      return false;
    }
    ok = WriteAll(file.get(), content) && ::FlushFileBuffers(file.get());
    if (!ok) SetErrnoFromLastError();
  }
  if (ok) {
    // ReplaceFileW keeps the target's attributes and security; a missing target (or a
    // file system that cannot replace) falls back to a plain move over it.
    ok = exists && ::ReplaceFileW(target.c_str(), temp.c_str(), nullptr,
                                  REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
    if (!ok)
      ok = ::MoveFileExW(temp.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!ok) SetErrnoFromLastError();
  }
  if (!ok) {
    const int error = errno;
    ::DeleteFileW(temp.c_str());
    errno = error;
  }
  return ok;
}

long long FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!Attributes(path, data)) return -1;
  return static_cast<long long>((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) |
                                data.nFileSizeLow);
}

bool MakeExecutable(const std::string& path) { return FileExists(path); }

bool SetFileModificationTime(const std::string& path, std::int64_t unixSeconds) {
  Handle file(::CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return false;
  // FILETIME counts 100 ns steps from 1601-01-01; the Unix epoch is 11644473600 s later.
  const unsigned long long ticks =
      static_cast<unsigned long long>(unixSeconds + 11644473600LL) * 10000000ULL;
  FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  return ::SetFileTime(file.get(), nullptr, nullptr, &written) != 0;
}

bool SetFilePermissions(const std::string& path, unsigned) { return PathExists(path); }

bool SetDosAttributes(const std::string& path, unsigned attributes) {
  // Read-only, hidden, system and archive; the directory and volume bits describe the
  // entry and cannot be set.
  DWORD value = attributes & 0x27u;
  if (value == 0) value = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileAttributesW(Wide(path).c_str(), value) != 0;
}

bool CreatePrivateFile(const std::string& path, const std::string& content) {
  win32::OwnerOnlySecurity security;
  if (!security.attributes()) return false;
  const std::wstring name = Wide(path);
  bool ok;
  {
    Handle file(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    ok = WriteAll(file.get(), content) && ::FlushFileBuffers(file.get());
  }
  if (!ok) ::DeleteFileW(name.c_str());
  return ok;
}

std::string ExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return "";
    if (n < buffer.size()) return win32::Utf8(buffer.data(), n);
    if (buffer.size() >= 32768) return "";
    buffer.resize(buffer.size() * 2);
  }
}

std::string ComputerName() {
  // The NetBIOS name: upper case, at most 15 characters, as the system shows it.
  wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(buffer, &size)) return "";
  return win32::Utf8(buffer, size);
}

char PathSeparator() { return '\\'; }

std::string ExecutableFileName(const std::string& baseName) { return baseName + ".exe"; }

std::string ExecutableFolder() {
  std::string exe = ExecutablePath();
  const std::size_t slash = exe.find_last_of("/\\");
  if (slash == std::string::npos) return std::string(".") + PathSeparator();
  return exe.substr(0, slash + 1);
}

}  // namespace mirevo
