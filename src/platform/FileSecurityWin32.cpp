#include "platform/FileSecurityWin32.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/TextWin32.h"

namespace mirevo::win32 {

ProtectedFileSecurity::ProtectedFileSecurity() {
  const std::wstring account = CurrentAccountSid();
  if (account.empty()) return;
  // "P": protected, nothing inherited; "FA": full access; "SY": SYSTEM; "BA": the
  // built-in Administrators group.
  const std::wstring sddl = L"D:P(A;;FA;;;" + account + L")(A;;FA;;;SY)(A;;FA;;;BA)";
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor_, nullptr)) {
    descriptor_ = nullptr;
    return;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

ProtectedFileSecurity::~ProtectedFileSecurity() {
  if (descriptor_) ::LocalFree(descriptor_);
}

bool ProtectedFileSecurity::applyTo(HANDLE file) const {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!descriptor_ || !::GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted) ||
      !present)
    return false;
  const DWORD rc = ::SetSecurityInfo(
      file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) ::SetLastError(rc);
  return rc == ERROR_SUCCESS;
}

HANDLE CreateProtectedFile(const wchar_t* path, DWORD extraShare) {
  ProtectedFileSecurity security;
  if (!security.attributes()) return INVALID_HANDLE_VALUE;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | extraShare;
  auto createNew = [&] {
    return ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, share, security.attributes(),
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE file = createNew();
  if (file != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS) return file;
  // The descriptor applies only to a file that is created: one that exists (the dump of
  // the previous run, with the rights an earlier version gave it) is made anew.
  if (::DeleteFileW(path)) return createNew();
  // One that cannot be deleted (another program holds it without sharing its deletion) is
  // emptied and given the list through its handle.
  const DWORD deleteError = ::GetLastError();
  file = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE | WRITE_DAC, share, nullptr,
                       TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ::SetLastError(deleteError);
    return file;
  }
  if (!security.applyTo(file)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    ::SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

}  // namespace mirevo::win32
