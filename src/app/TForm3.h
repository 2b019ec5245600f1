#pragma once

#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backup/BackupRun.h"
#include "core/AppContext.h"
#include "core/Clock.h"
#include "core/WindowPort.h"
#include "db/Database.h"
#include "offsite/FtpClient.h"
#include "offsite/Upload.h"
#include "schedule/Scheduler.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTableView;
class QTimer;

namespace mirevo {

class HistoryModel;

// The one window. It owns the shared state of the operations and adapts the core to Qt:
// long operations run on a worker thread, and every call they make on the window
// (WindowPort) is carried out on the window's thread while the worker waits.
class TForm3 : public QWidget, public WindowPort {
  Q_OBJECT
 public:
  struct Options {
    std::string programFolder;     // empty: the running executable's folder
    std::string executablePath;    // empty: the running executable; names the title
    const Clock* clock = nullptr;  // empty: the system clock
    int pauseMilliseconds = 1500;  // each of the two pauses at the end of a backup run
  };
  explicit TForm3(QWidget* parent = nullptr);
  explicit TForm3(Options options, QWidget* parent = nullptr);
  ~TForm3() override;

  AppContext& context() { return *ctx_; }
  const std::string& programTitle() const { return title_; }
  // True while an operation (start-up, backup run, save, update) is under way.
  bool operationInProgress() const { return busy_; }
  // Runs the window's events until no operation is under way any more.
  void waitForOperation();
  // The daily scheduler, as the timer drives it.
  const Scheduler& scheduler() const { return scheduler_; }

  // WindowPort
  void setStatus(const std::string& text) override;
  void setProgress(int percent) override;
  void clearLog() override;
  void appendLog(const std::string& line) override;
  void replaceLog(const std::vector<std::string>& lines) override;
  void setLastBackup(const std::string& date, const std::string& time) override;
  std::string lastBackupDate() const override;
  std::string lastBackupTime() const override;
  void setHistory(const std::vector<HistoryRow>& rows) override;
  void setCompanyLabel(const std::string& text) override;
  void setCaption(const std::string& text) override;
  void setFirstColumnWidth(int pixels) override;
  bool backupEnabled() const override;
  void setBackupEnabled(bool checked) override;
  bool alertEnabled() const override;
  void setAlertEnabled(bool checked) override;
  std::string scheduledTimeText() const override;
  void setScheduledTimeText(const std::string& text) override;
  void showInfo(const std::string& text) override;
  void processMessages() override;
  void closeWindow() override;

  // Controls, by their design names (each is also the widget's objectName).
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label6;
  QLineEdit* MaskEdit1;
  QCheckBox* CheckBox1;
  QCheckBox* CheckBox2;
  QPushButton* BitBtn1;
  QPushButton* BitBtn2;
  QPushButton* BitBtn3;
  QTableView* DBGrid1;
  QProgressBar* ProgressBar1;
  QGroupBox* GroupBox1;
  QListWidget* ListBox2;
  QListWidget* ListBox1;
  QTimer* Timer1;
  HistoryModel* DataSource1;

 public slots:
  void FormShow();
  void BitBtn1Click();
  void BitBtn2Click();
  void BitBtn3Click();
  void Timer1Timer();

 signals:
  void operationFinished();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // Ends an edit of the time field at Return, Enter or when the field loses the focus.
  bool eventFilter(QObject* watched, QEvent* event) override;
  // The modal boxes; tests replace them with recorders.
  virtual void presentInfoBox(const QString& text);
  virtual void presentErrorBox(const QString& text);

  // Runs an operation off the window's thread. An error that leaves it goes to the
  // default error box. With waitHere the call returns when the operation has ended
  // (the window keeps handling its events meanwhile).
  void runOperation(std::function<void()> operation, bool waitHere);

 private:
  template <class F>
  auto onGui(F&& f) const -> decltype(f());
  void buildControls();
  void finishOperation();
  void updateButtons();
  void startBackupRun(bool startedByScheduler);
  // The operator has finished typing in the time field: the field shows its text laid out.
  void finishTimeEdit();

  std::unique_ptr<Clock> ownClock_;
  std::unique_ptr<Database> database_;
  std::unique_ptr<AppContext> ctx_;
  std::unique_ptr<WindowProgress> progress_;
  std::unique_ptr<FtpClient> IdFTP1;
  std::unique_ptr<WebServiceClient> NetHTTPClient1;
  Scheduler scheduler_;
  int pauseMilliseconds_ = 1500;
  bool timeBeingEdited_ = false;  // typed in since the last end of an edit
  bool closeRequested_ = false;
  std::mutex shownMutex_;
  std::string shownStatus_ = "Status...";
  std::atomic<int> shownProgress_{0};
  std::string title_;
  bool shown_ = false;
  std::atomic<bool> busy_{false};
  std::thread worker_;
};

}  // namespace mirevo
