/*
 * Holds ASCII case and trimming rules, a UTF-8 codec, and conversions to and from two single-byte
 * encodings. DecodeUtf8 and EncodeUtf8 are the hub: each single-byte converter decodes UTF-8 into
 * code points before mapping them to bytes, or builds code points from bytes and then encodes
 * them. Invalid UTF-8 therefore surfaces as U+FFFD and then as "?". The Windows-1252 pair shares
 * one table for the bytes 0x80 to 0x9F.
 */
#include "core/Text.h"

namespace mirevo {

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

std::string UpperAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::string LowerAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  // Lengths are compared first; ASCII lowering never changes a length, so unequal sizes cannot
  // match.
  return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Every continuation byte must lie inside the text, so a sequence cut off at the end fails
    // here.
    bool ok = i + static_cast<std::size_t>(extra) < s.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, values above 0x10FFFF and surrogates are rejected. On failure only the lead
    // byte is consumed and the next bytes are read again as leads: the bytes C0 80 give two
    // U+FFFD, since a lone continuation byte falls to the else branch.
    if (!ok || (extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

std::string EncodeUtf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) {
    // Values that no UTF-8 sequence may carry are written as U+FFFD. U+00E9 takes the two-byte
    // branch: 0xC0|3 and 0x80|0x29 give 0xC3 0xA9.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

namespace {
// Code points of the bytes 0x80 to 0x9F in Windows-1252; 0 where the byte is undefined.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
}  // namespace

std::string Utf8ToWindows1252(std::string_view utf8) {
  std::string out;
  for (char32_t cp : DecodeUtf8(utf8)) {
    // These code points are the same byte in Windows-1252. Any other code point is looked up in
    // the table, where the byte is 0x80 plus its index; C1 controls and anything else not found
    // become "?".
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    char byte = '?';
    for (int k = 0; k < 32; ++k) {
      if (kCp1252High[k] != 0 && kCp1252High[k] == cp) {
        byte = static_cast<char>(0x80 + k);
        break;
      }
    }
    out.push_back(byte);
  }
  return out;
}

std::string Windows1252ToUtf8(std::string_view bytes) {
  std::u32string cps;
  cps.reserve(bytes.size());
  for (char c : bytes) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x80 && b <= 0x9F) {
      const char32_t mapped = kCp1252High[b - 0x80];
      // An undefined byte becomes the code point of its own value, so reading never drops a byte.
      cps.push_back(mapped != 0 ? mapped : static_cast<char32_t>(b));
    } else {
      cps.push_back(b);
    }
  }
  return EncodeUtf8(cps);
}

std::string Utf8ToLatin1(std::string_view utf8) {
  std::string out;
  for (char32_t cp : DecodeUtf8(utf8)) out.push_back(cp < 256 ? static_cast<char>(cp) : '?');
  return out;
}

std::string Latin1ToUtf8(std::string_view bytes) {
  std::u32string cps;
  for (char c : bytes) cps.push_back(static_cast<unsigned char>(c));
  return EncodeUtf8(cps);
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t i = 0;
  bool pending = false;  // text since the last line end
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(current);
      current.clear();
      pending = false;
      // A CR directly followed by LF is one line end: "a\r\n\nb\n" gives "a", "" and "b".
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current.push_back(c);
      pending = true;
    }
    ++i;
  }
  // Only text after the last line end adds a line, so "" gives no lines and "\n" gives one empty
  // line.
  if (pending) lines.push_back(current);
  return lines;
}

}  // namespace mirevo
