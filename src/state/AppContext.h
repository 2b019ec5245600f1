#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/WindowPort.h"
#include "state/ActivityLog.h"

namespace mirevo {

class Database;

// The reason of a backup run that the operator cancelled (its "E" row and log line).
inline constexpr const char* kRunCancelledText = "Backup cancelado pelo operador";

// The state that the window's operations share: the fields of the main window and the
// services they use. One per program run; the Qt window owns it, tests build their own.
struct AppContext {
  AppContext(WindowPort& windowPort, const Clock& clockSource, Database& db,
             std::string programFolder)
      : window(windowPort), clock(clockSource), database(db), folder(std::move(programFolder)) {}

  WindowPort& window;
  const Clock& clock;
  Database& database;
  // Where the program's files lie (the running executable's folder in production).
  const std::string folder;

  std::string vdir;                       // program folder with a trailing separator
  std::string vfant;                      // company folder name
  std::string vversao = "1.0.7";          // the program's version text
  std::atomic<bool> vprocessando{false};  // a run the scheduler started is in progress
  std::atomic<std::int64_t> WorkMax{0};   // size of the file being uploaded
  // The operator asked to cancel the backup run in progress: the run ends on its failure
  // path at the next point where it looks (the dump tool every 100 ms, each piece of the
  // upload), unless its copy is stored already. Any thread may set it; the run clears it
  // when it ends.
  std::atomic<bool> cancelRequested{false};
  std::vector<std::string> ListBox1;  // the off-site store's listing buffer

  ActivityLog log;

  // Adds one time-stamped line to the activity log. The backup run saves the log to
  // kActivityLogFileName at its end.
  void AddLog(const std::string& vobs);

  // Status label, repainted at once.
  void Status(const std::string& text) { window.setStatus(text); }
};

}  // namespace mirevo
