#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/Database.h"
#include "db/History.h"
#include "frontend/BackupAlert.h"
#include "state/AppContext.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::FakeClock;

const std::string kOldNotice =
    "Atenção: último backup realizado com sucesso em 10/12/2026 22:00:00, há mais de 7 dias!";

TEST(BackupAlertNotice, HoldsWhenTheNewestSuccessIsMoreThanSevenDaysOld) {
  const LocalDateTime newest = FakeClock::At(2026, 12, 10, 22, 0, 0);
  struct Case {
    const char* what;
    bool enabled;
    std::optional<LocalDateTime> newest;
    LocalDateTime now;
    std::string notice;
  } cases[] = {
      {"box off, old backup", false, newest, FakeClock::At(2027, 1, 30, 8, 0, 0), ""},
      {"box off, no backup", false, std::nullopt, FakeClock::At(2026, 12, 18, 0, 0, 0), ""},
      {"no successful backup", true, std::nullopt, FakeClock::At(2026, 12, 18, 0, 0, 0),
       kNoBackupAlertText},
      {"the same day", true, newest, FakeClock::At(2026, 12, 10, 23, 0, 0), ""},
      {"six days later", true, newest, FakeClock::At(2026, 12, 16, 22, 0, 0), ""},
      {"seven days but a millisecond", true, newest, FakeClock::At(2026, 12, 17, 21, 59, 59, 999),
       ""},
      {"exactly seven days", true, newest, FakeClock::At(2026, 12, 17, 22, 0, 0), ""},
      {"seven days and a millisecond", true, newest, FakeClock::At(2026, 12, 17, 22, 0, 0, 1),
       kOldNotice},
      {"the eighth day, earlier in it", true, newest, FakeClock::At(2026, 12, 18, 8, 0, 0),
       kOldNotice},
      {"across the year's end", true, newest, FakeClock::At(2027, 1, 2, 0, 0, 0), kOldNotice},
      {"a month later", true, newest, FakeClock::At(2027, 1, 30, 8, 0, 0), kOldNotice},
      // The clock was set back behind the backup: it is no older than seven days.
      {"a backup dated after now", true, newest, FakeClock::At(2026, 12, 1, 8, 0, 0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BackupAlertNotice(c.enabled, c.newest, c.now), c.notice);
  }
  // Seven days across February's end of a leap year, and across a year's length.
  EXPECT_EQ(MillisecondsBetween(FakeClock::At(2024, 2, 25, 12), FakeClock::At(2024, 3, 3, 12)),
            kBackupAlertMilliseconds);
  EXPECT_EQ(MillisecondsBetween(FakeClock::At(2026, 12, 31, 23, 59, 59),
                                FakeClock::At(2027, 1, 7, 23, 59, 59)),
            kBackupAlertMilliseconds);
}

// The alert as it reads the suite's database: the newest "S" row by date and time decides,
// whatever the rows written after it say.
struct AlertFixture : ::testing::Test {
  test::TempDir dir;
  test::RecordingWindow window;
  FakeClock clock;
  Database db;
  AppContext ctx{window, clock, db, dir.path()};
  std::string dbName;

  AlertFixture() {
    test::WriteFile(dir.file("deploy.ini"), test::TestDeployIni());
    db.useBuiltInParameters(test::kTestPasswordPrefix);
    dbName = test::CreateBusinessDatabase(
        std::string("alert_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    test::WriteDravoIni(dir.path(), dbName);
    ConectarBD(ctx);
    clock.set(FakeClock::At(2026, 12, 18, 9, 30, 0));
  }
  void row(const std::string& date, const std::string& time, const std::string& status) {
    test::SqlSession(dbName).exec(
        "INSERT INTO backup (bac_data, bac_hora, bac_arquivo, bac_status) VALUES (" + date + ", " +
        time + ", 'BD_.zip', '" + status + "')");
  }
};

TEST_F(AlertFixture, AFailedRunAfterTheLastSuccessDoesNotSilenceIt) {
  ShowBackupAlert(ctx, true);
  ASSERT_EQ(window.alerts.size(), 1u);
  EXPECT_EQ(window.alerts.back(), kNoBackupAlertText);  // an empty history

  row("'2026-12-10'", "'22:00:00'", "S");
  row("'2026-12-17'", "'22:00:00'", "E");  // yesterday's run failed
  row("NULL", "'23:00:00'", "S");          // a row without a date does not count
  ShowBackupAlert(ctx, true);
  EXPECT_EQ(window.alerts.back(), kOldNotice);

  ShowBackupAlert(ctx, false);  // the box unchecked takes it away, whatever the history holds
  EXPECT_EQ(window.alerts.back(), "");

  // The newest by date and time, not by the order the rows were written in.
  row("'2026-12-11'", "'21:00:00'", "S");
  row("'2026-12-09'", "'23:59:59'", "S");
  ShowBackupAlert(ctx, true);
  EXPECT_EQ(window.alerts.back(), "");
  clock.set(FakeClock::At(2026, 12, 18, 21, 0, 0, 1));
  ShowBackupAlert(ctx, true);
  EXPECT_EQ(window.alerts.back(),
            "Atenção: último backup realizado com sucesso em 11/12/2026 21:00:00, há mais de 7 "
            "dias!");
  // A row without a time, or with one that is no time of day, counts from its day's start.
  row("'2026-12-12'", "NULL", "S");
  ShowBackupAlert(ctx, true);
  EXPECT_EQ(window.alerts.back(), "");
  clock.set(FakeClock::At(2026, 12, 19, 0, 0, 0, 1));
  ShowBackupAlert(ctx, true);
  EXPECT_EQ(window.alerts.back(),
            "Atenção: último backup realizado com sucesso em 12/12/2026 00:00:00, há mais de 7 "
            "dias!");
  row("'2026-12-12'", "'-01:00:00'", "S");
  row("'2026-12-12'", "'120:00:00'", "S");
  ShowBackupAlert(ctx, true);
  EXPECT_EQ(window.alerts.back(),
            "Atenção: último backup realizado com sucesso em 12/12/2026 00:00:00, há mais de 7 "
            "dias!");
  // The labels were never touched: they show the newest row, whatever its status.
  EXPECT_EQ(window.date, "Data");
}

TEST_F(AlertFixture, TheSavedSettingIsTheCompanysFlagOverTheSettingsFiles) {
  struct Case {
    const char* ini;   // BACKUP alerta
    const char* flag;  // Mes_avisa_backup, SQL
    bool enabled;
  } cases[] = {
      {"S", "'S'", true},   {"N", "'S'", true},   {"S", "'N'", false},
      {"S", "NULL", false}, {"N", "NULL", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ini) + "/" + c.flag);
    test::WriteDravoIni(dir.path(), dbName, "", std::string("alerta=") + c.ini + "\r\n");
    test::SqlSession(dbName).exec(std::string("UPDATE mestre00 SET Mes_avisa_backup = ") + c.flag);
    EXPECT_EQ(SavedAlertSetting(ctx), c.enabled);
  }
  // Without the column (an account that may not add it), the settings file decides.
  test::SqlSession(dbName).exec("ALTER TABLE mestre00 DROP COLUMN Mes_avisa_backup");
  for (const char* ini : {"S", "N"}) {
    SCOPED_TRACE(ini);
    test::WriteDravoIni(dir.path(), dbName, "", std::string("alerta=") + ini + "\r\n");
    EXPECT_EQ(SavedAlertSetting(ctx), std::string(ini) == "S");
  }
}

// After a run the check is quiet when the database is gone (the run has told why), and the
// connection is left closed as the run leaves it.
TEST_F(AlertFixture, AfterARunACheckThatCannotReadLeavesTheWindowAsItWas) {
  ShowBackupAlertAfterRun(ctx, [] { return true; });
  EXPECT_EQ(window.alerts, std::vector<std::string>{kNoBackupAlertText});
  EXPECT_FALSE(db.isOpen());

  test::SqlSession().exec("DROP DATABASE " + dbName);
  ShowBackupAlertAfterRun(ctx, [] { return true; });
  EXPECT_EQ(window.alerts.size(), 1u);
  EXPECT_FALSE(db.isOpen());
}

}  // namespace
}  // namespace mirevo
