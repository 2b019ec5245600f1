#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/WindowPort.h"

namespace mirevo {

// Exit codes of `Mirevo --backup`. The two that are no backup result come from the BSD
// sysexits list (EX_USAGE, EX_TEMPFAIL), away from the codes that the runtimes give an
// abnormal end: 3 for abort() on Windows, 128 + N for a signal on Linux, the large NTSTATUS
// codes of a crash on Windows, 1 for "End task". So a scheduler can take exactly
// kExitAlreadyRunning for "nothing to do", and nothing else.
enum HeadlessExitCode {
  kExitBackupMade = 0,       // the copy is stored and its "S" row written (a later step may
                             // have failed: its text is on the error output)
  kExitBackupFailed = 1,     // no "S" row: the run failed or stopped early
  kExitUsage = 64,           // an argument that the program does not know
  kExitAlreadyRunning = 75,  // another run holds the program folder: nothing was done
};

// The window of a run without one: each activity-log line goes to the standard output as
// it is added, each information box and the seven-day alert's notice become a line on the
// error output; everything else is dropped, and what a run never reads back (the labels, the check
// boxes, the time field) reads as empty.
class ConsoleWindow final : public WindowPort {
 public:
  ConsoleWindow(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  void setStatus(const std::string&) override {}
  void setProgress(int) override {}
  void clearLog() override {}
  void appendLog(const std::string& line) override;
  void replaceLog(const std::vector<std::string>&) override {}
  void setLastBackup(const std::string&, const std::string&) override {}
  std::string lastBackupDate() const override { return {}; }
  std::string lastBackupTime() const override { return {}; }
  void setBackupAlert(const std::string& notice) override;
  void setHistory(const std::vector<HistoryRow>&) override {}
  void setCompanyLabel(const std::string&) override {}
  void setCaption(const std::string&) override {}
  void setFirstColumnWidth(int) override {}
  bool backupEnabled() const override { return false; }
  void setBackupEnabled(bool) override {}
  bool alertEnabled() const override { return false; }
  void setAlertEnabled(bool) override {}
  std::string scheduledTimeText() const override { return {}; }
  void setScheduledTimeText(const std::string&) override {}
  void showInfo(const std::string& text) override;
  void processMessages() override {}
  void closeWindow() override {}

 private:
  std::ostream& out_;
  std::ostream& err_;
};

// One backup run ("Forçar Backup") in the program folder, without a window; returns the
// exit code.
int RunBackupWithoutWindow(const std::string& programFolder, std::ostream& out, std::ostream& err);

// The command line: `--backup` alone runs one backup without a window in the running
// executable's folder and gives its exit code; any other argument that begins with "--"
// is a usage error. Nullopt when the window is to open (no such argument).
std::optional<int> RunFromCommandLine(int argc, char** argv);

}  // namespace mirevo
