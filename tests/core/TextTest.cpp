/*
 * Tests the text helpers: line splitting, conversion between UTF-8 and the single-byte
 * Windows-1252 and Latin-1 codings, trimming and ASCII upper-casing. It then tests the default
 * error box text and the reading of nested exceptions.
 */
#include <gtest/gtest.h>

#include "core/Text.h"

namespace mirevo {
namespace {

// CRLF, LF or CR each end a line, and a final break adds no empty line, so "\n" gives one empty
// line.
TEST(Text, SplitLinesKeepsInnerEmptyLinesAndDropsTheFinalBreak) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"\n", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitLines(c.text), c.lines) << c.text;
}

// Each character the target coding lacks becomes one '?'. The euro sign has a Windows-1252 byte
// but no Latin-1 one.
TEST(Text, Windows1252RoundTripsItsCharactersAndReplacesOthers) {
  EXPECT_EQ(Utf8ToWindows1252("São €"), "S\xE3o \x80");
  EXPECT_EQ(Windows1252ToUtf8("S\xE3o \x80"), "São €");
  EXPECT_EQ(Utf8ToWindows1252("日本"), "??");
  EXPECT_EQ(Utf8ToLatin1("ç€"), "\xE7?");
  EXPECT_EQ(Latin1ToUtf8("\xE7"), "ç");
}

TEST(Text, TrimRemovesBlanksAndControlCharacters) {
  EXPECT_EQ(Trim(" \t\x01 a b \r\n"), "a b");
  // Only ASCII letters change case; accented letters stay as they are.
  EXPECT_EQ(UpperAscii("Padaria São João"), "PADARIA SãO JOãO");
}

}  // namespace
}  // namespace mirevo

#include "core/Error.h"

namespace mirevo {
namespace {

// A full stop is added only when the last character sorts above '.'. Letters and digits get one;
// '.', '!', ')', a space or a line break do not. An empty message becomes ".".
TEST(DefaultErrorBox, AddsAFullStopOnlyAfterACharacterAboveIt) {
  struct Case {
    const char* message;
    const char* shown;
  } cases[] = {{"Falhou", "Falhou."},
               {"Falhou.", "Falhou."},
               {"Falhou!", "Falhou!"},
               {"(111)", "(111)"},
               {"fim ", "fim "},
               {"linha\r\n", "linha\r\n"},
               {"HTTP/1.1 404 Not Found", "HTTP/1.1 404 Not Found."},
               {"", "."}};
  for (const Case& c : cases) EXPECT_EQ(DefaultErrorBoxText(c.message), c.shown) << c.message;
}

// InnermostMessage follows the throw_with_nested chain down to the first exception thrown,
// skipping "externo".
TEST(DefaultErrorBox, ShowsTheInnermostMessage) {
  try {
    try {
      throw Error("interno");
    } catch (...) {
      std::throw_with_nested(Error("externo"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(InnermostMessage(e), "interno");
  }
}

}  // namespace
}  // namespace mirevo
