#pragma once

// The rights of the files the program writes on Windows. Only the Windows files of
// src/platform include this.
#include <windows.h>

namespace mirevo::win32 {

// The access list of everything the program writes that matters (the dump, the archive,
// the downloaded programs, the files the self-update unpacks, the settings and the
// activity log it creates): full control for the running account, SYSTEM and the
// Administrators group, and for nobody else. The list is protected: the folder's entries
// are not inherited, so a folder that lets every user modify its files (one made under
// C:\ grants that to Authenticated Users) gives nobody else access to the database's
// dump, nor the right to replace a program that a SYSTEM task runs.
//
// Given at creation through CreateFileW's SECURITY_ATTRIBUTES, so that the file never
// exists with the folder's rights, not even for a moment.
class ProtectedFileSecurity {
 public:
  ProtectedFileSecurity();
  ~ProtectedFileSecurity();
  ProtectedFileSecurity(const ProtectedFileSecurity&) = delete;
  ProtectedFileSecurity& operator=(const ProtectedFileSecurity&) = delete;

  // Null when the descriptor could not be made (GetLastError tells why); the caller then
  // creates nothing.
  SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }
  // Gives a file that existed already the same list, through a handle opened with
  // WRITE_DAC; false (GetLastError tells why) when it could not.
  bool applyTo(HANDLE file) const;

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Creates a file with the protected list and opens it for reading and writing; other
// programs may read and write it meanwhile. A file that existed is deleted and made anew,
// so that it gets the list too; one that cannot be deleted is emptied and given the list
// through its handle. INVALID_HANDLE_VALUE on failure, GetLastError telling why.
HANDLE CreateProtectedFile(const wchar_t* path, DWORD extraShare = 0);

}  // namespace mirevo::win32
