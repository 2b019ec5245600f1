#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/FileStreams.h"
#ifdef _WIN32
#include <windows.h>
#endif

namespace mirevo {
namespace {

// A failed write tells the real reason in the system's own words: a full disk on Windows
// was once told as the C runtime's "Invalid argument". (A disk that really fills up is
// made on Linux only, through /dev/full: Wine opens no link to a device.)
TEST(FileErrorText, IsTheSystemsTextForTheRealReason) {
#ifdef _WIN32
  for (const DWORD code : {ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL, ERROR_ACCESS_DENIED,
                           ERROR_SHARING_VIOLATION, ERROR_PATH_NOT_FOUND}) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    ASSERT_GT(n, 0u) << code;
    std::wstring system(buffer, n);
    ::LocalFree(buffer);
    while (!system.empty() && (system.back() == L'\n' || system.back() == L'\r' ||
                               system.back() == L' ' || system.back() == L'.'))
      system.pop_back();
    const std::string text = FileErrorText(static_cast<int>(code));
    std::string expected(system.size() * 3, '\0');
    expected.resize(static_cast<std::size_t>(::WideCharToMultiByte(
        CP_UTF8, 0, system.data(), static_cast<int>(system.size()), expected.data(),
        static_cast<int>(expected.size()), nullptr, nullptr)));
    EXPECT_EQ(text, expected) << code;
    EXPECT_NE(text, std::strerror(EINVAL)) << code;
  }
  // The two full-disk codes are told apart from every other reason.
  EXPECT_NE(FileErrorText(ERROR_DISK_FULL), FileErrorText(ERROR_ACCESS_DENIED));
#else
  EXPECT_EQ(FileErrorText(ENOSPC), "No space left on device");
  EXPECT_EQ(FileErrorText(EACCES), "Permission denied");
#endif
}

}  // namespace
}  // namespace mirevo
