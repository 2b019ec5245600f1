#include "platform/RunLock.h"

#ifdef _WIN32

#include <chrono>
#include <thread>

#include "core/Error.h"
#include "platform/TextWin32.h"

namespace mirevo {

namespace {

// The byte that a holder locks: beyond any content, so that the lock keeps nobody from
// reading the file.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

}  // namespace

bool RunLock::tryAcquire(const std::string& path) {
  release();
  const std::wstring name = win32::Wide(path);
  // The exclusion is the lock of one byte below, which the system releases when the
  // process ends however it ends. The handle itself shares reading and writing, so a
  // program that merely holds the file open (an indexer, an antivirus scan) stops no run;
  // it denies deletion, so the file under the lock cannot be replaced by another. Read
  // access is all a lock needs. Not inheritable, so the dump tool never holds it.
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD error = ERROR_SUCCESS;
  // A program that opened the file without sharing holds it only for a moment.
  for (int attempt = 0; attempt < 20; ++attempt) {
    h = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    error = ::GetLastError();
    if (error != ERROR_SHARING_VIOLATION) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (h == INVALID_HANDLE_VALUE)
    throw Error("Não foi possível abrir o arquivo de bloqueio \"" + path + "\". " +
                win32::ErrorText(error));
  win32::Handle file(h);
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &at)) {
    error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
    throw Error("Não foi possível bloquear o arquivo \"" + path + "\". " + win32::ErrorText(error));
  }
  handle_ = static_cast<long long>(reinterpret_cast<INT_PTR>(file.release()));
  return true;
}

void RunLock::release() noexcept {
  if (handle_ == kNone) return;
  // Closing the handle releases its lock.
  ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(handle_)));
  handle_ = kNone;
}

}  // namespace mirevo

#endif
