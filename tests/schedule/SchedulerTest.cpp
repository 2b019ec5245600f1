#include <gtest/gtest.h>

#include <optional>

#include "schedule/Scheduler.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::FakeClock;
using Start = Scheduler::Start;

TEST(SchedulerRules, TheTimeWindowIsStrictAtBothEnds) {
  FakeClock clock;
  const std::int64_t at2200 = *Scheduler::ScheduledTime("22:00", nullptr);
  struct Case {
    int h, m, s, ms;
    bool starts;
  } cases[] = {
      {21, 59, 59, 999, false}, {22, 0, 0, 0, false},  {22, 0, 0, 300, true},
      {22, 0, 29, 900, true},   {22, 0, 30, 0, false}, {22, 1, 0, 0, false},
  };
  for (const Case& c : cases) {
    clock.set(FakeClock::At(2024, 3, 5, c.h, c.m, c.s, c.ms));
    EXPECT_EQ(Scheduler::InTimeWindow(at2200, clock), c.starts)
        << c.h << ":" << c.m << ":" << c.s << "." << c.ms;
  }
}

TEST(SchedulerRules, TheTimeFieldReadsOneOrTwoHourDigits) {
  constexpr std::int64_t kMinuteMs = 60 * 1000;
  struct Case {
    const char* text;
    std::optional<std::int64_t> minutes;
    bool invalid;  // pointed out to the operator
  } cases[] = {
      {"22:00", 22 * 60, false},     {"00:00", 0, false}, {"23:59", 23 * 60 + 59, false},
      {" 8:30", 8 * 60 + 30, false},  // the field's one-digit hour, as saved
      {"8 :30", 8 * 60 + 30, false},  // the digit typed first, before the field lays it out
      {"8:30", 8 * 60 + 30, false},   // as a settings file gives it back
      {"  :  ", {}, false},          {":", {}, false},    {"", {}, false},
      {"25:99", {}, true},           {"24:00", {}, true}, {"12:60", {}, true},
      {"22:0 ", {}, true},           {"  :30", {}, true}, {"1 2:00", {}, true},
  };
  for (const Case& c : cases) {
    bool invalid = false;
    const auto ms = Scheduler::ScheduledTime(c.text, &invalid);
    EXPECT_EQ(ms, c.minutes ? std::optional<std::int64_t>(*c.minutes * kMinuteMs) : std::nullopt)
        << c.text;
    EXPECT_EQ(invalid, c.invalid) << c.text;
  }
}

TEST(SchedulerRules, TheFieldShowsTheHourRightAligned) {
  struct Case {
    const char* text;
    const char* field;
  } cases[] = {{"8:30", " 8:30"}, {"8 :30", " 8:30"}, {" 8:30", " 8:30"}, {"22:00", "22:00"},
               {":", "  :  "},    {"", "  :  "},      {"2x:0", " 2:0 "}};
  for (const Case& c : cases) EXPECT_EQ(Scheduler::FieldText(c.text), c.field) << c.text;
}

TEST(SchedulerRules, CatchUpLooksAtTheNewestRowsDayAndTime) {
  FakeClock clock;
  const std::int64_t at2200 = *Scheduler::ScheduledTime("22:00", nullptr);
  struct Case {
    LocalDateTime now;
    const char* date;
    const char* time;
    bool holds;
  } cases[] = {
      {FakeClock::At(2024, 3, 5, 8, 0), "04/03/2024", "09:01:30", true},   // Tuesday after Monday
      {FakeClock::At(2024, 3, 6, 8, 0), "04/03/2024", "22:02:10", false},  // made after 22:00
      {FakeClock::At(2024, 3, 5, 0, 0, 0, 300), "04/03/2024", "22:00:00", true},  // equal counts
      {FakeClock::At(2024, 3, 5, 23, 0), "05/03/2024", "09:00:00", false},        // same day
      {FakeClock::At(2024, 3, 5, 8, 0), "Data", "Hora", false},                   // empty history
      {FakeClock::At(2025, 1, 1, 8, 0), "31/12/2024", "21:59:59", true},
  };
  for (const Case& c : cases) {
    clock.set(c.now);
    EXPECT_EQ(Scheduler::CatchUpHolds(at2200, c.date, c.time, clock), c.holds)
        << c.date << " " << c.time;
  }
}

struct SchedulerFixture : ::testing::Test {
  FakeClock clock;
  Scheduler scheduler;
  SchedulerInputs in{true, "22:00", "Data", "Hora", false};
  // Time passes until the clock reads that time of day, then the window ticks.
  Start at(int h, int m, int s, int ms = 0, int day = 5) {
    clock.passTo(FakeClock::At(2024, 3, day, h, m, s, ms));
    return scheduler.tick(in, clock);
  }
};

TEST_F(SchedulerFixture, NothingStartsWhileDisabledOrWhileARunIsInProgress) {
  in.enabled = false;
  in.lastBackupDate = "01/03/2024";
  in.lastBackupTime = "08:00:00";
  EXPECT_EQ(at(22, 0, 1), Start::None);
  in.enabled = true;
  in.runInProgress = true;  // "Forçar Backup" started at 21:59:50 is still dumping
  EXPECT_EQ(at(22, 0, 1), Start::None);
  in.runInProgress = false;
  EXPECT_EQ(at(22, 0, 20), Start::TimeWindow);
}

