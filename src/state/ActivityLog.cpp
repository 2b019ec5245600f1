/*
 * Loads and saves backup.log, detecting the encoding from a byte-order mark and converting between
 * it and UTF-8 lines in memory. Decode records the encoding it found, so that Encode, called by
 * save, writes the file back in that same encoding.
 */
#include "state/ActivityLog.h"

#include <cerrno>
#include <cstring>

#include "core/Error.h"
#include "core/Text.h"
#include "platform/Files.h"

namespace mirevo {
namespace {

// Reads code units from start in pairs. A trailing odd byte is dropped, and a high surrogate
// without a following low one is passed on as it stands.
std::string Utf16ToUtf8(const std::string& bytes, std::size_t start, bool littleEndian) {
  std::u32string cps;
  for (std::size_t i = start; i + 1 < bytes.size(); i += 2) {
    const unsigned char a = static_cast<unsigned char>(bytes[i]);
    const unsigned char b = static_cast<unsigned char>(bytes[i + 1]);
    char32_t unit =
        littleEndian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      const unsigned char c = static_cast<unsigned char>(bytes[i + 2]);
      const unsigned char d = static_cast<unsigned char>(bytes[i + 3]);
      const char32_t low =
          littleEndian ? static_cast<char32_t>(c | (d << 8)) : static_cast<char32_t>((c << 8) | d);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cps.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    cps.push_back(unit);
  }
  return EncodeUtf8(cps);
}

std::string Utf8ToUtf16(const std::string& utf8, bool littleEndian) {
  std::string out;
  auto put = [&](char32_t unit) {
    const char hi = static_cast<char>((unit >> 8) & 0xFF);
    const char lo = static_cast<char>(unit & 0xFF);
    if (littleEndian) {
      out.push_back(lo);
      out.push_back(hi);
    } else {
      out.push_back(hi);
      out.push_back(lo);
    }
  };
  for (char32_t cp : DecodeUtf8(utf8)) {
    // This reverses the pairing in Utf16ToUtf8: U+1F600 minus 0x10000 is 0xF600, which gives D83D
    // and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> ActivityLog::Decode(const std::string& bytes, LogEncoding& encoding) {
  std::string text;
  // The UTF-8 mark is tested first. compare with a count past the end compares only the bytes that
  // are there, so a file shorter than a mark falls through to Windows-1252.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    encoding = LogEncoding::Utf8Bom;
    text = bytes.substr(3);
  } else if (bytes.compare(0, 2, "\xFF\xFE") == 0) {
    encoding = LogEncoding::Utf16LeBom;
    text = Utf16ToUtf8(bytes, 2, true);
  } else if (bytes.compare(0, 2, "\xFE\xFF") == 0) {
    encoding = LogEncoding::Utf16BeBom;
    text = Utf16ToUtf8(bytes, 2, false);
  } else {
    encoding = LogEncoding::Windows1252;
    text = Windows1252ToUtf8(bytes);
  }
  return SplitLines(text);
}

std::string ActivityLog::Encode(const std::vector<std::string>& lines, LogEncoding encoding) {
  std::string text;
  // Every line, the last included, ends with CR LF, whatever endings the loaded file had.
  for (const std::string& line : lines) text += line + "\r\n";
  switch (encoding) {
    case LogEncoding::Utf8Bom:
      return "\xEF\xBB\xBF" + EncodeUtf8(DecodeUtf8(text));
    case LogEncoding::Utf16LeBom:
      return std::string("\xFF\xFE") + Utf8ToUtf16(text, true);
    case LogEncoding::Utf16BeBom:
      return std::string("\xFE\xFF") + Utf8ToUtf16(text, false);
    case LogEncoding::Windows1252:
      break;
  }
  // A file loaded without a mark is written back in the legacy code page.
  return Utf8ToWindows1252(text);
}

void ActivityLog::load(const std::string& path) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes))
    throw Error("Cannot open file \"" + path + "\". " + std::strerror(errno));
  lines_ = Decode(bytes, encoding_);
}

void ActivityLog::save(const std::string& path) const {
  if (!ReplaceFileAtomically(path, Encode(lines_, encoding_)))
    throw Error("Cannot create file \"" + path + "\". " + std::strerror(errno));
}

}  // namespace mirevo
