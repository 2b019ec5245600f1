#include "frontend/TimeField.h"

#include <algorithm>

#include "schedule/Scheduler.h"

namespace mirevo {

namespace {

constexpr int kLength = 5;
constexpr int kSeparator = 2;  // the position of ":"
constexpr char kBlank = ' ';

// Whether character c may stand at position i: the first hour digit may be blank.
bool Fits(char c, int i) {
  if (i == kSeparator) return false;
  if (c >= '0' && c <= '9') return true;
  return c == kBlank && i == 0;
}

// The first position from `from` on that holds a digit or a blank (not the ":"); the end
// when there is none.
int NextEditable(int from) {
  for (int i = from; i < kLength; ++i)
    if (i != kSeparator) return i;
  return kLength;
}

// The last position at or before `from` that is not the ":"; 0 when there is none.
int PreviousEditable(int from) {
  for (int i = from; i >= 0; --i)
    if (i != kSeparator) return i;
  return 0;
}

void Clear(std::string& text, int start, int end) {
  for (int i = start; i < end && i < kLength; ++i)
    if (i != kSeparator) text[static_cast<std::size_t>(i)] = kBlank;
}

// What typing `typed` at `caret` writes over the text from the caret on: each character
// that fits where it lands takes that place; a ":" in the hours carries on after the ":";
// a character that fits further on (a blank fits only the first position) goes there,
// keeping what stands between; any other is dropped.
std::string Laid(const std::string& text, int caret, const std::string& typed) {
  std::string laid;
  int i = caret;
  for (std::size_t k = 0; k < typed.size() && i < kLength;) {
    const char c = typed[k];
    if (i == kSeparator) {
      laid += ':';
      if (c == ':') ++k;
      ++i;
      continue;
    }
    if (Fits(c, i)) {
      laid += c;
      ++i;
    } else if (c == ':' && i < kSeparator) {
      laid +=
          text.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(kSeparator - i + 1));
      i = kSeparator + 1;
    } else {
      for (int n = i + 1; n < kLength; ++n)
        if (Fits(c, n)) {
          laid += text.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(n - i));
          laid += c;
          i = n + 1;
          break;
        }
    }
    ++k;
  }
  return laid;
}

}  // namespace

TimeFieldEdit EditTimeField(const TimeFieldState& before, const TimeFieldKey& key) {
  std::string text = before.text;
  if (text.size() != kLength || text[kSeparator] != ':') text = Scheduler::FieldText(text);
  int start = std::clamp(std::min(before.selectionStart, before.selectionEnd), 0, kLength);
  int end = std::clamp(std::max(before.selectionStart, before.selectionEnd), 0, kLength);
  const bool selection = start != end;

  TimeFieldEdit edit;
  int caret = start;
  switch (key.kind) {
    case TimeFieldKey::Backspace:
      if (selection) {
        Clear(text, start, end);
      } else if (caret > 0) {
        caret = PreviousEditable(caret - 1);
        Clear(text, caret, caret + 1);
      }
      break;
    case TimeFieldKey::Delete:
      if (selection) {
        Clear(text, start, end);
      } else if (caret < kLength) {
        // On the ":" (a click can put the caret there) Delete clears the minutes' first
        // digit, as it would after the ":".
        caret = NextEditable(caret);
        Clear(text, caret, caret + 1);
      }
      break;
    case TimeFieldKey::Character:
    case TimeFieldKey::Paste: {
      Clear(text, start, end);
      const std::string laid = Laid(text, caret, key.text);
      if (laid.empty() && !key.text.empty()) edit.beep = true;
      text.replace(static_cast<std::size_t>(caret), laid.size(), laid);
      caret = NextEditable(caret + static_cast<int>(laid.size()));
      break;
    }
  }
  edit.state = {text, caret, caret};
  return edit;
}

}  // namespace mirevo
