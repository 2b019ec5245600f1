#pragma once

#include <string>
#include <vector>

namespace mirevo {

// One row of the history grid, in the columns of the history query.
struct HistoryRow {
  std::string dataHora;  // "yyyy-mm-dd hh:mm:ss", empty when date or time is NULL
  std::string computador;
  std::string arquivo;
  std::string mensagem;
  std::string status;
};

// The one way the operations reach the window, in the window's own terms.
// The Qt window implements it with widgets; tests implement it with a recorder.
// Every call may come from a worker thread: implementations marshal to the window's
// thread and return when the window has done what was asked.
class WindowPort {
 public:
  virtual ~WindowPort() = default;

  // Status label (Label3), repainted at once.
  virtual void setStatus(const std::string& text) = 0;
  // ProgressBar1, 0 to 100.
  virtual void setProgress(int percent) = 0;

  // Activity log list (ListBox2).
  virtual void clearLog() = 0;
  virtual void appendLog(const std::string& line) = 0;
  virtual void replaceLog(const std::vector<std::string>& lines) = 0;

  // Last-backup labels (Label4, Label5).
  virtual void setLastBackup(const std::string& date, const std::string& time) = 0;
  virtual std::string lastBackupDate() const = 0;
  virtual std::string lastBackupTime() const = 0;
  // The alert that no backup was made for seven days (frontend/BackupAlert.h): a notice
  // takes the status line, in the alert's colour, and marks the last-backup labels, whose
  // texts stay as they are; an empty notice takes the marks away. A window without a status
  // line tells a notice in its own way.
  virtual void setBackupAlert(const std::string& notice) = 0;

  // History grid (DBGrid1).
  virtual void setHistory(const std::vector<HistoryRow>& rows) = 0;

  // Company label (Label2), window caption, first grid column's width.
  virtual void setCompanyLabel(const std::string& text) = 0;
  virtual void setCaption(const std::string& text) = 0;
  virtual void setFirstColumnWidth(int pixels) = 0;

  // "Ativar backup" (CheckBox1), the alert check box (CheckBox2), the time field (MaskEdit1).
  virtual bool backupEnabled() const = 0;
  virtual void setBackupEnabled(bool checked) = 0;
  virtual bool alertEnabled() const = 0;
  virtual void setAlertEnabled(bool checked) = 0;
  virtual std::string scheduledTimeText() const = 0;
  virtual void setScheduledTimeText(const std::string& text) = 0;

  // A modal information box with the program's title; returns when the operator closed it.
  virtual void showInfo(const std::string& text) = 0;

  // Lets the window handle its pending messages once (paint, clicks, timer).
  virtual void processMessages() = 0;

  // Ends the program by closing the window (after the self-update).
  virtual void closeWindow() = 0;
};

}  // namespace mirevo
