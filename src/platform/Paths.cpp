/*
 * Turns the program's UTF-8 path text into std::filesystem::path through char8_t strings and back,
 * and opens files by UTF-8 path, using the wide path on Windows.
 */
#include "platform/Paths.h"

#include <cwchar>

namespace mirevo {

std::filesystem::path FileSystemPath(const std::string& utf8Path) {
  // A char8_t string is UTF-8 by definition, whatever the code page.
  return std::filesystem::path(std::u8string(utf8Path.begin(), utf8Path.end()));
}

std::string Utf8Path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::FILE* OpenFile(const std::string& utf8Path, const char* mode) {
#ifdef _WIN32
  // The mode is widened byte by byte, which holds because fopen mode letters are ASCII.
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(FileSystemPath(utf8Path).c_str(), wideMode.c_str());
#else
  // Elsewhere the UTF-8 bytes go to fopen unchanged.
  return std::fopen(utf8Path.c_str(), mode);
#endif
}

}  // namespace mirevo
