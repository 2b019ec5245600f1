/*
 * Tests the window's maintenance paths against a download site that signs what it publishes:
 * fetching a missing dump tool at start-up, and the "Atualizar" self-update. Each fixture makes a
 * program folder whose deploy.ini points at the site and whose dravo.ini names a fresh business
 * database, and show() opens a form there with a fake clock. Files are published before show(),
 * since the start-up sequence looks for the dump tool at once.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "app/RecordingForm.h"
#include "support/TestSupport.h"
#include "update/UpdateFixtures.h"

namespace mirevo {
namespace {

using test::FakeClock;
using test::ReadFile;
using test::RecordingForm;
using test::TempDir;
using test::WriteFile;

// The window beside a download site, as the maker publishes it.
struct MaintenanceFixture : ::testing::Test {
  TempDir dir;
  test::SignedSite site;
  FakeClock clock;
  std::string dbName;

  MaintenanceFixture() {
    dbName = test::CreateBusinessDatabase(
        std::string("mnt_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    WriteFile(dir.file("deploy.ini"), site.deployIni());
    test::WriteDravoIni(dir.path(), dbName, "", "ativo=S\r\n");
  }
  std::unique_ptr<RecordingForm> show() {
    auto form =
        std::make_unique<RecordingForm>(TForm3::Options{dir.path(), dir.path() + "Mirevo", &clock});
    form->show();
    return form;
  }
};

TEST_F(MaintenanceFixture, AMissingDumpToolIsFetchedAndCheckedAtStartUp) {
  site.publish("mysqldump", "#!/bin/sh\necho dump\n");
  auto f = show();
  EXPECT_EQ(f->infoBoxes, QStringList{QString::fromUtf8(
                              "O sistema não encontrou a mysqldump, espere um minuto para o "
                              "download do arquivo!")});
  EXPECT_TRUE(f->errorBoxes.isEmpty()) << f->errorBoxes.join("|").toStdString();
  EXPECT_EQ(ReadFile(dir.file("mysqldump")), "#!/bin/sh\necho dump\n");
  // 0100 is the owner's execute bit, set by the provisioning whatever the published file's mode.
  EXPECT_NE(test::FileMode(dir.file("mysqldump")) & 0100, 0u);
  EXPECT_TRUE(f->CheckBox1->isChecked());  // the start-up sequence went on
  EXPECT_EQ(f->Label2->text(), QString::fromUtf8("EMPRESA: PADARIA SãO JOãO"));

  // The next start finds it and asks nothing.
  auto again = show();
  EXPECT_TRUE(again->infoBoxes.isEmpty());
}

// Nothing is published, so the site answers 404; the start-up stops before it checks CheckBox1 or
// fills Label2, and no partial ".part" file is left behind.
TEST_F(MaintenanceFixture, AFailedDownloadEndsTheStartUpAndLeavesNoFile) {
  auto f = show();
  EXPECT_EQ(f->errorBoxes, QStringList{"HTTP/1.1 404 Not Found."});
  EXPECT_FALSE(std::filesystem::exists(dir.file("mysqldump")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("mysqldump.part")));
  EXPECT_FALSE(f->CheckBox1->isChecked());
  EXPECT_EQ(f->Label2->text(), "Label2");
}

TEST_F(MaintenanceFixture, AtualizarReplacesTheProgramAndClosesTheWindow) {
  site.publish("mysqldump", "#!/bin/sh\n");
  WriteFile(dir.file("Mirevo"), "old program");
  TempDir release;
  WriteFile(release.file("Mirevo"), "new program");
  std::string out;
  // The zip is built from a mode-755 file, so its entry carries Unix permissions; the update
  // forces 0755 on the executable in any case.
  ASSERT_EQ(test::RunCommand(
                "cd '" + release.path() + "' && chmod 755 Mirevo && zip -q r.zip Mirevo", &out),
            0)
      << out;
  site.publishFromFile("Mirevo.zip", release.file("r.zip"));
  auto f = show();
  ASSERT_TRUE(f->isVisible());
  QTest::mouseClick(f->BitBtn3, Qt::LeftButton);
  f->waitForOperation();
  // A short wait lets pending events run before the window's visibility is checked.
  QTest::qWait(50);
  EXPECT_EQ(f->infoBoxes.last(), "Sistema atualizado com sucesso!");
  EXPECT_FALSE(f->isVisible());
  EXPECT_EQ(ReadFile(dir.file("Mirevo")), "new program");
  // The replaced program was moved aside, not deleted, and stays under the "_old" name.
  EXPECT_EQ(ReadFile(dir.file("Mirevo_old")), "old program");
  EXPECT_NE(test::FileMode(dir.file("Mirevo")) & 0100, 0u);
}

TEST_F(MaintenanceFixture, AFailedUpdateLeavesTheOldProgramInPlace) {
  site.publish("mysqldump", "#!/bin/sh\n");
  WriteFile(dir.file("Mirevo"), "old program");
  // The signature check fails before the executable is moved, so neither Mirevo_old nor the
  // archive remains afterwards.
  site.publishWithWrongSignature("Mirevo.zip", "not really a zip");
  auto f = show();
  QTest::mouseClick(f->BitBtn3, Qt::LeftButton);
  f->waitForOperation();
  ASSERT_EQ(f->errorBoxes.size(), 1);
  EXPECT_TRUE(f->errorBoxes[0].startsWith(QString::fromUtf8("Assinatura inválida")))
      << f->errorBoxes[0].toStdString();
  EXPECT_TRUE(f->isVisible());
  EXPECT_EQ(ReadFile(dir.file("Mirevo")), "old program");
  EXPECT_FALSE(std::filesystem::exists(dir.file("Mirevo.zip")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("Mirevo_old")));
}

}  // namespace
}  // namespace mirevo
