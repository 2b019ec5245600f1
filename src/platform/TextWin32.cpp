/*
 * Converts text between UTF-8 and the UTF-16 that the Windows API takes, turns system error codes
 * into short UTF-8 sentences, and builds a security descriptor that grants access to the current
 * account alone. Wide and Utf8 each call the system conversion twice, once to measure the result
 * and once to fill it. ErrorText builds on Utf8, and OwnerOnlySecurity builds on
 * CurrentAccountSid.
 */
#include "platform/TextWin32.h"

#include <sddl.h>

#include <vector>

namespace mirevo::win32 {

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  // A failed measurement yields an empty string rather than an error.
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

std::string Utf8(const wchar_t* wide, std::size_t length) {
  if (length == 0) return {};
  const int size = static_cast<int>(length);
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, size, text.data(), n, nullptr, nullptr);
  return text;
}

std::string Utf8(const std::wstring& wide) { return Utf8(wide.data(), wide.size()); }

std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n > 0 ? Utf8(buffer, n) : std::string();
  if (buffer) ::LocalFree(buffer);
  // Trailing line breaks, spaces and periods are stripped so that callers can put the text after
  // their own sentence, e.g. "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  // When the system has no text for the code, a numbered fallback keeps the message from being
  // empty.
  if (text.empty()) text = "System error " + std::to_string(code);
  return text;
}

std::wstring CurrentAccountSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid,
                                &text))
    return {};
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

OwnerOnlySecurity::OwnerOnlySecurity() {
  const std::wstring account = CurrentAccountSid();
  // Without an account the descriptor stays null and attributes_ is never filled in.
  if (account.empty()) return;
  // A protected DACL ("P") with one entry: full access ("FA") for the user.
  const std::wstring sddl = L"D:P(A;;FA;;;" + account + L")";
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor_, nullptr)) {
    descriptor_ = nullptr;
    return;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
  // LocalFree matches the allocation made by ConvertStringSecurityDescriptorToSecurityDescriptorW.
  if (descriptor_) ::LocalFree(descriptor_);
}

}  // namespace mirevo::win32
