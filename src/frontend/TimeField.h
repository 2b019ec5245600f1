#pragma once

#include <string>

namespace mirevo {

// The time field's rule: what a key does to its text. The field holds "HH:MM", five
// characters: the first hour digit may stay blank, the other three positions take a digit,
// the ":" stays in place, and an unfilled position is a blank. It is the rule of an input
// mask "09:99" with a blank for the unfilled position:
// - a typed character first clears the selection, then lands at the caret if it fits there;
//   a ":" typed in the hours moves the caret to the minutes; a character that fits nowhere
//   is refused (a beep), as is any character at the end;
// - Backspace and Delete clear the selection, or the position before or at the caret, to a
//   blank; the ":" is never cleared;
// - a pasted text is typed at once, character by character, from the caret;
// - the caret never rests on the ":" after a key, it passes on to the minutes.
// The text is laid out (a lone hour digit right-aligned) only when the edit ends: see
// TimeFieldEditing.
struct TimeFieldKey {
  enum Kind { Character, Backspace, Delete, Paste } kind;
  std::string text;  // Character: the one character typed (UTF-8); Paste: the pasted text

  static TimeFieldKey Typed(std::string character) { return {Character, std::move(character)}; }
  static TimeFieldKey Pasted(std::string text) { return {Paste, std::move(text)}; }
};

struct TimeFieldState {
  std::string text;
  int selectionStart = 0;  // the caret when the selection is empty
  int selectionEnd = 0;

  bool operator==(const TimeFieldState&) const = default;
};

struct TimeFieldEdit {
  TimeFieldState state;  // after the key: the selection is empty, at the caret
  bool beep = false;     // the key was refused: nothing it carried fitted
};

// A text that is not five characters with ":" in the middle is first laid out as the field
// holds it (Scheduler::FieldText); the selection is clamped to the text, in either order.
TimeFieldEdit EditTimeField(const TimeFieldState& before, const TimeFieldKey& key);

}  // namespace mirevo
