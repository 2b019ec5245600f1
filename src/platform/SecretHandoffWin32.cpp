// Handing a small secret to a started program by a name it opens (Windows; the POSIX form
// is SecretHandoff.cpp): always a private file, held open until it is removed.
#include <atomic>
#include <string>

#include "core/Error.h"
#include "platform/Process.h"
#include "platform/TextWin32.h"

namespace mirevo {

using win32::ErrorText;
using win32::Handle;
using win32::Wide;

namespace {

std::atomic<unsigned> secretCounter{0};

// The user's temporary folder in its short form, which has no letters outside ASCII: a
// program with a narrow main() receives its arguments in the ANSI code page, and a user
// name such as "João" might not survive that.
std::wstring TemporaryFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) throw Error("Cannot find the temporary folder.");
  std::wstring folder(buffer, n);
  wchar_t shortName[MAX_PATH + 1] = {};
  const DWORD s = ::GetShortPathNameW(folder.c_str(), shortName, MAX_PATH + 1);
  if (s > 0 && s <= MAX_PATH) folder.assign(shortName, s);
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  return folder;
}

}  // namespace

constexpr const wchar_t* kSecretPattern = L"mirevo-*.cnf";

void SecretHandoff::removeLeftovers() noexcept {
  try {
    const std::wstring folder = TemporaryFolder();
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW((folder + kSecretPattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
      if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        continue;
      // Its process holds it open, refusing deletion, until it removes it: the deletion
      // succeeds only for the file of a process that has ended.
      ::DeleteFileW((folder + found.cFileName).c_str());
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  } catch (...) {
  }
}

SecretHandoff::SecretHandoff(const std::string& content, Channel) {
  removeLeftovers();
  // Pipes cannot be opened by name here the way /dev/fd/N can, and a dump tool cannot be
  // counted on to read one: every channel is the private file.
  const std::wstring folder = TemporaryFolder();
  win32::OwnerOnlySecurity security;
  if (!security.attributes()) throw Error("Cannot make a private file's security.");
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = folder + L"mirevo-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(secretCounter.fetch_add(1)) + L"-" +
                              std::to_wstring(::GetTickCount64() % 100000) + L".cnf";
    // The handle stays open until the file is removed: it lets the program read the file
    // (sharing reading) and keeps everyone from deleting it meanwhile (see removeLeftovers).
    Handle file(::CreateFileW(
        name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, security.attributes(), CREATE_NEW,
        FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (!file) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      throw Error("Cannot create a temporary file. " + ErrorText(::GetLastError()));
    }
    DWORD written = 0;
    const bool ok =
        content.empty() || (::WriteFile(file.get(), content.data(),
                                        static_cast<DWORD>(content.size()), &written, nullptr) &&
                            written == content.size());
    const DWORD error = ::GetLastError();
    if (!ok) {
      file.reset();
      ::DeleteFileW(name.c_str());
      throw Error("Cannot write file \"" + win32::Utf8(name) + "\". " + ErrorText(error));
    }
    path_ = win32::Utf8(name);
    fileLeft_ = true;
    holder_ = static_cast<long long>(reinterpret_cast<INT_PTR>(file.release()));
    return;
  }
  throw Error("Cannot create a temporary file.");
}

SecretHandoff::~SecretHandoff() {
  releaseAfterRead();
  // Still open in the program (which has ended by now, or was left behind by a failure):
  // the next run's clean-up removes it, the holder being gone.
}

void SecretHandoff::releaseAfterStart() {}

void SecretHandoff::releaseAfterRead() noexcept {
  if (!fileLeft_) return;
  if (holder_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(holder_)));
  holder_ = -1;
  // Refused only while the program still holds the file open: tried again later.
  if (::DeleteFileW(Wide(path_).c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND)
    fileLeft_ = false;
}

}  // namespace mirevo
