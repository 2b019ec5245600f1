#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <cstdlib>
#include <filesystem>

#include "app/HistoryModel.h"
#include "app/RecordingForm.h"
#include "backup/BackupRun.h"
#include "frontend/Design.h"
#include "frontend/FrontEnd.h"
#include "platform/RunLock.h"
#include "settings/IniFile.h"
#include "support/HttpTestServer.h"
#include "support/PyFtpServer.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::CreateBusinessDatabase;
using test::FakeClock;
using test::RecordingForm;
using test::SqlSession;
using test::TempDir;
using test::WriteDravoIni;
using test::WriteFile;

// The real window beside a business database, an FTP store and the web service.
struct WindowFixture : ::testing::Test {
  TempDir dir;
  TempDir store;
  TempDir web;
  test::TestCertificates certs = test::MakeTestCertificates(web.path());
  test::HttpTestServer service{web.path(), &certs};
  test::PyFtpServer ftpServer{store.path()};
  FakeClock clock;
  std::string dbName;

  WindowFixture() {
    dbName = CreateBusinessDatabase(
        std::string("op_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    writeDeployIni(test::PyFtpServer::kPassword);
    WriteDravoIni(dir.path(), dbName);
    std::filesystem::create_symlink("/usr/bin/mysqldump", dir.file("mysqldump"));
    clock.set(FakeClock::At(2024, 3, 5, 21, 59, 50));
  }
  void writeDeployIni(const std::string& ftpPassword) {
    WriteFile(
        dir.file("deploy.ini"),
        test::TestDeployIni("[ftp]\r\nhost=127.0.0.1\r\nport=" + std::to_string(ftpServer.port()) +
                            "\r\nuser=" + test::PyFtpServer::kUser + "\r\npassword=" + ftpPassword +
                            "\r\n[service]\r\nreport_url=" + service.baseUrl() +
                            "\r\nca_file=" + certs.caFile + "\r\n"));
  }
  std::unique_ptr<RecordingForm> show() {
    TForm3::Options options{dir.path(), dir.path() + "Mirevo", &clock};
    options.pauseMilliseconds = 10;
    auto form = std::make_unique<RecordingForm>(options);
    form->show();
    return form;
  }
  std::string rows(const std::string& what = "bac_status") {
    auto r = SqlSession(dbName).query("SELECT " + what + " FROM backup ORDER BY bac_codigo");
    std::string all;
    for (auto& row : r) all += row[0].value_or("NULL") + ";";
    return all;
  }
};

TEST_F(WindowFixture, ForcarBackupMakesAWholeBackupWhileTheWindowStaysResponsive) {
  auto f = show();
  ASSERT_TRUE(f->errorBoxes.isEmpty()) << f->errorBoxes.join("|").toStdString();
  clock.set(FakeClock::At(2024, 3, 5, 2, 15, 0));
  QTest::mouseClick(f->BitBtn1, Qt::LeftButton);
  // While the run goes on, nothing else may start.
  EXPECT_TRUE(f->operationInProgress());
  EXPECT_FALSE(f->BitBtn1->isEnabled());
  EXPECT_FALSE(f->BitBtn2->isEnabled());
  EXPECT_FALSE(f->BitBtn3->isEnabled());
  QTest::mouseClick(f->BitBtn1, Qt::LeftButton);
  f->waitForOperation();

  EXPECT_TRUE(f->infoBoxes.isEmpty()) << f->infoBoxes.join("|").toStdString();
  EXPECT_EQ(rows(), "S;");
  EXPECT_TRUE(std::filesystem::exists(store.path() + "Padaria_São_João/BD_2024_03_05_021500.zip"));
  EXPECT_EQ(f->Label3->text(), "Backup realizado com sucesso!");
  EXPECT_EQ(f->Label4->text(), "05/03/2024");
  EXPECT_EQ(f->DataSource1->rowCount(), 1);
  EXPECT_EQ(f->DataSource1->index(0, 2).data().toString(), "BD_2024_03_05_021500.zip");
  ASSERT_GT(f->ListBox2->count(), 2);
  EXPECT_TRUE(f->ListBox2->item(0)->text().endsWith("INICIO BACKUP"));
  EXPECT_TRUE(f->ListBox2->item(f->ListBox2->count() - 1)->text().endsWith("FIM BACKUP"));
  EXPECT_EQ(f->ProgressBar1->value(), 0);
  EXPECT_TRUE(f->BitBtn1->isEnabled());
}

// Whether the widget is drawn with text in the colour: some pixel of it close to the colour
// (the glyphs' edges blend into the ground, and a thin glyph may have no pixel of the colour
// itself).
bool DrawnWithTextIn(QWidget* w, design::Color c) {
  const QImage image = w->grab().toImage();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor p = image.pixelColor(x, y);
      if (std::abs(p.red() - c.red) <= 24 && std::abs(p.green() - c.green) <= 24 &&
          std::abs(p.blue() - c.blue) <= 24)
        return true;
    }
  return false;
}

// The seven-day alert in the window, without a box: at start-up the status line says it in
// red and the last-backup labels, which show the newest row (yesterday's failure), are red;
// a backup made takes the marks away.
TEST_F(WindowFixture, TheSevenDayAlertShowsInRedUntilABackupIsMade) {
  SqlSession s(dbName);
  s.exec("UPDATE mestre00 SET Mes_avisa_backup = 'S'");
  s.exec(
      "INSERT INTO backup (bac_data, bac_hora, bac_arquivo, bac_status) VALUES "
      "('2024-02-20', '22:00:00', 'BD_2024_02_20_220000.zip', 'S'), "
      "('2024-03-04', '22:00:07', 'BD_.zip', 'E')");
  auto f = show();
  ASSERT_TRUE(f->errorBoxes.isEmpty()) << f->errorBoxes.join("|").toStdString();
  EXPECT_TRUE(f->infoBoxes.isEmpty()) << f->infoBoxes.join("|").toStdString();
  EXPECT_TRUE(f->CheckBox2->isChecked());
  EXPECT_EQ(f->Label3->text(),
            QString::fromUtf8("Atenção: último backup realizado com sucesso em 20/02/2024 "
                              "22:00:00, há mais de 7 dias!"));
  EXPECT_TRUE(f->rect().contains(QRect(f->Label3->pos(), f->Label3->size())))
      << "the whole notice inside the window";
  EXPECT_EQ(f->Label4->text(), "04/03/2024");
  EXPECT_EQ(f->Label5->text(), "22:00:07");
  for (QWidget* marked : {static_cast<QWidget*>(f->Label3), static_cast<QWidget*>(f->Label4),
                          static_cast<QWidget*>(f->Label5)}) {
    SCOPED_TRACE(marked->objectName().toStdString());
    EXPECT_TRUE(DrawnWithTextIn(marked, design::kAlertColor));
  }
  EXPECT_FALSE(DrawnWithTextIn(f->Label6, design::kAlertColor));

  clock.set(FakeClock::At(2024, 3, 5, 2, 15, 0));
  QTest::mouseClick(f->BitBtn1, Qt::LeftButton);
  f->waitForOperation();
  EXPECT_TRUE(f->infoBoxes.isEmpty()) << f->infoBoxes.join("|").toStdString();
  EXPECT_EQ(rows(), "S;E;S;");
  EXPECT_EQ(f->Label3->text(), "Backup realizado com sucesso!");
  EXPECT_EQ(f->Label4->text(), "05/03/2024");
  EXPECT_TRUE(DrawnWithTextIn(f->Label3, design::kStatusColor));
  for (QWidget* unmarked : {static_cast<QWidget*>(f->Label3), static_cast<QWidget*>(f->Label4),
                            static_cast<QWidget*>(f->Label5)}) {
    SCOPED_TRACE(unmarked->objectName().toStdString());
    EXPECT_FALSE(DrawnWithTextIn(unmarked, design::kAlertColor));
  }
}

TEST_F(WindowFixture, TheScheduledTimeStartsExactlyOneBackup) {
  auto f = show();
  f->CheckBox1->setChecked(true);
  f->MaskEdit1->setText("22:00");
  QTest::qWait(700);  // ticks before the time start nothing
  EXPECT_EQ(rows(), "");

  clock.set(FakeClock::At(2024, 3, 5, 22, 0, 0, 300));
  for (int i = 0; i < 100 && !f->operationInProgress() && rows().empty(); ++i) QTest::qWait(50);
  f->waitForOperation();
  EXPECT_EQ(rows(), "S;");
  // Later ticks of the same half minute start nothing more.
  clock.set(FakeClock::At(2024, 3, 5, 22, 0, 10));
  QTest::qWait(900);
  f->waitForOperation();
  EXPECT_EQ(rows(), "S;");
  EXPECT_FALSE(f->context().vprocessando);
}

TEST_F(WindowFixture, ASuccessfulForcarBackupEndsThePauseAfterAFailedScheduledRun) {
  WriteDravoIni(dir.path(), dbName, "", "ativo=S\r\nhora=22:00\r\n");
  SqlSession(dbName).exec(
      "INSERT INTO backup (bac_data, bac_hora, bac_status) VALUES "
      "('2024-03-04', '08:00:00', 'S')");
  writeDeployIni("senha errada");
  auto f = show();
  // The catch-up rule starts a run at once; the store refuses it.
  for (int i = 0; i < 100 && f->scheduler().pauseMilliseconds() == 0; ++i) QTest::qWait(50);
  f->waitForOperation();
  EXPECT_EQ(f->scheduler().pauseMilliseconds(), 5 * 60 * 1000);
  EXPECT_EQ(rows(), "S;E;");

  writeDeployIni(test::PyFtpServer::kPassword);
  QTest::mouseClick(f->BitBtn1, Qt::LeftButton);
  f->waitForOperation();
  EXPECT_EQ(rows(), "S;E;S;");
  EXPECT_EQ(f->scheduler().pauseMilliseconds(), 0);
}

// Starts the scheduled run of 22:00 and waits for its end.
void RunScheduledBackup(RecordingForm& f, FakeClock& clock) {
  f.CheckBox1->setChecked(true);
  f.MaskEdit1->setText("22:00");
  QTest::qWait(400);
  clock.set(FakeClock::At(2024, 3, 5, 22, 0, 0, 300));
  for (int i = 0; i < 100 && !f.operationInProgress(); ++i) QTest::qWait(50);
  f.waitForOperation();
}

TEST_F(WindowFixture, AScheduledRunRefusedByAnotherRunCountsAsFailed) {
  auto f = show();
  RunLock other;  // a run without a window in the same program folder
  ASSERT_TRUE(other.tryAcquire(dir.file(kRunLockFileName)));
  RunScheduledBackup(*f, clock);
  EXPECT_EQ(f->infoBoxes, QStringList{QString::fromUtf8("Já existe um backup em andamento")});
  EXPECT_EQ(rows(), "");
  // The other run may fail: the scheduler tries again after its first pause.
  EXPECT_EQ(f->scheduler().pauseMilliseconds(), 5 * 60 * 1000);
  EXPECT_FALSE(f->context().vprocessando);
}

TEST_F(WindowFixture, AScheduledRunWhoseCopyIsRecordedCountsAsDone) {
  // Five older copies: the retention pass deletes the oldest, and the store answers its
  // "DELE" with 421 after the "S" row.
  SqlSession s(dbName);
  for (int i = 1; i <= 5; ++i)
    s.exec("INSERT INTO backup (bac_data, bac_hora, bac_arquivo, bac_status) VALUES ('2024-03-0" +
           std::to_string(i) + "', '01:00:00', 'BD_" + std::to_string(i) + ".zip', 'S')");
  test::ScriptedFtpServer peer;
  peer.setListing("BD_1.zip\r\n");
  peer.answer("DELE", "421 Service not available, closing control connection.");
  WriteFile(dir.file("deploy.ini"),
            test::TestDeployIni("[ftp]\r\nhost=127.0.0.1\r\nport=" + std::to_string(peer.port()) +
                                "\r\nuser=u\r\npassword=p\r\n[service]\r\nreport_url=" +
                                service.baseUrl() + "\r\nca_file=" + certs.caFile + "\r\n"));
  auto f = show();
  RunScheduledBackup(*f, clock);
  EXPECT_EQ(rows(), "S;S;S;S;S;S;");
  EXPECT_EQ(f->infoBoxes, QStringList{"421 Service not available, closing control connection."});
  // The copy is stored and recorded: no pause, and no second copy five minutes later.
  EXPECT_EQ(f->scheduler().pauseMilliseconds(), 0);
}

TEST_F(WindowFixture, TheSaveButtonWritesTheFileAndTheCompanyFlag) {
  WriteFile(dir.file("dravo.ini"),
            test::ReadFile(dir.file("dravo.ini")) + "[OUTROS]\r\nchave=valor\r\n");
  auto f = show();
  f->CheckBox1->setChecked(true);
  f->MaskEdit1->setText("22:00");
  f->CheckBox2->setChecked(false);
  SqlSession(dbName).exec(
      "INSERT INTO backup (bac_data, bac_hora, bac_status) VALUES "
      "('2024-03-04', '22:00:41', 'S')");
  QTest::mouseClick(f->BitBtn2, Qt::LeftButton);
  f->waitForOperation();
  const std::string ini = dir.file("dravo.ini");
  EXPECT_EQ(LerIni(ini, "BACKUP", "ativo"), "S");
  EXPECT_EQ(LerIni(ini, "BACKUP", "hora"), "22:00");
  EXPECT_EQ(LerIni(ini, "BACKUP", "alerta"), "N");
  EXPECT_EQ(LerIni(ini, "OUTROS", "chave"), "valor");
  EXPECT_EQ(SqlSession(dbName).scalar("SELECT GROUP_CONCAT(mes_avisa_backup) FROM mestre00"), "N");
  EXPECT_EQ(f->Label4->text(), "04/03/2024");  // the history was reloaded

  // An empty field is saved with its blanks.
  f->MaskEdit1->setText("");
  f->CheckBox1->setChecked(false);
  QTest::mouseClick(f->BitBtn2, Qt::LeftButton);
  f->waitForOperation();
  EXPECT_NE(test::ReadFile(ini).find("hora=  :  \r\n"), std::string::npos);
  EXPECT_EQ(LerIni(ini, "BACKUP", "ativo"), "N");
}

// "hora= 8:30" is what the save writes and what existing installations hold.
TEST_F(WindowFixture, AOneDigitHourIsShownAndSavedAsTheFieldShowsIt) {
  WriteDravoIni(dir.path(), dbName, "", "hora= 8:30\r\n");
  auto f = show();
  EXPECT_EQ(f->MaskEdit1->displayText(), " 8:30");

  // Typed: the lone hour digit lands first; the field lays it out when the typing ends.
  f->MaskEdit1->selectAll();
  QTest::keyClick(f->MaskEdit1, Qt::Key_Delete);
  f->MaskEdit1->setCursorPosition(0);
  QTest::keyClicks(f->MaskEdit1, "9:15");
  QTest::keyClick(f->MaskEdit1, Qt::Key_Return);
  EXPECT_EQ(f->MaskEdit1->displayText(), " 9:15");

  QTest::mouseClick(f->BitBtn2, Qt::LeftButton);
  f->waitForOperation();
  EXPECT_NE(test::ReadFile(dir.file("dravo.ini")).find("hora= 9:15\r\n"), std::string::npos);
}

// Half-way through changing 22:00 the field holds no time of day; the operator is told
// only once the typing has ended, and never by a box.
TEST_F(WindowFixture, AnInvalidTimeIsPointedOutAfterTheTypingWithoutABox) {
  auto f = show();
  f->CheckBox1->setChecked(true);
  f->MaskEdit1->setText("22:00");
  QTest::qWait(400);
  f->MaskEdit1->setCursorPosition(2);
  QTest::keyClick(f->MaskEdit1, Qt::Key_Backspace);  // "2 :00"
  QTest::qWait(700);
  f->MaskEdit1->setCursorPosition(5);
  QTest::keyClick(f->MaskEdit1, Qt::Key_Backspace);  // "2 :0 "
  QTest::qWait(700);
  EXPECT_TRUE(f->infoBoxes.isEmpty()) << f->infoBoxes.join("|").toStdString();
  EXPECT_TRUE(f->MaskEdit1->toolTip().isEmpty());
  EXPECT_EQ(f->Label3->text(), "Status...");

  QTest::keyClick(f->MaskEdit1, Qt::Key_Return);
  QTest::qWait(700);
  EXPECT_TRUE(f->infoBoxes.isEmpty()) << f->infoBoxes.join("|").toStdString();
  EXPECT_TRUE(f->Label3->text().startsWith(QString::fromUtf8("Horário de backup inválido")))
      << f->Label3->text().toStdString();
  EXPECT_EQ(f->MaskEdit1->toolTip(), f->Label3->text());

  // A valid time takes the mark away.
  f->MaskEdit1->setText("22:00");
  QTest::qWait(400);
  EXPECT_TRUE(f->MaskEdit1->toolTip().isEmpty());
}

TEST_F(WindowFixture, ASaveWithTheDatabaseGoneKeepsWhatWasWritten) {
  auto f = show();
  f->CheckBox1->setChecked(true);
  f->CheckBox2->setChecked(true);
  f->MaskEdit1->setText("08:30");
  SqlSession().exec("DROP DATABASE `" + dbName + "`");
  QTest::mouseClick(f->BitBtn2, Qt::LeftButton);
  f->waitForOperation();
  ASSERT_EQ(f->errorBoxes.size(), 1);
  const std::string ini = dir.file("dravo.ini");
  EXPECT_EQ(LerIni(ini, "BACKUP", "ativo"), "S");
  EXPECT_EQ(LerIni(ini, "BACKUP", "hora"), "08:30");
  EXPECT_EQ(LerIni(ini, "BACKUP", "alerta"), "");
}

// Closing the window during a run asks whether to cancel it; "Sim" ends the run at once
// on its failure path, and the window closes when it has ended.
TEST_F(WindowFixture, ClosingDuringARunAsksAndACancelEndsIt) {
  std::filesystem::remove(dir.file("mysqldump"));
  WriteFile(dir.file("mysqldump"), "#!/bin/sh\necho '-- MariaDB dump 10.19'\nexec sleep 600\n");
  std::filesystem::permissions(dir.file("mysqldump"), std::filesystem::perms::owner_all);
  auto f = show();
  ASSERT_TRUE(f->errorBoxes.isEmpty()) << f->errorBoxes.join("|").toStdString();
  QTest::mouseClick(f->BitBtn1, Qt::LeftButton);
  for (int i = 0; i < 6000 && f->Label3->text() != "Realizando backup..."; ++i) {
    QCoreApplication::processEvents();
    QThread::msleep(10);
  }
  ASSERT_EQ(f->Label3->text(), "Realizando backup...");

  EXPECT_FALSE(f->close());  // the window stays until the run has ended
  EXPECT_EQ(f->questionBoxes, QStringList{FrontEnd::kCancelQuestion});
  EXPECT_TRUE(f->isVisible());
  f->waitForOperation();
  QCoreApplication::processEvents();
  EXPECT_FALSE(f->isVisible());
  EXPECT_EQ(rows(), "E;");
  EXPECT_EQ(rows("bac_mensagem"), std::string(kRunCancelledText) + ";");
  EXPECT_TRUE(f->infoBoxes.isEmpty()) << f->infoBoxes.join("|").toStdString();
}

}  // namespace
}  // namespace mirevo
