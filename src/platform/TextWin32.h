#pragma once

// Text at the border of the Windows API: the program keeps every text in UTF-8, the
// system's wide calls take UTF-16. Only the Windows files of src/platform include this.
#include <windows.h>

#include <string>

namespace mirevo::win32 {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring Wide(const std::string& utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf8(const std::wstring& wide);
std::string Utf8(const wchar_t* wide, std::size_t length);

// The system's text for an error code, without the trailing period and line break.
std::string ErrorText(DWORD code);

// One owned handle; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The running account's SID as text ("S-1-5-21-...", or "S-1-5-18" for SYSTEM); empty when
// it cannot be read.
std::wstring CurrentAccountSid();

// A security descriptor that gives the current user, and nobody else, full access to a
// new file; the folder's inherited entries do not apply to it.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity();
  ~OwnerOnlySecurity();
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  // Null when the descriptor could not be made.
  SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace mirevo::win32
