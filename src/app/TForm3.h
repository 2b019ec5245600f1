#pragma once

#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/WindowPort.h"
#include "frontend/FrontEnd.h"
#include "frontend/WindowRules.h"
#include "schedule/Scheduler.h"
#include "state/AppContext.h"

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

// The one window on Linux: the Qt form of the design, a thin adapter over FrontEnd. The
// operations run on FrontEnd's worker thread, and every call they make on the window
// (WindowPort) is carried out on the window's thread while the worker waits.
class TForm3 : public QWidget, public WindowPort, private FrontEndHost {
  Q_OBJECT
 public:
  using Options = FrontEnd::Options;
  explicit TForm3(QWidget* parent = nullptr);
  explicit TForm3(Options options, QWidget* parent = nullptr);
  ~TForm3() override;

  AppContext& context() { return frontEnd_->context(); }
  const std::string& programTitle() const { return frontEnd_->programTitle(); }
  // True while an operation (start-up, backup run, save, update) is under way.
  bool operationInProgress() const { return frontEnd_->operationInProgress(); }
  // Runs the window's events until no operation is under way any more.
  void waitForOperation() override;
  // The daily scheduler, as the timer drives it.
  const Scheduler& scheduler() const { return frontEnd_->scheduler(); }

  // WindowPort
  void setStatus(const std::string& text) override;
  void setProgress(int percent) override;
  void clearLog() override;
  void appendLog(const std::string& line) override;
  void replaceLog(const std::vector<std::string>& lines) override;
  void setLastBackup(const std::string& date, const std::string& time) override;
  std::string lastBackupDate() const override;
  std::string lastBackupTime() const override;
  void setBackupAlert(const std::string& notice) override;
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
  // True for "Sim".
  virtual bool presentQuestionBox(const QString& text);

 private:
  template <class F>
  auto onGui(F&& f) const -> decltype(f());
  void buildControls();
  // The status line's and the last-backup labels' colours, as the seven-day alert marks
  // them now (on the window's thread).
  void colourAlertMarks();

  // FrontEndHost
  void post(std::function<void()> call) override;
  void showErrorBox(const std::string& text) override;
  void operationStateChanged(bool running) override;
  void closeNow() override;
  void markTimeField(const std::string& notice) override;
  bool askYesNo(const std::string& text) override;

  std::unique_ptr<FrontEnd> frontEnd_;
  bool closing_ = false;  // the front end has let the window close
  ShownIndicators shown_;
  bool startedUp_ = false;  // the window was shown and its start-up sequence begun
};

}  // namespace mirevo
