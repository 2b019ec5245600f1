#include <windows.h>

#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace mirevo::test {

// A file is held as another program holding it open without sharing would hold it: it
// can be neither deleted nor replaced. A folder is not held (held() is false).
Unchangeable::Unchangeable(const std::string& path) : path_(path) {
  const HANDLE h = ::CreateFileW(FileSystemPath(path).c_str(), GENERIC_READ, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  if ((::GetFileAttributesW(FileSystemPath(path).c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(h);
    return;
  }
  handle_ = h;
  immutable_ = true;
}

Unchangeable::~Unchangeable() {
  if (handle_) ::CloseHandle(handle_);
}

}  // namespace mirevo::test
