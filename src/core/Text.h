#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Texts inside the program are UTF-8. These helpers convert at the edges
// (files in the legacy code page, 8-bit FTP names) and hold the small text rules
// that several layers share.
namespace mirevo {

// Removes blanks and control characters (codes up to 32) at both ends.
std::string Trim(std::string_view s);

// Raises only the ASCII letters a to z; every other character keeps its case.
std::string UpperAscii(std::string_view s);
std::string LowerAscii(std::string_view s);
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);

// UTF-8 to code points and back. Invalid bytes decode to U+FFFD.
std::u32string DecodeUtf8(std::string_view s);
std::string EncodeUtf8(std::u32string_view s);

// Windows-1252, the legacy code page of files such as backup.log.
// Characters the code page cannot represent become "?".
std::string Utf8ToWindows1252(std::string_view utf8);
std::string Windows1252ToUtf8(std::string_view bytes);

// 8-bit encoding of the FTP control connection before UTF-8 is accepted:
// a character below 256 is the byte of its code, any other character is "?".
std::string Utf8ToLatin1(std::string_view utf8);
std::string Latin1ToUtf8(std::string_view bytes);

// Splits at CR LF, a lone LF and a lone CR; a line end at the very end adds no line,
// empty lines in between stay.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace mirevo
