#include <gtest/gtest.h>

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

TEST(SchedulerRules, TheTimeFieldMustHoldFiveCharactersOfATimeOfDay) {
  struct Case {
    const char* text;
    bool usable;
    bool invalid;  // reported to the operator
  } cases[] = {
      {"22:00", true, false},  {"00:00", true, false},  {"23:59", true, false},
      {"  :  ", false, false}, {" 8:30", false, false}, {"", false, false},
      {"25:99", false, true},  {"24:00", false, true},  {"12:60", false, true},
      {"1 :30", false, true},
  };
  for (const Case& c : cases) {
    bool invalid = false;
    EXPECT_EQ(Scheduler::ScheduledTime(c.text, &invalid).has_value(), c.usable) << c.text;
    EXPECT_EQ(invalid, c.invalid) << c.text;
  }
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
  Start at(int h, int m, int s, int ms = 0, int day = 5) {
    clock.set(FakeClock::At(2024, 3, day, h, m, s, ms));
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
  scheduler.runEnded(true, clock.now());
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
  scheduler.runEnded(false, clock.now());
  EXPECT_EQ(at(8, 0, 1), Start::None);
  EXPECT_EQ(at(8, 4, 59), Start::None);
  EXPECT_EQ(at(8, 5, 1), Start::CatchUp);  // after 5 minutes
  scheduler.runEnded(false, clock.now());
  EXPECT_EQ(at(8, 14, 0), Start::None);
  EXPECT_EQ(at(8, 15, 2), Start::CatchUp);  // after 10 more
  for (int i = 0; i < 6; ++i) scheduler.runEnded(false, clock.now());
  EXPECT_EQ(scheduler.pauseMilliseconds(), 60 * 60 * 1000);  // never more than an hour

  // A change of the settings ends the pause.
  in.timeText = "21:00";
  EXPECT_EQ(at(8, 16, 0), Start::CatchUp);
  scheduler.runEnded(true, clock.now());
  EXPECT_EQ(scheduler.pauseMilliseconds(), 0);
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
}

}  // namespace
}  // namespace mirevo
