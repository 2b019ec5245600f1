#include "platform/RunLock.h"

#ifdef _WIN32

#include <windows.h>

#include "core/Error.h"

namespace mirevo {

namespace {

std::wstring WidePath(const std::string& utf8) {
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

}  // namespace

bool RunLock::tryAcquire(const std::string& path) {
  release();
  // No sharing at all: while this handle is open, every other open of the file fails
  // with a sharing violation. The system closes the handle when the process ends, however
  // it ends. Not inheritable, so the dump tool never holds it.
  const HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return false;
    throw Error("Cannot create file \"" + path + "\". Windows error " + std::to_string(error));
  }
  handle_ = static_cast<long long>(reinterpret_cast<INT_PTR>(h));
  return true;
}

void RunLock::release() noexcept {
  if (handle_ == kNone) return;
  CloseHandle(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(handle_)));
  handle_ = kNone;
}

}  // namespace mirevo

#endif
