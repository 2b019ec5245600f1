#pragma once

#include <memory>
#include <string>

#include "backup/BackupRun.h"
#include "core/Clock.h"
#include "core/WindowPort.h"
#include "state/AppContext.h"

namespace mirevo {

class Database;
class OffsiteStore;
class WebServiceClient;
class WindowProgress;

// What every front end of the program runs on, built once from the program folder: the
// database with its built-in parameters, the state the operations share (AppContext, whose
// activity log keeps the encoding of the backup.log it loaded), the off-site store with its
// progress shown on the window, and the web client (made at the first report). The two
// windows (through FrontEnd) and the run without a window each build one and nothing of
// what it holds.
class Session {
 public:
  struct Options {
    std::string programFolder;     // empty: the running executable's folder
    const Clock* clock = nullptr;  // empty: the system clock
  };
  Session(WindowPort& window, Options options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  AppContext& context() { return *ctx_; }
  // The program folder, with its trailing separator.
  const std::string& folder() const { return ctx_->folder; }
  // What a backup run uses besides the context.
  BackupServices services(int pauseMilliseconds = 1500);

  // Loads backup.log when it exists: its lines become the log's, and its encoding the one
  // the saves keep. False when there is no such file. Raises the file's error when it exists
  // but cannot be read; each front end tells it in its own way and goes on.
  bool loadActivityLog();

 private:
  std::unique_ptr<Clock> ownClock_;
  std::unique_ptr<Database> database_;
  std::unique_ptr<AppContext> ctx_;
  std::unique_ptr<WindowProgress> progress_;
  std::unique_ptr<OffsiteStore> store_;
  std::unique_ptr<WebServiceClient> web_;
};

// The rule of Session::loadActivityLog, for the start-up sequence, which has the context
// only.
bool LoadActivityLog(AppContext& ctx);

}  // namespace mirevo
