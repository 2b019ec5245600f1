#include "schedule/Scheduler.h"

#include <algorithm>
#include <cstdio>

#include "core/Text.h"

namespace mirevo {
namespace {

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kDay = 24 * 60 * kMinute;
constexpr std::int64_t kFirstPause = 5 * kMinute;
constexpr std::int64_t kLongestPause = 60 * kMinute;

std::int64_t Instant(const LocalDateTime& t) {
  return t.dayNumber() * kDay + t.millisecondsOfDay();
}

bool Digits(const std::string& s, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

std::optional<std::int64_t> Scheduler::ScheduledTime(const std::string& timeText, bool* invalid) {
  if (invalid) *invalid = false;
  const std::string t = Trim(timeText);
  if (t.size() != 5) return std::nullopt;
  if (t[2] != ':' || !Digits(t, 0, 2) || !Digits(t, 3, 2)) {
    if (invalid) *invalid = true;
    return std::nullopt;
  }
  const int hh = (t[0] - '0') * 10 + (t[1] - '0');
  const int mm = (t[3] - '0') * 10 + (t[4] - '0');
  if (hh > 23 || mm > 59) {
    if (invalid) *invalid = true;
    return std::nullopt;
  }
  return (hh * 60LL + mm) * kMinute;
}

bool Scheduler::InTimeWindow(std::int64_t scheduledMs, const Clock& clock) {
  // Strictly after HH:MM:00, then (reading the clock again) strictly before HH:MM:30.
  if (!(clock.now().millisecondsOfDay() > scheduledMs)) return false;
  return clock.now().millisecondsOfDay() < scheduledMs + 30 * kSecond;
}

bool Scheduler::CatchUpHolds(std::int64_t scheduledMs, const std::string& lastDate,
                             const std::string& lastTime, const Clock& clock) {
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
  const std::int64_t lastMs = ((hh * 60LL + mi) * 60LL + ss) * kSecond;
  return scheduledMs >= lastMs;
}

Scheduler::Start Scheduler::tick(const SchedulerInputs& in, const Clock& clock) {
  if (in.enabled != lastEnabled_ || in.timeText != lastTimeText_) {
    pauseMs_ = 0;
    resumeAt_ = -1;
    lastEnabled_ = in.enabled;
    lastTimeText_ = in.timeText;
  }
  if (!in.enabled) return Start::None;

  bool invalid = false;
  const auto scheduled = ScheduledTime(in.timeText, &invalid);
  if (invalid && Trim(in.timeText) != lastInvalidValue_) {
    lastInvalidValue_ = Trim(in.timeText);
    notice_ = "Horário de backup inválido: " + lastInvalidValue_ +
              ". O backup automático não será realizado até que um horário válido seja "
              "informado.";
  }
  if (!scheduled) return Start::None;
  lastInvalidValue_.clear();
  if (in.runInProgress) return Start::None;
  if (resumeAt_ >= 0 && Instant(clock.now()) < resumeAt_) return Start::None;

  if (InTimeWindow(*scheduled, clock)) {
    const std::int64_t today = clock.now().dayNumber();
    if (!(windowDay_ == today && windowTimeMs_ == *scheduled)) {
      windowDay_ = today;
      windowTimeMs_ = *scheduled;
      return Start::TimeWindow;
    }
  }
  if (CatchUpHolds(*scheduled, in.lastBackupDate, in.lastBackupTime, clock)) return Start::CatchUp;
  return Start::None;
}

void Scheduler::runEnded(bool succeeded, const LocalDateTime& now) {
  if (succeeded) {
    pauseMs_ = 0;
    resumeAt_ = -1;
    return;
  }
  pauseMs_ = pauseMs_ == 0 ? kFirstPause : std::min(pauseMs_ * 2, kLongestPause);
  resumeAt_ = Instant(now) + pauseMs_;
}

std::optional<std::string> Scheduler::takeNotice() {
  auto n = notice_;
  notice_.reset();
  return n;
}

}  // namespace mirevo
