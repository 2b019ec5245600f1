#pragma once

#include <cstdint>
#include <string>

namespace mirevo {

// A local calendar date and time of day, to the millisecond.
struct LocalDateTime {
  int year = 1900;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;

  // Milliseconds since midnight.
  std::int64_t millisecondsOfDay() const;
  // Days since 0001-01-01 (proleptic Gregorian), for comparing calendar days.
  std::int64_t dayNumber() const;
  bool operator==(const LocalDateTime&) const = default;
};

// Every reading of the time goes through a clock, so that tests can set it.
class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock: local date and time, which jumps when the machine's clock is set.
  virtual LocalDateTime now() const = 0;
  // Milliseconds from an arbitrary start, never going back, untouched by a change of the
  // wall clock: for measuring how long something lasts.
  virtual std::int64_t steadyMilliseconds() const = 0;
};

class SystemClock final : public Clock {
 public:
  LocalDateTime now() const override;
  std::int64_t steadyMilliseconds() const override;
};

// Brazilian forms, whatever the machine's locale.
std::string FormatShortDate(const LocalDateTime& t);  // dd/MM/yyyy
std::string FormatLongTime(const LocalDateTime& t);   // HH:mm:ss

bool IsValidDate(int year, int month, int day);

}  // namespace mirevo
