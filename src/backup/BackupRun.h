#pragma once

#include <memory>

#include "core/AppContext.h"
#include "offsite/FtpClient.h"

namespace mirevo {

class WebServiceClient;

// What a backup run uses besides the shared state: the window's FTP client and web-service
// client (each kept for the program's life), and the pause between the end of the run's
// work and the reloads.
struct BackupServices {
  FtpClient& ftp;
  std::unique_ptr<WebServiceClient>& web;  // made at the first report
  int pauseMilliseconds = 1500;
};

// How a run ended.
enum class RunOutcome {
  Completed,     // uploaded, recorded, pruned and reloaded
  StoppedEarly,  // dravo.ini or the dump tool missing: box shown, retention and reload ran
  Failed,        // the failure path ran: failure row, box, log line
};

// The backup run ("Forçar Backup"): dump, archive, upload, success row, web-service
// report, local clean-up, retention pass and history reload. Every error inside the run
// goes down its one failure path. Raises only what the connection raises before the run
// begins, or what adding the failure row raises. Clears vprocessando at every end.
RunOutcome BitBtn1Click(AppContext& ctx, BackupServices& services);

}  // namespace mirevo
