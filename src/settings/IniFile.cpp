/*
 * Reads and writes single INI values by splitting the whole file into lines that keep their own
 * endings. LerIni returns the first matching key in any section of that name. GravarIni changes or
 * adds one line in the first such section and writes every other line back as it was.
 */
#include "settings/IniFile.h"

#include <string_view>
#include <vector>

#include "core/Error.h"
#include "core/Text.h"
#include "platform/Files.h"

namespace mirevo {
namespace {

// Counted in UTF-8 characters, not bytes, by CutToChars.
constexpr std::size_t kMaxValueChars = 2047;

// Blanks and tabs around names and values, as the profile functions strip them.
std::string StripBlanks(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

struct Line {
  std::string text;    // without its line end
  std::string ending;  // "\r\n", "\n", "\r" or "" for the last line
};

// CR LF, a lone CR or a lone LF ends a line. Empty content gives no lines, and a trailing line end
// adds no empty line: "a" CR LF "b" gives two lines, the second with an empty ending.
std::vector<Line> SplitKeepingEnds(const std::string& content) {
  std::vector<Line> lines;
  std::size_t i = 0;
  while (i < content.size()) {
    std::size_t j = i;
    while (j < content.size() && content[j] != '\r' && content[j] != '\n') ++j;
    Line line{content.substr(i, j - i), ""};
    if (j < content.size()) {
      if (content[j] == '\r' && j + 1 < content.size() && content[j + 1] == '\n') {
        line.ending = "\r\n";
        j += 2;
      } else {
        line.ending = std::string(1, content[j]);
        ++j;
      }
    }
    lines.push_back(std::move(line));
    i = j;
  }
  return lines;
}

// The section name when the line is a section header.
bool SectionOf(const std::string& text, std::string& name) {
  const std::string t = StripBlanks(text);
  // Text after the closing bracket is ignored, so "[x] y" names section x; an unclosed "[x" is not
  // a header.
  if (t.size() < 2 || t.front() != '[') return false;
  const std::size_t close = t.find(']');
  if (close == std::string::npos) return false;
  name = StripBlanks(std::string_view(t).substr(1, close - 1));
  return true;
}

// The key name and the raw value when the line is "key=value".
bool KeyOf(const std::string& text, std::string& key, std::string& value) {
  // The key ends at the first '=', so the value keeps any later '=' signs; a line like "=x" has no
  // key and is not a key line.
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos) return false;
  key = StripBlanks(std::string_view(text).substr(0, eq));
  value = std::string(text.substr(eq + 1));
  return !key.empty();
}

std::string CutToChars(const std::string& utf8, std::size_t maxChars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // A byte of the form 10xxxxxx continues a character and every other byte starts one; the cut
    // falls before the start of character maxChars+1.
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      if (chars == maxChars) return utf8.substr(0, i);
      ++chars;
    }
  }
  return utf8;
}

}  // namespace

std::string LerIni(const std::string& path, const std::string& section, const std::string& key) {
  std::string content;
  if (!ReadWholeFile(path, content)) return "";
  bool inSection = false;
  for (const Line& line : SplitKeepingEnds(content)) {
    std::string name;
    if (SectionOf(line.text, name)) {
      // A later header of the same name switches matching back on, so the keys of a repeated
      // section are searched too.
      inSection = EqualsIgnoreCaseAscii(name, section);
      continue;
    }
    if (!inSection) continue;
    std::string lineKey, raw;
    if (!KeyOf(line.text, lineKey, raw) || !EqualsIgnoreCaseAscii(lineKey, key)) continue;
    std::string value = StripBlanks(raw);
    // Only one pair of equal quotes at both ends is removed; a value like "a' or a lone quote
    // stays as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return CutToChars(value, kMaxValueChars);
  }
  return "";
}

void GravarIni(const std::string& path, const std::string& section, const std::string& key,
               const std::string& value) {
  std::string content;
  const bool existed = ReadWholeFile(path, content);
  // A file that exists but cannot be read raises, instead of being replaced by a new file holding
  // only this key.
  if (!existed && PathExists(path)) throw Error("Unable to write to " + path);

  std::vector<Line> lines = SplitKeepingEnds(content);
  // The file's own line end for the lines we add; CR LF for a new file.
  std::string eol = "\r\n";
  for (const Line& l : lines)
    if (!l.ending.empty()) {
      eol = l.ending;
      break;
    }

  const std::string newLine = key + "=" + value;
  bool inSection = false;
  bool sectionFound = false;
  std::size_t insertAt = lines.size();  // after the last key line of the section
  bool replaced = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    if (SectionOf(lines[i].text, name)) {
      // Only the first matching section is edited; a repeated section later in the file is never
      // reached.
      if (inSection) break;  // the section ended
      inSection = EqualsIgnoreCaseAscii(name, section);
      if (inSection) {
        sectionFound = true;
        insertAt = i + 1;
      }
      continue;
    }
    if (!inSection) continue;
    std::string lineKey, raw;
    if (KeyOf(lines[i].text, lineKey, raw)) {
      if (EqualsIgnoreCaseAscii(lineKey, key)) {
        lines[i].text = newLine;
        replaced = true;
        break;
      }
      // insertAt moves past key lines and other non-blank lines only, so blank lines closing the
      // section stay below the new key.
      insertAt = i + 1;
    } else if (!StripBlanks(lines[i].text).empty()) {
      insertAt = i + 1;
    }
  }

  if (!replaced) {
    // An unterminated last line gets the file's line end, so that the added line does not join it.
    if (!lines.empty() && lines.back().ending.empty()) lines.back().ending = eol;
    if (sectionFound) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), Line{newLine, eol});
    } else {
      lines.push_back(Line{"[" + section + "]", eol});
      lines.push_back(Line{newLine, eol});
    }
  }

  std::string out;
  for (const Line& l : lines) out += l.text + l.ending;
  if (!ReplaceFileAtomically(path, out)) throw Error("Unable to write to " + path);
}

}  // namespace mirevo
