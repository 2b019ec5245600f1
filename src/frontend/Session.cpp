/*
 * Builds and owns the objects the operations share: a clock when none is given, the database, the
 * context that refers to both, the progress shown on the window and the off-site store that
 * reports to it; LoadActivityLog fills the context's log from backup.log.
 */
#include "frontend/Session.h"

#include "backup/Report.h"
#include "db/Database.h"
#include "offsite/OffsiteStore.h"
#include "offsite/Upload.h"
#include "platform/Files.h"
#include "settings/Deploy.h"

namespace mirevo {

Session::Session(WindowPort& window, Options options) {
  std::string folder = options.programFolder.empty() ? ExecutableFolder() : options.programFolder;
  // A folder without a trailing separator gets one, so that ctx.folder + "backup.log" names a file
  // inside it; an empty folder stays empty.
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += PathSeparator();

  const Clock* clock = options.clock;
  if (!clock) {
    ownClock_ = std::make_unique<SystemClock>();
    clock = ownClock_.get();
  }
  database_ = std::make_unique<Database>();
  // Until a settings file is found, the connection uses its built-in parameters.
  try {
    database_->useBuiltInParameters(DeploySettings::Load(folder).passwordPrefix);
  } catch (const std::exception&) {
    // A malformed deploy.ini is reported by the operation that needs it.
  }
  // Made after the clock and database it refers to; the members' declaration order destroys it
  // before them.
  ctx_ = std::make_unique<AppContext>(window, *clock, *database_, folder);
  progress_ = std::make_unique<WindowProgress>(*ctx_);
  store_ = MakeOffsiteStore(progress_.get());
}

Session::~Session() = default;

BackupServices Session::services(int pauseMilliseconds) {
  return BackupServices{*store_, web_, pauseMilliseconds};
}

bool Session::loadActivityLog() { return LoadActivityLog(*ctx_); }

bool LoadActivityLog(AppContext& ctx) {
  const std::string path = ctx.folder + "backup.log";
  if (!FileExists(path)) return false;
  ctx.log.load(path);
  return true;
}

}  // namespace mirevo
