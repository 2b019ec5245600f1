#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include <filesystem>

#include "backup/BackupRun.h"
#include "backup/DumpTool.h"
#include "db/Database.h"
#include "frontend/FrontEnd.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/RunLock.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::FakeClock;
using test::TempDir;

// A window whose information boxes stay open until the test closes them, as an operator
// would: the operation waits meanwhile.
class OperatorWindow : public test::RecordingWindow {
 public:
  void showInfo(const std::string& text) override {
    std::unique_lock<std::mutex> lock(boxMutex_);
    test::RecordingWindow::showInfo(text);
    ++boxesOpen_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return boxesClosed_ == boxesOpen_; });
  }
  bool boxOpen() {
    std::lock_guard<std::mutex> lock(boxMutex_);
    return boxesOpen_ > boxesClosed_;
  }
  void closeBox() {
    std::lock_guard<std::mutex> lock(boxMutex_);
    boxesClosed_ = boxesOpen_;
    changed_.notify_all();
  }

 private:
  std::mutex boxMutex_;
  std::condition_variable changed_;
  int boxesOpen_ = 0;
  int boxesClosed_ = 0;
};

// The window's thread is the test's thread: posted calls run when the test pumps them.
class QueueHost : public FrontEndHost {
 public:
  void post(std::function<void()> call) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void showErrorBox(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errorBoxes.push_back(text);
  }
  void operationStateChanged(bool running) override { states.push_back(running); }
  void closeNow() override { ++closes; }
  void markTimeField(const std::string& notice) override { marks.push_back(notice); }
  bool askYesNo(const std::string& text) override {
    questions.push_back(text);
    return answer;
  }
  void waitForOperation() override {
    ++waits;
    pumpUntil(operationEnded);
  }

  // Handles the posted calls until `done` holds; false at the deadline.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::function<void()> call;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!calls_.empty()) {
          call = std::move(calls_.front());
          calls_.pop_front();
        }
      }
      if (call) {
        call();
        continue;
      }
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::vector<std::string> errorBoxes;  // guarded by mutex_ while an operation runs
  std::vector<bool> states;
  std::vector<std::string> marks;
  std::vector<std::string> questions;
  bool answer = true;  // to every question
  int closes = 0;
  int waits = 0;
  std::function<bool()> operationEnded = [] { return true; };

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> calls_;
};