TEST_F(SchedulerFixture, TheTimeWindowStartsOneRunPerDay) {
  EXPECT_EQ(at(22, 0, 0, 300), Start::TimeWindow);
  scheduler.runEnded(true, true, clock);
  EXPECT_EQ(at(22, 0, 10), Start::None);  // a short run is not made again
  EXPECT_EQ(at(22, 0, 20), Start::None);
  EXPECT_EQ(at(22, 0, 1, 0, 6), Start::TimeWindow);  // the next day
  in.timeText = "22:05";                             // another time, the same day
  EXPECT_EQ(at(22, 5, 1, 0, 6), Start::TimeWindow);
}

TEST_F(SchedulerFixture, FailedRunsStartedByTheRulesPauseTheRules) {
  in.lastBackupDate = "01/03/2024";
  in.lastBackupTime = "08:00:00";
  EXPECT_EQ(at(8, 0, 0), Start::CatchUp);
  scheduler.runEnded(false, true, clock);
  EXPECT_EQ(at(8, 0, 1), Start::None);
  EXPECT_EQ(at(8, 4, 59), Start::None);
  EXPECT_EQ(at(8, 5, 1), Start::CatchUp);  // after 5 minutes
  scheduler.runEnded(false, true, clock);
  EXPECT_EQ(at(8, 14, 0), Start::None);
  EXPECT_EQ(at(8, 15, 2), Start::CatchUp);  // after 10 more
  for (int i = 0; i < 6; ++i) scheduler.runEnded(false, true, clock);
  EXPECT_EQ(scheduler.pauseMilliseconds(), 60 * 60 * 1000);  // never more than an hour

  // A change of the settings ends the pause.
  in.timeText = "21:00";
  EXPECT_EQ(at(8, 16, 0), Start::CatchUp);
  scheduler.runEnded(true, true, clock);
  EXPECT_EQ(scheduler.pauseMilliseconds(), 0);
}

// A machine whose wrong clock is corrected: the pause lasts the time it says, on a clock
// that does not jump.
TEST_F(SchedulerFixture, SettingTheClockBackDoesNotStretchThePause) {
  in.lastBackupDate = "01/03/2024";
  in.lastBackupTime = "08:00:00";
  clock.set(FakeClock::At(2024, 3, 5, 8, 0, 0));
  EXPECT_EQ(scheduler.tick(in, clock), Start::CatchUp);
  scheduler.runEnded(false, true, clock);
  clock.set(FakeClock::At(2024, 3, 3, 8, 0, 0));  // two days back
  EXPECT_EQ(scheduler.tick(in, clock), Start::None);
  EXPECT_EQ(at(8, 5, 1, 0, 3), Start::CatchUp);  // five minutes later, as measured
}

TEST_F(SchedulerFixture, AnySuccessfulRunEndsThePause) {
  in.lastBackupDate = "01/03/2024";
  in.lastBackupTime = "08:00:00";
  EXPECT_EQ(at(8, 0, 0), Start::CatchUp);
  scheduler.runEnded(false, true, clock);
  EXPECT_EQ(at(8, 1, 0), Start::None);
  // The operator's failed attempt changes nothing; the operator's success ends the pause.
  scheduler.runEnded(false, false, clock);
  EXPECT_EQ(scheduler.pauseMilliseconds(), 5 * 60 * 1000);
  EXPECT_EQ(at(8, 2, 0), Start::None);
  scheduler.runEnded(true, false, clock);
  EXPECT_EQ(at(8, 2, 1), Start::CatchUp);
}

TEST_F(SchedulerFixture, AnInvalidTimeIsReportedOnceAndStartsNothing) {
  in.timeText = "25:99";
  in.lastBackupDate = "01/03/2024";
  in.lastBackupTime = "08:00:00";
  EXPECT_EQ(at(8, 0, 0), Start::None);
  const auto notice = scheduler.takeNotice();
  ASSERT_TRUE(notice.has_value());
  EXPECT_NE(notice->find("25:99"), std::string::npos);
  for (int s = 1; s < 20; ++s) EXPECT_EQ(at(8, 0, s), Start::None);
  EXPECT_FALSE(scheduler.takeNotice().has_value());
  in.timeText = "26:00";
  at(8, 1, 0);
  EXPECT_TRUE(scheduler.takeNotice().has_value());

  // Half-way through typing 22:00 over it: nothing is said until the typing has ended.
  in.timeBeingEdited = true;
  for (const char* typed : {"2 :00", "22:0 "}) {
    in.timeText = typed;
    EXPECT_EQ(at(8, 2, 0), Start::None);
    EXPECT_FALSE(scheduler.takeNotice().has_value()) << typed;
  }
  in.timeBeingEdited = false;
  at(8, 2, 1);
  EXPECT_TRUE(scheduler.takeNotice().has_value());  // left as "22:0 "
}

}  // namespace
}  // namespace mirevo
