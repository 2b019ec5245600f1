#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/Clock.h"

namespace mirevo {

// What one tick reads from the window.
struct SchedulerInputs {
  bool enabled = false;          // "Ativar backup"
  std::string timeText;          // the time field's text
  std::string lastBackupDate;    // Label4
  std::string lastBackupTime;    // Label5
  bool runInProgress = false;    // any run or operation, however it was started
  bool timeBeingEdited = false;  // the operator is typing in the time field
};

// The daily scheduler's rules. A tick starts a run in the half minute after the scheduled
// time (time-window rule) or when the newest recorded run belongs to an earlier day and was
// made no later in its day than the scheduled time (catch-up rule).
//
// On top of the two rules it remembers three things, so that the rules cannot misfire:
// - the time-window rule starts at most one run per scheduled time and day (a short run
//   that ends inside the half minute is not made again);
// - after a run that the rules started has failed, the rules wait before starting another,
//   5 minutes at first and doubling up to an hour. The pause is measured on the steady
//   clock, so setting the wall clock back does not stretch it; any successful run, the
//   operator's included, and a change of the settings end it;
// - a time field that holds digits but no time of day starts nothing and is pointed out
//   once per value, never while the operator is typing in it.
class Scheduler {
 public:
  enum class Start { None, TimeWindow, CatchUp };

  // Decides one tick. The clock is read anew at each comparison.
  Start tick(const SchedulerInputs& in, const Clock& clock);
  // A run has ended; startedByRules when a rule of this scheduler started it.
  void runEnded(bool succeeded, bool startedByRules, const Clock& clock);
  // A notice for the operator, once per invalid time value; empty otherwise.
  std::optional<std::string> takeNotice();

  // Pause after failures, for tests and for the status of the window.
  std::int64_t pauseMilliseconds() const { return pauseMs_; }

  // The pure rules (no memory), each a table of cases in the tests.
  // The scheduled time as milliseconds of the day. The field's text is "HH:MM" with a
  // blank for an unfilled position; one hour digit with a blank beside it is that hour
  // (" 8:30" is 08:30). nullopt for the empty field, and for anything else that is no
  // time of day, which also sets *invalid.
  static std::optional<std::int64_t> ScheduledTime(const std::string& timeText, bool* invalid);
  static bool InTimeWindow(std::int64_t scheduledMs, const Clock& clock);
  static bool CatchUpHolds(std::int64_t scheduledMs, const std::string& lastDate,
                           const std::string& lastTime, const Clock& clock);
  // A time text as the time field holds it: five characters, the hours right-aligned
  // before ":" (" 8:30" for "8:30" or "8 :30"), the minutes after it, a blank for every
  // position without a digit.
  static std::string FieldText(const std::string& text);

 private:
  std::optional<std::string> notice_;
  std::string lastInvalidValue_;
  // The day and time of the last start by the time-window rule.
  std::int64_t windowDay_ = -1;
  std::int64_t windowTimeMs_ = -1;
  // Pause after failures: no start before the steady clock reads resumeAt_.
  std::int64_t pauseMs_ = 0;
  std::optional<std::int64_t> resumeAt_;
  // The settings seen at the last tick; a change ends a pause.
  bool lastEnabled_ = false;
  std::string lastTimeText_;
};

}  // namespace mirevo
