#include "frontend/FrontEnd.h"

#include "backup/BackupRun.h"
#include "core/Error.h"
#include "frontend/BackupAlert.h"
#include "frontend/Startup.h"
#include "platform/Files.h"
#include "schedule/SettingsSave.h"
#include "update/Update.h"

namespace mirevo {

FrontEnd::FrontEnd(WindowPort& window, FrontEndHost& host, Options options)
    : window_(window),
      host_(host),
      session_(window, Session::Options{options.programFolder, options.clock}),
      ctx_(session_.context()),
      pauseMilliseconds_(options.pauseMilliseconds),
      title_(ProgramTitle(options.executablePath.empty() ? ExecutablePath()
                                                         : options.executablePath)) {}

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
  runOperation([this] {
    mirevo::FormShow(ctx_, [this] { ProvisionarDumpTool(ctx_); });
    // Once the history is loaded and the alert check box set.
    ShowBackupAlert(ctx_, window_.alertEnabled());
  });
}

void FrontEnd::BitBtn1Click() {
  if (busy_) return;  // one run at a time
  startBackupRun(false);
}

void FrontEnd::BitBtn2Click() {
  if (busy_) return;
  timeFieldEditEnded();  // what is saved is what the field shows
  runOperation([this] {
    SalvarConfiguracoes(ctx_);
    // The history is reloaded and the alert check box saved as it stands.
    ShowBackupAlert(ctx_, window_.alertEnabled());
  });
  host_.waitForOperation();
}

void FrontEnd::BitBtn3Click() {
  if (busy_) return;
  runOperation([this] { AtualizarSistema(ctx_); });
}

void FrontEnd::startBackupRun(bool startedByScheduler) {
  ctx_.cancelRequested = false;
  backupRunning_ = true;
  runOperation([this, startedByScheduler] {
    BackupServices services = session_.services(pauseMilliseconds_);
    // The scheduler hears of the run's end on the window's thread, where it ticks, and
    // before the operation's end lets the next tick through.
    RunOutcome outcome = RunOutcome::Failed;
    try {
      outcome = mirevo::BitBtn1Click(ctx_, services);
    } catch (...) {
      host_.post([this, startedByScheduler] {
        scheduler_.runEnded(false, startedByScheduler, ctx_.clock);
      });
      throw;
    }
    host_.post([this, outcome, startedByScheduler] {
      // A copy stored and recorded ends the pause, even when a later step failed:
      // another run now would only make a second copy.
      scheduler_.runEnded(BackupWasMade(outcome), startedByScheduler, ctx_.clock);
    });
    // A run refused because another one holds the program folder did nothing: the other
    // run's end is the moment to look again.
    if (outcome != RunOutcome::AlreadyRunning)
      ShowBackupAlertAfterRun(ctx_, [this] { return window_.alertEnabled(); });
  });
}

void FrontEnd::timeFieldEditEnded() {
  // A lone hour digit typed first stands before its blank ("8 :30"); the field shows the
  // hour right-aligned, as it shows a saved one.
  if (const auto shown = timeEdit_.end(window_.scheduledTimeText()))
    window_.setScheduledTimeText(*shown);
  timeEdit_.set();
}

void FrontEnd::Timer1Timer() {
  if (!shown_) return;
  const SchedulerInputs in{window_.backupEnabled(),    window_.scheduledTimeText(),
                           window_.lastBackupDate(),   window_.lastBackupTime(),
                           busy_ || ctx_.vprocessando, timeEdit_.editing()};
  const Scheduler::Start start = scheduler_.tick(in, ctx_.clock);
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
    ctx_.vprocessando = true;
    startBackupRun(true);
  }
}

bool FrontEnd::closeRequested() {
  // A run in progress is never cut off mid-write: the window closes when it has ended,
  // which a cancel brings about within a moment.
  if (!busy_) return true;
  if (backupRunning_ && ctx_.cancelRequested) return false;  // cancelling already
  if (backupRunning_) {
    const bool cancel = host_.askYesNo(kCancelQuestion);
    // The run may have ended while the box was open (its end was handled meanwhile).
    if (!busy_) return true;
    if (cancel) {
      ctx_.cancelRequested = true;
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
