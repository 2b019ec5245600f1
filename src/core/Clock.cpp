/*
 * Reads the system clocks and provides calendar helpers over LocalDateTime. SystemClock::now
 * breaks the current instant into local calendar fields. dayNumber and millisecondsOfDay turn
 * those fields back into integers that order days and times of day. The formatting and validity
 * helpers use the same fields and ignore the locale.
 */
#include "core/Clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace mirevo {

std::int64_t LocalDateTime::millisecondsOfDay() const {
  // 01:02:03.004 gives ((1*60+2)*60+3)*1000+4 = 3723004.
  return ((hour * 60LL + minute) * 60LL + second) * 1000LL + millisecond;
}

std::int64_t LocalDateTime::dayNumber() const {
  // Days from civil (Howard Hinnant's algorithm), shifted so that only the order matters.
  const int y = year - (month <= 2 ? 1 : 0);
  // Years are counted from March, so a leap day ends its year, and era rounds down for negative
  // years. 2000-02-29 gives 730484 and 2000-03-01 gives 730485.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned mp = static_cast<unsigned>(month + (month > 2 ? -3 : 9));
  const unsigned doy = (153 * mp + 2) / 5 + static_cast<unsigned>(day) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe);
}

LocalDateTime SystemClock::now() const {
  using namespace std::chrono;
  const auto tp = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(tp);
  const auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count() % 1000;
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  LocalDateTime t;
  // tm_year counts from 1900 and tm_mon from 0.
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = static_cast<int>(ms);
  return t;
}

std::int64_t SystemClock::steadyMilliseconds() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string FormatShortDate(const LocalDateTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", t.day, t.month, t.year);
  return buf;
}

std::string FormatLongTime(const LocalDateTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

bool IsValidDate(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[month - 1];
  // Gregorian rule: 1900 is not a leap year, 2000 is.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && leap) max = 29;
  return day <= max;
}

}  // namespace mirevo
