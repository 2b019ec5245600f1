#include "frontend/FrontEnd.h"

#include "backup/BackupRun.h"
#include "backup/Report.h"
#include "core/Error.h"
#include "db/Database.h"
#include "frontend/Startup.h"
#include "offsite/OffsiteStore.h"
#include "offsite/Upload.h"
#include "platform/Files.h"
#include "schedule/SettingsSave.h"
#include "settings/Deploy.h"
#include "update/Update.h"

namespace mirevo {

FrontEnd::FrontEnd(WindowPort& window, FrontEndHost& host, Options options)
    : window_(window), host_(host), pauseMilliseconds_(options.pauseMilliseconds) {
  const std::string exePath =
      options.executablePath.empty() ? ExecutablePath() : options.executablePath;
  std::string folder = options.programFolder.empty() ? ExecutableFolder() : options.programFolder;
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += PathSeparator();
  title_ = ProgramTitle(exePath);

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
  ctx_ = std::make_unique<AppContext>(window_, *clock, *database_, folder);
  progress_ = std::make_unique<WindowProgress>(*ctx_);
  IdFTP1 = MakeOffsiteStore(progress_.get());
}

FrontEnd::~FrontEnd() {
  if (worker_.joinable()) worker_.join();
}

void FrontEnd::runOperation(std::function<void()> operation) {
  if (worker_.joinable()) worker_.join();
  busy_ = true;
  host_.operationStateChanged(true);
  worker_ = std::thread([this, operation = std::move(operation)] {
    // No exception crosses the window's event loop: what leaves an operation goes to the
    // default error box, and the window runs on.
    try {
      operation();
    } catch (const std::exception& e) {
      host_.showErrorBox(DefaultErrorBoxText(InnermostMessage(e)));
    }
    host_.post([this] { finishOperation(); });
  });
}

void FrontEnd::finishOperation() {
  if (worker_.joinable()) worker_.join();
  busy_ = false;
  backupRunning_ = false;
  host_.operationStateChanged(false);
  if (closePending_) host_.closeNow();
}

void FrontEnd::FormShow() {
  if (shown_) return;  // once per program run
  shown_ = true;
  runOperation([this] { mirevo::FormShow(*ctx_, [this] { ProvisionarDumpTool(*ctx_); }); });
}

void FrontEnd::BitBtn1Click() {
  if (busy_) return;  // one run at a time
  startBackupRun(false);
}

void FrontEnd::BitBtn2Click() {
  if (busy_) return;
  runOperation([this] { SalvarConfiguracoes(*ctx_); });
}

void FrontEnd::BitBtn3Click() {
  if (busy_) return;
  runOperation([this] { AtualizarSistema(*ctx_); });
}

void FrontEnd::startBackupRun(bool startedByScheduler) {
  ctx_->cancelRequested = false;
  backupRunning_ = true;
  runOperation([this, startedByScheduler] {
    BackupServices services{*IdFTP1, NetHTTPClient1, pauseMilliseconds_};
    // The scheduler hears of the run's end on the window's thread, where it ticks, and
    // before the operation's end lets the next tick through.
    RunOutcome outcome = RunOutcome::Failed;
    try {
      outcome = mirevo::BitBtn1Click(*ctx_, services);
    } catch (...) {
      host_.post([this, startedByScheduler] {
        scheduler_.runEnded(false, startedByScheduler, ctx_->clock);
      });
      throw;
    }
    host_.post([this, outcome, startedByScheduler] {
      // A copy stored and recorded ends the pause, even when a later step failed:
      // another run now would only make a second copy.
      scheduler_.runEnded(BackupWasMade(outcome), startedByScheduler, ctx_->clock);
    });
  });
}

void FrontEnd::Timer1Timer(bool timeBeingEdited) {
  if (!shown_) return;
  const SchedulerInputs in{window_.backupEnabled(),     window_.scheduledTimeText(),
                           window_.lastBackupDate(),    window_.lastBackupTime(),
                           busy_ || ctx_->vprocessando, timeBeingEdited};
  const Scheduler::Start start = scheduler_.tick(in, ctx_->clock);
  // An invalid time is pointed out where the operator looks, never in a box: a tick's
  // box would take the keyboard from whoever is typing. The field stays marked while the
  // time is invalid; the status line tells why once per value, unless a run is using it.
  if (const auto notice = scheduler_.takeNotice()) {
    host_.markTimeField(*notice);
    timeFieldMarked_ = true;
    if (!busy_) window_.setStatus(*notice);
  }
  bool invalid = false;
  Scheduler::ScheduledTime(in.timeText, &invalid);
  if ((!in.enabled || !invalid) && timeFieldMarked_) {
    host_.markTimeField("");
    timeFieldMarked_ = false;
  }
  if (start != Scheduler::Start::None && !busy_) {
    ctx_->vprocessando = true;
    startBackupRun(true);
  }
}

bool FrontEnd::closeRequested() {
  // A run in progress is never cut off mid-write: the window closes when it has ended,
  // which a cancel brings about within a moment.
  if (!busy_) return true;
  if (backupRunning_ && ctx_->cancelRequested) return false;  // cancelling already
  if (backupRunning_) {
    const bool cancel = host_.askYesNo(kCancelQuestion);
    // The run may have ended while the box was open (its end was handled meanwhile).
    if (!busy_) return true;
    if (cancel) {
      ctx_->cancelRequested = true;
      closePending_ = true;
      window_.setStatus(kCancellingText);
      return false;
    }
  }
  closePending_ = true;
  window_.setStatus(kClosingText);
  return false;
}

void FrontEnd::closeWhenIdle() {
  closePending_ = true;
  // From the operation itself the window closes at the operation's end (finishOperation).
  host_.post([this] {
    if (!busy_) host_.closeNow();
  });
}

}  // namespace mirevo
