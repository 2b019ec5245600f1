#include <gtest/gtest.h>

#include "frontend/TimeField.h"

namespace mirevo {
namespace {

// One key on a field: the text, the selection (start, end), the key; what the field then
// holds, where the caret stands, and whether the key was refused.
struct Case {
  const char* text;
  int start, end;
  TimeFieldKey key;
  const char* after;
  int caret;
  bool beep;
};

TimeFieldKey Type(const char* c) { return TimeFieldKey::Typed(c); }
TimeFieldKey Paste(const char* text) { return TimeFieldKey::Pasted(text); }
const TimeFieldKey kBackspace{TimeFieldKey::Backspace, ""};
const TimeFieldKey kDelete{TimeFieldKey::Delete, ""};

TEST(EditTimeField, EachKeyAsTheMaskedFieldTakesIt) {
  const Case cases[] = {
      // Typing: a digit takes the place at the caret; the caret passes over the ":".
      {"  :  ", 0, 0, Type("1"), "1 :  ", 1, false},
      {"1 :  ", 1, 1, Type("2"), "12:  ", 3, false},
      {"12:  ", 3, 3, Type("3"), "12:3 ", 4, false},
      {"12:3 ", 4, 4, Type("4"), "12:34", 5, false},
      {"12:34", 5, 5, Type("5"), "12:34", 5, true},   // at the end: refused
      {"22:00", 2, 2, Type("5"), "22:50", 4, false},  // on the ":" (a click): the minutes
      {"22:00", 0, 0, Type("x"), "22:00", 0, true},   // no letter anywhere
      {"22:00", 0, 0, Type("\xC3\xA9"), "22:00", 0, true},
      // A blank fits the first hour digit only.
      {"22:00", 0, 0, Type(" "), " 2:00", 1, false},
      {"22:00", 1, 1, Type(" "), "22:00", 1, true},
      {"22:00", 3, 3, Type(" "), "22:00", 3, true},
      // ":" in the hours moves on to the minutes; in the minutes it is refused.
      {"22:00", 0, 0, Type(":"), "22:00", 3, false},
      {"22:00", 1, 1, Type(":"), "22:00", 3, false},
      {"22:00", 3, 3, Type(":"), "22:00", 3, true},
      // A selection is cleared first, whatever the key then does.
      {"22:00", 0, 5, Type("9"), "9 :  ", 1, false},
      {"22:00", 1, 4, Type("7"), "27: 0", 3, false},
      {"22:00", 4, 1, Type("7"), "27: 0", 3, false},  // selected backwards
      {"22:00", 0, 5, Type("x"), "  :  ", 0, true},
      // Backspace clears the position before the caret, skipping the ":".
      {"22:00", 5, 5, kBackspace, "22:0 ", 4, false},
      {"22:00", 3, 3, kBackspace, "2 :00", 1, false},
      {"22:00", 2, 2, kBackspace, "2 :00", 1, false},
      {"22:00", 1, 1, kBackspace, " 2:00", 0, false},
      {"22:00", 0, 0, kBackspace, "22:00", 0, false},
      {"22:00", 1, 4, kBackspace, "2 : 0", 1, false},
      {"22:00", 0, 5, kBackspace, "  :  ", 0, false},
      // Delete clears the position at the caret; the caret stays.
      {"22:00", 0, 0, kDelete, " 2:00", 0, false},
      {"22:00", 1, 1, kDelete, "2 :00", 1, false},
      {"22:00", 4, 4, kDelete, "22:0 ", 4, false},
      {"22:00", 5, 5, kDelete, "22:00", 5, false},
      {"22:00", 2, 2, kDelete, "22: 0", 3, false},  // on the ":" (a click): the minutes
      {"22:00", 1, 4, kDelete, "2 : 0", 1, false},
      {"22:00", 0, 5, kDelete, "  :  ", 0, false},
      // Paste: the text typed at once from the caret, over the selection.
      {"22:00", 0, 5, Paste("12:34"), "12:34", 5, false},
      {"22:00", 0, 5, Paste("1234"), "12:34", 5, false},
      {"22:00", 0, 5, Paste("8:30"), "8 :30", 5, false},
      {"22:00", 0, 5, Paste(" 8:30"), " 8:30", 5, false},
      {"22:00", 0, 0, Paste("7"), "72:00", 1, false},
      {"22:00", 3, 3, Paste("456"), "22:45", 5, false},
      {"22:00", 0, 5, Paste("ab"), "  :  ", 0, true},
      {"22:00", 0, 0, Paste(""), "22:00", 0, false},
      // A text that the field would not hold is laid out first.
      {"", 0, 0, Type("1"), "1 :  ", 1, false},
      {"8:30", 0, 0, Type("0"), "08:30", 1, false},
      {"22:00", 9, 9, kBackspace, "22:0 ", 4, false},  // a caret past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" [" + std::to_string(c.start) + "," +
                 std::to_string(c.end) + "] key " + std::to_string(c.key.kind) + " \"" +
                 c.key.text + "\"");
    const TimeFieldEdit edit = EditTimeField({c.text, c.start, c.end}, c.key);
    EXPECT_EQ(edit.state.text, c.after);
    EXPECT_EQ(edit.state.selectionStart, c.caret);
    EXPECT_EQ(edit.state.selectionEnd, c.caret);
    EXPECT_EQ(edit.beep, c.beep);
  }
}

// Keys one after another, as the operator types them: the result of each is the state
// of the next.
TEST(EditTimeField, TypedSequences) {
  struct Sequence {
    const char* text;
    int start, end;
    const char* keys;  // '<' Backspace, '>' Delete, any other character typed
    const char* after;
    int beeps;
  } sequences[] = {
      {"  :  ", 0, 0, "0x9:15", "09:15", 2},  // a letter and a ":" in the minutes refused
      {"  :  ", 0, 0, "9:15", "9 :15", 0},    // a lone hour digit, laid out at the edit's end
      {"22:00", 0, 5, "0830", "08:30", 0},   {"22:00", 5, 5, "<<<<<<", "  :  ", 0},
      {"22:00", 0, 0, ">>>>>>", " 2:00", 0},  // Delete leaves the caret where it is
      {"12:34", 0, 0, "123456", "12:34", 2},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(std::string(s.text) + " + " + s.keys);
    TimeFieldState state{s.text, s.start, s.end};
    int beeps = 0;
    for (const char* k = s.keys; *k; ++k) {
      const TimeFieldKey key = *k == '<'   ? kBackspace
                               : *k == '>' ? kDelete
                                           : TimeFieldKey::Typed(std::string(1, *k));
      const TimeFieldEdit edit = EditTimeField(state, key);
      state = edit.state;
      beeps += edit.beep ? 1 : 0;
    }
    EXPECT_EQ(state.text, s.after);
    EXPECT_EQ(beeps, s.beeps);
  }
}

}  // namespace
}  // namespace mirevo