struct FrontEndFixture : ::testing::Test {
  TempDir dir;
  FakeClock clock;
  OperatorWindow window;
  QueueHost host;
  std::string dbName = test::CreateBusinessDatabase(
      std::string("fe_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<FrontEnd> frontEnd;

  FrontEndFixture() {
    test::WriteDravoIni(dir.path(), dbName);
    // Downloads go to a closed port: a missing dump tool cannot be fetched.
    test::WriteFile(dir.file("deploy.ini"),
                    test::TestDeployIni("[service]\r\ndownload_url=http://127.0.0.1:9/\r\n"));
  }
  void start() {
    frontEnd = std::make_unique<FrontEnd>(
        window, host, FrontEnd::Options{dir.path(), dir.file("Mirevo"), &clock});
    host.operationEnded = [this] { return idle(); };
  }
  bool idle() { return !frontEnd->operationInProgress(); }
  void TearDown() override {
    if (frontEnd) {
      window.closeBox();
      host.pumpUntil([this] { return idle(); });
    }
  }
};

// The start-up sequence waits in the dump tool's box: nothing else starts, and a close
// asked for meanwhile closes the window at the operation's end.
TEST_F(FrontEndFixture, AnOperationHoldsOffEveryOtherAndACloseWaitsForItsEnd) {
  start();
  frontEnd->FormShow();
  ASSERT_TRUE(host.pumpUntil([this] { return window.boxOpen(); }));
  EXPECT_TRUE(frontEnd->operationInProgress());
  EXPECT_EQ(host.states, std::vector<bool>{true});

  window.setBackupEnabled(true);
  window.setScheduledTimeText("22:00");
  clock.set(FakeClock::At(2024, 3, 5, 22, 0, 0, 300));
  frontEnd->BitBtn1Click();
  frontEnd->BitBtn2Click();
  frontEnd->BitBtn3Click();
  frontEnd->Timer1Timer();
  frontEnd->FormShow();
  EXPECT_EQ(host.states, std::vector<bool>{true});  // no second operation began
  EXPECT_FALSE(frontEnd->closeRequested());
  EXPECT_EQ(window.statuses.back(), FrontEnd::kClosingText);
  EXPECT_EQ(host.closes, 0);

  window.closeBox();
  ASSERT_TRUE(host.pumpUntil([this] { return idle(); }));
  EXPECT_EQ(host.states, (std::vector<bool>{true, false}));
  EXPECT_EQ(host.closes, 1);
  // The failed download left the operation and went to the default error box.
  ASSERT_EQ(host.errorBoxes.size(), 1u);
  EXPECT_EQ(host.errorBoxes[0].back(), '.');
  EXPECT_FALSE(FileExists(dir.file(DumpToolFileName())));
  EXPECT_TRUE(frontEnd->closeRequested());  // idle: the window may close at once
}

// The scheduler's tick starts one run; ticks while it runs start nothing; a run refused by
// another one counts as failed and pauses the rules.
TEST_F(FrontEndFixture, TheTickStartsOneRunAndNothingWhileItRuns) {
  test::WriteFile(dir.file(DumpToolFileName()), "");
  start();
  frontEnd->Timer1Timer();  // before the start-up: nothing
  EXPECT_TRUE(host.states.empty());
  frontEnd->FormShow();
  ASSERT_TRUE(host.pumpUntil([this] { return idle(); }));
  ASSERT_TRUE(host.errorBoxes.empty()) << host.errorBoxes[0];
  EXPECT_EQ(window.company, "EMPRESA: PADARIA SãO JOãO");

  RunLock other;  // a run without a window holds the program folder
  ASSERT_TRUE(other.tryAcquire(dir.file(kRunLockFileName)));
  window.setBackupEnabled(true);
  window.setScheduledTimeText("22:00");
  clock.set(FakeClock::At(2024, 3, 5, 21, 59, 59));
  frontEnd->Timer1Timer();
  EXPECT_EQ(host.states.size(), 2u);  // the start-up only

  clock.set(FakeClock::At(2024, 3, 5, 22, 0, 0, 300));
  frontEnd->Timer1Timer();
  ASSERT_TRUE(host.pumpUntil([this] { return window.boxOpen(); }));
  EXPECT_EQ(window.infoBoxes.back(), kRunInProgressText);
  frontEnd->Timer1Timer();
  EXPECT_EQ(host.states, (std::vector<bool>{true, false, true}));

  window.closeBox();
  ASSERT_TRUE(host.pumpUntil([this] { return idle(); }));
  EXPECT_EQ(frontEnd->scheduler().pauseMilliseconds(), 5 * 60 * 1000);
  EXPECT_FALSE(frontEnd->context().vprocessando);
  frontEnd->Timer1Timer();
  EXPECT_EQ(host.states.size(), 4u);  // paused: no run in the same half minute

  // A time field that holds no time of day is marked, and unmarked once it holds one.
  window.setScheduledTimeText("25:00");
  frontEnd->Timer1Timer();
  window.setScheduledTimeText("22:00");
  frontEnd->Timer1Timer();
  ASSERT_EQ(host.marks.size(), 2u);
  EXPECT_FALSE(host.marks[0].empty());
  EXPECT_EQ(window.statuses.back(), host.marks[0]);
  EXPECT_EQ(host.marks[1], "");
}

// The time field's edit: while the operator types, an invalid time is not pointed out;
// its end lays the text out, and the save button ends it before it saves and returns when
// the save has ended.
TEST_F(FrontEndFixture, TheTimeEditEndsBeforeTheSaveAndTheSaveWaitsForItsEnd) {
  test::WriteFile(dir.file(DumpToolFileName()), "");
  start();
  frontEnd->FormShow();
  ASSERT_TRUE(host.pumpUntil([this] { return idle(); }));
  ASSERT_TRUE(host.errorBoxes.empty()) << host.errorBoxes[0];
  window.setBackupEnabled(true);

  window.setScheduledTimeText("2 :0 ");  // half-way through a change
  frontEnd->timeFieldTyped();
  frontEnd->Timer1Timer();
  EXPECT_TRUE(host.marks.empty());
  frontEnd->timeFieldEditEnded();
  EXPECT_FALSE(frontEnd->timeBeingEdited());
  EXPECT_EQ(window.scheduledTimeText(), " 2:0 ");
  frontEnd->Timer1Timer();
  ASSERT_EQ(host.marks.size(), 1u);
  EXPECT_FALSE(host.marks[0].empty());

  window.setScheduledTimeText("8 :30");  // a lone hour digit typed first
  frontEnd->timeFieldTyped();
  frontEnd->BitBtn2Click();
  EXPECT_EQ(host.waits, 1);
  EXPECT_TRUE(idle());
  EXPECT_FALSE(frontEnd->timeBeingEdited());
  EXPECT_EQ(window.scheduledTimeText(), " 8:30");
  EXPECT_NE(test::ReadFile(dir.file("dravo.ini")).find("hora= 8:30\r\n"), std::string::npos);
}

// The seven-day alert: shown once the start-up has loaded the history, kept by a failed run
// (its "E" row is the newest, but no success), looked at again after every run (a copy that
// the run without a window stored meanwhile takes it away), and taken away by the save that
// unchecks its box. The last-backup labels keep showing the newest row, whatever its status.
TEST_F(FrontEndFixture, TheSevenDayAlertAtStartUpAfterEachRunAndAfterTheSave) {
  test::WriteFile(dir.file(DumpToolFileName()), "");  // no program: every run fails
  test::SqlSession s(dbName);
  s.exec("UPDATE mestre00 SET Mes_avisa_backup = 'S'");
  s.exec(
      "INSERT INTO backup (bac_data, bac_hora, bac_arquivo, bac_status) VALUES "
      "('2024-02-20', '22:00:00', 'BD_2024_02_20_220000.zip', 'S'), "
      "('2024-03-04', '22:00:07', 'BD_.zip', 'E')");
  clock.set(FakeClock::At(2024, 3, 5, 9, 0, 0));
  const std::string notice =
      "Atenção: último backup realizado com sucesso em 20/02/2024 22:00:00, há mais de 7 dias!";
  start();
  frontEnd->FormShow();
  ASSERT_TRUE(host.pumpUntil([this] { return idle(); }));
  ASSERT_TRUE(host.errorBoxes.empty()) << host.errorBoxes[0];
  EXPECT_EQ(window.alerts, std::vector<std::string>{notice});
  EXPECT_EQ(window.date, "04/03/2024");
  EXPECT_EQ(window.time, "22:00:07");
  EXPECT_TRUE(window.infoBoxes.empty()) << "no box for the alert";

  auto failedRun = [this] {
    frontEnd->BitBtn1Click();
    ASSERT_TRUE(host.pumpUntil([this] { return window.boxOpen(); }));
    window.closeBox();
    ASSERT_TRUE(host.pumpUntil([this] { return idle(); }));
  };
  failedRun();
  EXPECT_EQ(window.alerts, (std::vector<std::string>{notice, notice}));

  s.exec(
      "INSERT INTO backup (bac_data, bac_hora, bac_arquivo, bac_status) VALUES "
      "('2024-03-05', '03:00:00', 'BD_2024_03_05_030000.zip', 'S')");
  failedRun();
  EXPECT_EQ(window.alerts.back(), "");
  EXPECT_FALSE(frontEnd->context().database.isOpen()) << "closed as the run leaves it";

  // The newest success ages past seven days: the save with the box checked shows it again,
  // the save with the box unchecked takes it away.
  clock.set(FakeClock::At(2024, 3, 12, 3, 0, 1));
  window.setAlertEnabled(true);
  frontEnd->BitBtn2Click();
  EXPECT_EQ(window.alerts.back(),
            "Atenção: último backup realizado com sucesso em 05/03/2024 03:00:00, há mais de 7 "
            "dias!");
  window.setAlertEnabled(false);
  frontEnd->BitBtn2Click();
  EXPECT_EQ(window.alerts.back(), "");
  EXPECT_EQ(s.scalar("SELECT Mes_avisa_backup FROM mestre00"), "N");
  EXPECT_TRUE(host.errorBoxes.empty()) << host.errorBoxes[0];
}

// A dump tool that writes the start of a dump and then nothing more.
void InstallStallingDumpTool(const std::string& folder) {
  namespace fs = std::filesystem;
  const std::string tool = folder + DumpToolFileName();
#ifdef _WIN32
  fs::copy_file(FileSystemPath(MIREVO_TEST_PROBE), FileSystemPath(tool));
  test::WriteFile(folder + "mysqldump.probe", "out:-- MariaDB dump 10.19\nsleep:600000\n");
#else
  test::WriteFile(tool, "#!/bin/sh\necho '-- MariaDB dump 10.19'\nexec sleep 600\n");
  fs::permissions(tool, fs::perms::owner_all);
#endif
}

// Closing the window during a backup run asks whether to cancel it: "Sim" ends the run on
// its failure path at once (the dump tool is ended; no box) and the window closes at its
// end; "Não" lets the run go on to its own end (here the stall limit's) and the window
// closes then.
TEST_F(FrontEndFixture, ACloseDuringARunAsksWhetherToCancelIt) {
  InstallStallingDumpTool(dir.path());
  test::WriteFile(dir.file("deploy.ini"),
                  test::TestDeployIni("[service]\r\ndownload_url=http://127.0.0.1:9/\r\n"
                                      "[backup]\r\nstall_minutes=0.05\r\n"));
  start();
  frontEnd->FormShow();
  ASSERT_TRUE(host.pumpUntil([this] { return idle(); }));
  ASSERT_TRUE(host.errorBoxes.empty()) << host.errorBoxes[0];
  const auto statusShown = [this](const std::string& text) {
    std::lock_guard<std::mutex> lock(window.mutex);
    return std::find(window.statuses.begin(), window.statuses.end(), text) != window.statuses.end();
  };
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "Sim" : "Não");
    host.answer = cancel;
    host.questions.clear();
    {
      std::lock_guard<std::mutex> lock(window.mutex);
      window.statuses.clear();
      window.infoBoxes.clear();
    }
    const int closesBefore = host.closes;
    frontEnd->BitBtn1Click();
    ASSERT_TRUE(host.pumpUntil([&] { return statusShown("Realizando backup..."); }));

    EXPECT_FALSE(frontEnd->closeRequested());
    EXPECT_EQ(host.questions, std::vector<std::string>{FrontEnd::kCancelQuestion});
    EXPECT_TRUE(statusShown(cancel ? FrontEnd::kCancellingText : FrontEnd::kClosingText));
    EXPECT_EQ(host.closes, closesBefore);  // not before the run has ended
    ASSERT_TRUE(host.pumpUntil([this] {
      if (window.boxOpen()) window.closeBox();
      return idle();
    }));
    EXPECT_EQ(host.closes, closesBefore + 1);
    const auto rows = test::SqlSession(dbName).query(
        "SELECT bac_status, bac_mensagem FROM backup ORDER BY bac_codigo DESC LIMIT 1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "E");
    const std::string stalled =
        "O aplicativo " + DumpToolFileName() + " ficou 3 segundos sem gravar nada e foi encerrado";
    EXPECT_EQ(rows[0][1], cancel ? std::string(kRunCancelledText) : stalled);
    std::lock_guard<std::mutex> lock(window.mutex);
    EXPECT_EQ(window.infoBoxes.size(), cancel ? 0u : 1u);
  }
}

}  // namespace
}  // namespace mirevo
