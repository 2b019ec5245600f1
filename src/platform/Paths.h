#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

// Paths for the standard library. The program keeps every path as UTF-8 text; the
// standard library's narrow calls would read it in the ANSI code page on Windows, so
// code outside src/platform hands paths to std::filesystem, the file streams and
// fopen through these.
namespace mirevo {

// The UTF-8 path as a std::filesystem::path (UTF-16 inside on Windows).
std::filesystem::path FileSystemPath(const std::string& utf8Path);
// A std::filesystem::path as UTF-8 text.
std::string Utf8Path(const std::filesystem::path& path);
// std::fopen for a UTF-8 path; nullptr (with errno) on failure.
std::FILE* OpenFile(const std::string& utf8Path, const char* mode);

}  // namespace mirevo
