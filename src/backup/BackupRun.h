#pragma once

#include <memory>
#include <string>
#include <vector>

#include "offsite/OffsiteStore.h"
#include "state/AppContext.h"

namespace mirevo {

class WebServiceClient;

// What a backup run uses besides the shared state: the off-site store and the web-service
// client (each kept for the program's life), and the pause between the end of the run's
// work and the reloads.
struct BackupServices {
  OffsiteStore& store;
  std::unique_ptr<WebServiceClient>& web;  // made at the first report
  int pauseMilliseconds = 1500;
};

// How a run ended.
enum class RunOutcome {
  Completed,           // uploaded, recorded, pruned and reloaded
  RecordedThenFailed,  // uploaded and recorded ("S" row); a later step (retention, reload)
                       // failed and was told in its own words, with no failure row
  StoppedEarly,        // dravo.ini or the dump tool missing: box shown, retention and reload ran
  Failed,              // the failure path ran: failure row, box, log line
  AlreadyRunning,      // another run holds the program folder's lock: box shown, nothing
                       // else done, no row
};

// True when the run stored a copy and recorded its "S" row, whatever came after.
inline bool BackupWasMade(RunOutcome outcome) {
  return outcome == RunOutcome::Completed || outcome == RunOutcome::RecordedThenFailed;
}

// The box of a run refused because another one is under way in the same program folder.
inline constexpr const char* kRunInProgressText = "Já existe um backup em andamento";
// The lock file in the program folder that keeps runs one at a time across processes.
inline constexpr const char* kRunLockFileName = "backup.lock";

// The backup run ("Forçar Backup"): first it takes the program folder's run lock
// (kRunLockFileName), so that a window and a run without one never work on the same
// files at once; when another process or thread holds it, the run shows
// kRunInProgressText and ends with nothing else done. A lock that fails otherwise (the
// folder may not be written) fails the run on its failure path after the connection.
// The dump tool is ended when it writes nothing for deploy.ini's stall limit, and when
// ctx.cancelRequested is set; both fail the run on its failure path ("E" row), as does a
// cancel before the copy is stored (a cancelled run shows no box). Clears
// ctx.cancelRequested at every end. Then: dump, archive, upload, success row, web-service
// report, local clean-up, retention pass, the line "FIM BACKUP" with backup.log saved, and
// history reload; a run stopped early for a missing file goes on at the retention pass.
// Every error inside the run goes down its one failure path, which always runs to its
// end: before the success row, a failure row, the box "Não foi possivel transmitir
// arquivo! ..." (or, when the copy was stored but its row could not be written, a box that
// says so) and a log line; after the success row, the error's own text in the box and the
// log and no failure row. backup.log is not saved on that path. Both connections are then
// closed. Raises only what the connection raises before the run begins. Clears
// vprocessando at every end.
RunOutcome BitBtn1Click(AppContext& ctx, BackupServices& services);

// Of the file names in the program folder, the archives of earlier runs of the company
// (LocalArchiveName with another stamp than the given one) to remove: all but the newest.
std::vector<std::string> OlderLeftoverArchives(const std::vector<std::string>& fileNames,
                                               const std::string& vfant, const std::string& stamp);

}  // namespace mirevo
