/*
 * Decides, at each tick, whether an automatic backup starts, from an "HH:MM" field, the clock and
 * the last backup's date and time. A valid time yields one TimeWindow start per day within 30
 * seconds after that minute. CatchUp is returned when the last backup was on an earlier day and
 * its clock time was not after the scheduled time. runEnded must follow each run: a failed run
 * started by the rules pauses further starts for 5, 10, 20, 40 and then 60 minutes. A change to
 * the enabled flag or the field clears that pause. Notices about an invalid field are fetched once
 * through takeNotice.
 */
#include "schedule/Scheduler.h"

#include <algorithm>
#include <cstdio>

#include "core/Text.h"

namespace mirevo {
namespace {

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kFirstPause = 5 * kMinute;
constexpr std::int64_t kLongestPause = 60 * kMinute;

// The caller must ensure that from plus count does not exceed the string's size.
bool Digits(const std::string& s, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

// "7:05" gives (7·60+5)·60000 = 25,500,000 ms. "7:5" and "24:00" set invalid, and text with no
// colon has empty minutes, so it is invalid.
std::optional<std::int64_t> Scheduler::ScheduledTime(const std::string& timeText, bool* invalid) {
  if (invalid) *invalid = false;
  const std::size_t colon = timeText.find(':');
  const std::string hours = Trim(timeText.substr(0, colon));
  const std::string minutes = colon == std::string::npos ? "" : Trim(timeText.substr(colon + 1));
  // The empty field ("  :  ", or ":" as a saved empty field reads back) asks for nothing.
  if (hours.empty() && minutes.empty()) return std::nullopt;
  const bool digits = !hours.empty() && hours.size() <= 2 && Digits(hours, 0, hours.size()) &&
                      minutes.size() == 2 && Digits(minutes, 0, 2);
  const int hh = digits ? std::stoi(hours) : 0;
  const int mm = digits ? std::stoi(minutes) : 0;
  if (!digits || hh > 23 || mm > 59) {
    if (invalid) *invalid = true;
    return std::nullopt;
  }
  return (hh * 60LL + mm) * kMinute;
}

// Normalizes typed text to a two-character hours part, a colon and two minute characters. "123:4x"
// becomes "23:4 ", and "7" becomes " 7:  ".
std::string Scheduler::FieldText(const std::string& text) {
  auto digitsOnly = [](std::string part) {
    for (char& c : part)
      if (c < '0' || c > '9') c = ' ';
    return part;
  };
  const std::size_t colon = text.find(':');
  std::string hours = Trim(digitsOnly(text.substr(0, colon)));
  std::string minutes = colon == std::string::npos ? "" : digitsOnly(text.substr(colon + 1));
  if (hours.size() > 2) hours = hours.substr(hours.size() - 2);
  while (hours.size() < 2) hours.insert(hours.begin(), ' ');
  minutes.resize(2, ' ');
  return hours + ":" + minutes;
}

// For 02:30, scheduledMs is 9,000,000, so the window is 9,000,000 < now < 9,030,000.
bool Scheduler::InTimeWindow(std::int64_t scheduledMs, const Clock& clock) {
  // Strictly after HH:MM:00, then (reading the clock again) strictly before HH:MM:30.
  if (!(clock.now().millisecondsOfDay() > scheduledMs)) return false;
  return clock.now().millisecondsOfDay() < scheduledMs + 30 * kSecond;
}

bool Scheduler::CatchUpHolds(std::int64_t scheduledMs, const std::string& lastDate,
                             const std::string& lastTime, const Clock& clock) {
  // Only the "DD/MM/YYYY" form passes; a count of 3 from sscanf means nothing follows the year.
  if (lastDate.size() != 10) return false;
  int d = 0, m = 0, y = 0;
  char tail = 0;
  if (std::sscanf(lastDate.c_str(), "%2d/%2d/%4d%c", &d, &m, &y, &tail) != 3 ||
      !IsValidDate(y, m, d))
    return false;
  const LocalDateTime last{y, m, d, 0, 0, 0, 0};
  if (!(clock.now().dayNumber() > last.dayNumber())) return false;
  int hh = 0, mi = 0, ss = 0;
  if (std::sscanf(lastTime.c_str(), "%2d:%2d:%2d%c", &hh, &mi, &ss, &tail) != 3) return false;
  // A last backup at 01:59:30 gives 7,170,000 ms, so a 02:00 schedule of 7,200,000 holds.
  const std::int64_t lastMs = ((hh * 60LL + mi) * 60LL + ss) * kSecond;
  return scheduledMs >= lastMs;
}

Scheduler::Start Scheduler::tick(const SchedulerInputs& in, const Clock& clock) {
  // Any change to the settings drops the failure pause, so a newly chosen time is tried at once.
  if (in.enabled != lastEnabled_ || in.timeText != lastTimeText_) {
    pauseMs_ = 0;
    resumeAt_.reset();
    lastEnabled_ = in.enabled;
    lastTimeText_ = in.timeText;
  }
  if (!in.enabled) return Start::None;

  bool invalid = false;
  const auto scheduled = ScheduledTime(in.timeText, &invalid);
  // A value half typed is no value yet: it is judged when the typing has ended.
  if (invalid && !in.timeBeingEdited && in.timeText != lastInvalidValue_) {
    lastInvalidValue_ = in.timeText;
    notice_ = "Horário de backup inválido: \"" + in.timeText +
              "\". O backup automático não será realizado até que um horário válido seja "
              "informado.";
  }
  if (!scheduled) return Start::None;
  // Clearing this lets the same invalid text be reported again if it returns after a valid value.
  lastInvalidValue_.clear();
  if (in.runInProgress) return Start::None;
  if (resumeAt_ && clock.steadyMilliseconds() < *resumeAt_) return Start::None;

  if (InTimeWindow(*scheduled, clock)) {
    const std::int64_t today = clock.now().dayNumber();
    // The day and the time are remembered, so one window gives a single start, and a changed time
    // can start again on the same day.
    if (!(windowDay_ == today && windowTimeMs_ == *scheduled)) {
      windowDay_ = today;
      windowTimeMs_ = *scheduled;
      return Start::TimeWindow;
    }
  }
  if (CatchUpHolds(*scheduled, in.lastBackupDate, in.lastBackupTime, clock)) return Start::CatchUp;
  return Start::None;
}

void Scheduler::runEnded(bool succeeded, bool startedByRules, const Clock& clock) {
  if (succeeded) {
    pauseMs_ = 0;
    resumeAt_.reset();
    return;
  }
  // The operator's own failed attempts do not hold back the schedule.
  if (!startedByRules) return;
  // Doubling from 5 minutes reaches the 60-minute cap at the fifth failure. resumeAt_ uses the
  // steady clock, so changes to the wall clock do not shorten it.
  pauseMs_ = pauseMs_ == 0 ? kFirstPause : std::min(pauseMs_ * 2, kLongestPause);
  resumeAt_ = clock.steadyMilliseconds() + pauseMs_;
}

// The notice is cleared as it is returned, so each one is handed out a single time.
std::optional<std::string> Scheduler::takeNotice() {
  auto n = notice_;
  notice_.reset();
  return n;
}

}  // namespace mirevo
