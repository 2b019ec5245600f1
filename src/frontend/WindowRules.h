#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "frontend/Design.h"

namespace mirevo {

// Rules that every window of the program follows, written once here and tested without a
// window. A window asks them and shows the answer; it decides none of them itself.

// Timer1's interval: each tick asks the scheduler whether a run is due.
inline constexpr int kTickMilliseconds = 300;

// The buttons that would touch the connection or the files, disabled while an operation
// (start-up, backup run, save, update) is under way and enabled again at its end.
inline constexpr std::array<const char*, 3> kButtonsIdleOnly{"BitBtn1", "BitBtn2", "BitBtn3"};

// What the status line and the progress bar show. A transfer reports every 32 KiB, mostly
// the same text and percentage again: only a change reaches the screen. Any thread may ask.
class ShownIndicators {
 public:
  // The text to show, or nothing when the line shows it already. A status shown after the
  // seven-day alert's notice is in the line's own colour.
  std::optional<std::string> status(const std::string& text);
  // The percentage to show, held to 0-100, or nothing when the bar shows it already.
  std::optional<int> progress(int percent);

  // The seven-day alert's notice (WindowPort::setBackupAlert). A notice takes the status
  // line, in the alert's colour, and marks the last-backup labels until an empty notice
  // takes the alert away; then a status line that still shows the old notice shows its
  // design caption again, so that no stale alert stays in it. The text the line is to show,
  // or nothing when it keeps its text; either way the marks may have changed.
  std::optional<std::string> alert(const std::string& notice);
  // Whether the control of that design name is in the alert's colour now: the last-backup
  // labels while the alert holds, the status line while it shows the notice.
  bool alertMarks(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::string shownStatus_ = design::Find("Label3")->caption;
  bool alertHolds_ = false;
  bool statusIsAlert_ = false;  // the status line shows the alert's notice
  std::atomic<int> shownProgress_{0};
};

// The time field's editing state. While the operator types, the field shows the keys'
// result as it is (a lone hour digit stands before its blank: "8 :30"); when the edit ends
// (Return or Enter, the field loses the focus, or the save button is pressed, which ends it
// before it saves) the field shows its text laid out as a saved one is (" 8:30"). The
// scheduler does not point out an invalid time while an edit is under way.
class TimeFieldEditing {
 public:
  bool editing() const { return editing_; }
  // A key changed the field's text.
  void typed() { editing_ = true; }
  // The program set the field's text (start-up): no edit is under way.
  void set() { editing_ = false; }
  // The edit ends: the text the field is to show now, or nothing when it shows it already.
  std::optional<std::string> end(const std::string& fieldText);

 private:
  bool editing_ = false;  // typed in since the last end of an edit
};

}  // namespace mirevo
