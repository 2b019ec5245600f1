/*
 * Tests the real window's start-up against a business database and a temporary folder made for
 * each test, then read back what the window shows. The fixture writes the deploy file, creates a
 * database named after the running test and links mysqldump into the folder; each test then writes
 * its settings file and rows and calls show(). Modal boxes land in RecordingForm's lists, so a
 * failing start-up is checked by its error texts instead of stopping on a dialog.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableView>
#include <filesystem>

#include "app/HistoryModel.h"
#include "app/RecordingForm.h"
#include "db/Database.h"
#include "frontend/Design.h"
#include "support/LoopbackPorts.h"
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

struct StartupFixture : ::testing::Test {
  TempDir dir;
  FakeClock clock;
  std::string dbName;

  StartupFixture() {
    WriteFile(dir.file("deploy.ini"), test::TestDeployIni());
    // The prefix plus the test's name keeps the tests' databases apart: this fixture in
    // AWholeStartUpFillsTheWindow uses "win_AWholeStartUpFillsTheWindow".
    dbName = CreateBusinessDatabase(
        std::string("win_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_symlink("/usr/bin/mysqldump", dir.file("mysqldump"));
  }
  std::unique_ptr<RecordingForm> show() {
    auto form =
        std::make_unique<RecordingForm>(TForm3::Options{dir.path(), dir.path() + "Mirevo", &clock});
    form->show();  // runs the start-up sequence before returning
    return form;
  }
  QStringList logLines(RecordingForm& f) {
    QStringList lines;
    // Reads the log list in its order, so a test compares the whole sequence at once.
    for (int i = 0; i < f.ListBox2->count(); ++i) lines << f.ListBox2->item(i)->text();
    return lines;
  }
};

TEST_F(StartupFixture, AWholeStartUpFillsTheWindow) {
  WriteDravoIni(dir.path(), dbName, "", "ativo= S \r\nalerta=N\r\nhora=22:00\r\n");
  SqlSession s(dbName);
  s.exec("UPDATE mestre00 SET Mes_avisa_backup = 'S'");
  // 150 rows against the 100 the grid is expected to hold; all share one date and time, yet the
  // first row must be BD_150.zip, the last inserted.
  for (int i = 1; i <= 150; ++i)
    s.exec(
        "INSERT INTO backup (bac_data, bac_hora, bac_computador, bac_arquivo, bac_status, "
        "bac_mensagem) VALUES ('2024-03-05', '02:15:00', 'CAIXA1', 'BD_" +
        std::to_string(i) + ".zip', 'S', 'Enviado com sucesso')");
  // The file opens with a UTF-8 byte order mark and ends lines with CR LF; the lines expected
  // below have neither, and the accented word must come back whole.
  WriteFile(dir.file("backup.log"),
            "\xEF\xBB\xBF"
            "05/03/2024 02:14:00 - INICIO BACKUP\r\n05/03/2024 02:15:10 - "
            "Conexão\r\n05/03/2024 02:15:20 - FIM BACKUP\r\n");

  auto f = show();
  EXPECT_TRUE(f->errorBoxes.isEmpty()) << f->errorBoxes.join("|").toStdString();
  EXPECT_EQ(f->windowTitle(), QString::fromUtf8("Sistema de backup - Versão 1.0.7"));
  EXPECT_EQ(f->programTitle(), "Mirevo");
  EXPECT_TRUE(f->CheckBox1->isChecked());
  EXPECT_TRUE(f->CheckBox2->isChecked());  // the database wins over alerta=N
  EXPECT_EQ(f->scheduledTimeText(), "22:00");
  EXPECT_EQ(f->Label2->text(), QString::fromUtf8("EMPRESA: PADARIA SãO JOãO"));
  // The label keeps the name's spaces, while this value joins the words with underscores.
  EXPECT_EQ(f->context().vfant, "Padaria_São_João");
  EXPECT_EQ(f->Label4->text(), "05/03/2024");
  EXPECT_EQ(f->Label5->text(), "02:15:00");
  ASSERT_EQ(f->DataSource1->rowCount(), 100);
  EXPECT_EQ(f->DataSource1->index(0, 2).data().toString(), "BD_150.zip");
  EXPECT_EQ(f->DataSource1->index(0, 0).data().toString(), "2024-03-05 02:15:00");
  EXPECT_EQ(f->DBGrid1->columnWidth(0), 108);
  EXPECT_EQ(logLines(*f), (QStringList{"05/03/2024 02:14:00 - INICIO BACKUP",
                                       QString::fromUtf8("05/03/2024 02:15:10 - Conexão"),
                                       "05/03/2024 02:15:20 - FIM BACKUP"}));
  EXPECT_FALSE(f->operationInProgress());
  EXPECT_TRUE(f->BitBtn1->isEnabled());
}

// The window as the operator sees it: every control inside the window, none over another
// (but the log list in its frame; neighbours may share one row of pixels, as the design's
// check boxes do), and the Tab key going through the controls in the design's order.
TEST_F(StartupFixture, TheDesignOfTheWindow) {
  WriteDravoIni(dir.path(), dbName);
  auto f = show();
  const QRect client = f->rect();
  std::vector<std::pair<std::string, QRect>> shown;
  for (const design::Control& c : design::kControls) {
    SCOPED_TRACE(c.name);
    auto* w = f->findChild<QWidget*>(c.name);
    ASSERT_NE(w, nullptr);
    // Maps each control's corner to the window, so controls nested in a frame are compared in the
    // same coordinates as the rest.
    const QRect r(w->mapTo(f.get(), QPoint(0, 0)), w->size());
    EXPECT_TRUE(client.contains(r)) << "outside the window";
    if (w->isVisibleTo(f.get())) shown.emplace_back(c.name, r);
  }
  for (const auto& [a, ra] : shown)
    for (const auto& [b, rb] : shown) {
      // Each ordered pair is checked, so the log list and its frame are skipped in both orders.
      if (a == b || (a == "ListBox2" && b == "GroupBox1") || (a == "GroupBox1" && b == "ListBox2"))
        continue;
      const QRect common = ra.intersected(rb);
      // An overlap only one pixel wide or high passes, which lets neighbours share an edge.
      EXPECT_FALSE(common.width() > 1 && common.height() > 1) << a << " over " << b;
    }

  std::vector<std::string> expected;
  for (const design::Control& c : design::kControls) {
    auto* w = f->findChild<QWidget*>(c.name);
    // The order expected is the design's own listing, kept to controls that take focus and are
    // shown.
    if (w->focusPolicy() != Qt::NoFocus && w->isVisibleTo(f.get())) expected.push_back(c.name);
  }
  std::vector<std::string> order;
  // The walk starts at the time field, so it must come first in that listing; it records as many
  // names as are expected.
  QWidget* w = f->MaskEdit1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    order.push_back(w->objectName().toStdString());
    do w = w->nextInFocusChain();
    // Skips what cannot take focus, what is hidden, and widgets the design does not name.
    while (w->focusPolicy() == Qt::NoFocus || !w->isVisibleTo(f.get()) ||
           design::Find(w->objectName().toStdString()) == nullptr);
  }
  EXPECT_EQ(order, expected);

  EXPECT_EQ(f->size(), QSize(design::kClientWidth, design::kClientHeight));
  EXPECT_FALSE(f->ListBox1->isVisibleTo(f.get()));
  EXPECT_EQ(f->BitBtn1->text(), QString::fromUtf8("Forçar Backup"));
  EXPECT_EQ(f->BitBtn3->text(), "Atualizar");
  EXPECT_EQ(f->GroupBox1->title(), "Arquivo Log");
  EXPECT_EQ(f->Label3->text(), "Status...");
  EXPECT_EQ(f->Label6->text(), QString::fromUtf8("Último backup realizado"));
  QStringList titles;
  for (int c = 0; c < 5; ++c)
    titles << f->DataSource1->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
  EXPECT_EQ(titles, (QStringList{"Data/hora", "Computador", "Arquivo", "Mensagem", "Status"}));
  EXPECT_EQ(f->DBGrid1->columnWidth(2), 156);
  // No row of the history is editable, so none can be changed or deleted from the window.
  EXPECT_EQ(f->DBGrid1->editTriggers(), QAbstractItemView::NoEditTriggers);
}

TEST_F(StartupFixture, SettingsThatAreNotExactlySLeaveTheBoxesAlone) {
  // "s" in lower case and a time with no digit.
  WriteDravoIni(dir.path(), dbName, "", "ativo=s\r\nalerta=S\r\nhora=  :  \r\n");
  auto f = show();
  EXPECT_FALSE(f->CheckBox1->isChecked());
  EXPECT_FALSE(f->CheckBox2->isChecked());     // alerta=S, but the company's flag is NULL
  EXPECT_EQ(f->scheduledTimeText(), "  :  ");  // ":" holds no digit
  EXPECT_TRUE(f->errorBoxes.isEmpty());
}

// The start-up shows the company's name and alert flag; the id is the backup run's.
TEST_F(StartupFixture, ACompanyTableWithoutAnIdStillStarts) {
  WriteDravoIni(dir.path(), dbName);
  // Without mes_id the window must still start with no error box and show the company's name.
  SqlSession(dbName).exec("ALTER TABLE mestre00 DROP COLUMN mes_id");
  auto f = show();
  EXPECT_TRUE(f->errorBoxes.isEmpty()) << f->errorBoxes.join("|").toStdString();
  EXPECT_EQ(f->Label2->text(), QString::fromUtf8("EMPRESA: PADARIA SãO JOãO"));
}

TEST_F(StartupFixture, ANullTradeNameStopsAfterClearingTheAlertBox) {
  WriteDravoIni(dir.path(), dbName, "", "alerta=S\r\n");
  // Clearing the trade name makes the start-up fail with the conversion message below.
  SqlSession(dbName).exec("UPDATE mestre00 SET mes_nome_fantasia = NULL");
  SqlSession(dbName).exec(
      "INSERT INTO backup (bac_data, bac_hora, bac_status) VALUES "
      "('2024-03-05', '02:15:00', 'S')");
  auto f = show();
  EXPECT_EQ(f->errorBoxes,
            QStringList{"Could not convert variant of type (Null) into type (UnicodeString)"});
  EXPECT_FALSE(f->CheckBox2->isChecked());
  EXPECT_EQ(f->Label2->text(), "Label2");
  EXPECT_EQ(f->Label4->text(), "Data");
  EXPECT_EQ(f->DataSource1->rowCount(), 0);
  EXPECT_TRUE(f->context().vfant.empty());
  EXPECT_EQ(f->windowTitle(), QString::fromUtf8("Sistema de backup - Versão 1.0.7"));
}

TEST_F(StartupFixture, WithoutSettingsFileTheBuiltInConnectionFails) {
  WriteFile(dir.file("backup.log"), "linha\r\n");
  // Whatever answers on the local port 3307 (nothing, a developer's own server, or the
  // watch when the port is free), the built-in parameters cannot log in there.
  test::PortWatch watch(3307);
  auto f = show();
  ASSERT_EQ(f->errorBoxes.size(), 1);
  // The client library's own text, shown as the default error box shows every message.
  EXPECT_FALSE(f->errorBoxes[0].trimmed().isEmpty());
  // Connections are counted only when the watch could listen on the free port.
  if (watch.available()) {
    EXPECT_GE(watch.connections(), 1);
  }
  // With no settings file, the connection's first parameter is the built-in port.
  EXPECT_EQ(f->context().database.params()[0], "Port=3307");
  EXPECT_FALSE(f->CheckBox1->isChecked());
  EXPECT_EQ(f->scheduledTimeText(), "  :  ");
  EXPECT_EQ(f->Label2->text(), "Label2");
  EXPECT_EQ(f->ListBox2->count(), 0);  // the log is not loaded
}

}  // namespace
}  // namespace mirevo
