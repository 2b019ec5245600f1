#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/Clock.h"

namespace mirevo {

// What one tick reads from the window.
struct SchedulerInputs {
  bool enabled = false;        // "Ativar backup"
  std::string timeText;        // the time field's text
  std::string lastBackupDate;  // Label4
  std::string lastBackupTime;  // Label5
  bool runInProgress = false;  // any run or operation, however it was started
};

// The daily scheduler's rules. A tick starts a run in the half minute after the scheduled
// time (time-window rule) or when the newest recorded run belongs to an earlier day and was
// made no later in its day than the scheduled time (catch-up rule).
//
// On top of the two rules it remembers three things, so that the rules cannot misfire:
// - the time-window rule starts at most one run per scheduled time and day (a short run
//   that ends inside the half minute is not made again);
// - after a run that the rules started has failed, the rules wait before starting another,
//   5 minutes at first and doubling up to an hour; a success or a change of the settings
//   ends the pause;
// - a time field whose digits do not form a time of day starts nothing, and is reported
//   once per value.
class Scheduler {
 public:
  enum class Start { None, TimeWindow, CatchUp };

  // Decides one tick. The clock is read anew at each comparison.
  Start tick(const SchedulerInputs& in, const Clock& clock);
  // A run that the rules started has ended.
  void runEnded(bool succeeded, const LocalDateTime& now);
  // A notice for the operator, once per invalid time value; empty otherwise.
  std::optional<std::string> takeNotice();

  // Pause after failures, for tests and for the status of the window.
  std::int64_t pauseMilliseconds() const { return pauseMs_; }

  // The pure rules (no memory), each a table of cases in the tests.
  // The scheduled time "HH:MM" as milliseconds of the day; nullopt when the text is not
  // five characters after trimming or its digits do not form a time of day.
  static std::optional<std::int64_t> ScheduledTime(const std::string& timeText, bool* invalid);
  static bool InTimeWindow(std::int64_t scheduledMs, const Clock& clock);
  static bool CatchUpHolds(std::int64_t scheduledMs, const std::string& lastDate,
                           const std::string& lastTime, const Clock& clock);

 private:
  std::optional<std::string> notice_;
  std::string lastInvalidValue_;
  // The day and time of the last start by the time-window rule.
  std::int64_t windowDay_ = -1;
  std::int64_t windowTimeMs_ = -1;
  // Pause after failures: none before resumeAt_ (day number * 86400000 + ms of day).
  std::int64_t pauseMs_ = 0;
  std::int64_t resumeAt_ = -1;
  // The settings seen at the last tick; a change ends a pause.
  bool lastEnabled_ = false;
  std::string lastTimeText_;
};

}  // namespace mirevo
