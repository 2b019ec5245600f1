#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/Clock.h"
#include "core/WindowPort.h"
#include "frontend/Session.h"
#include "frontend/WindowRules.h"
#include "schedule/Scheduler.h"
#include "state/AppContext.h"

namespace mirevo {

// What a window gives the front end beside its WindowPort: its thread, and the few things
// only the window can do. Every call but post() and showErrorBox() comes on the window's
// thread.
class FrontEndHost {
 public:
  virtual ~FrontEndHost() = default;
  // Queues `call` to run on the window's thread and returns at once; any thread may call it.
  // Calls run in the order they were posted.
  virtual void post(std::function<void()> call) = 0;
  // The default error box (the program's title, an error icon, one OK button). Called on the
  // worker thread; shows the box on the window's thread and returns when it was closed.
  virtual void showErrorBox(const std::string& text) = 0;
  // An operation has begun (true) or ended (false): the window enables or disables the
  // buttons that would touch the same connection or files.
  virtual void operationStateChanged(bool running) = 0;
  // Closes the window now; the program ends.
  virtual void closeNow() = 0;
  // The time field holds no time of day (notice: why) or holds one again (empty notice).
  virtual void markTimeField(const std::string& notice) = 0;
  // A question box with "Sim" and "Não" (the program's title, a question icon), shown on the
  // window's thread while the operation runs on; true for "Sim".
  virtual bool askYesNo(const std::string& text) = 0;
  // Handles the window's events until no operation is under way (FrontEnd::BitBtn2Click).
  virtual void waitForOperation() = 0;
};

// What every window of the program does around the operations, written once: one operation
// at a time on a worker thread while the window keeps handling its events, the default
// error box for an error that leaves an operation, the scheduler's tick, the time field's
// edit, the seven-day alert (BackupAlert.h) at the end of the start-up, of every run and of
// every save, and a close asked for during an operation, which closes the window at its end. It
// owns the Session the operations run on. A window adapts it: it carries
// the worker's WindowPort calls over to its own thread, forwards its events here and shows
// its boxes.
class FrontEnd {
 public:
  struct Options {
    std::string programFolder;     // empty: the running executable's folder
    std::string executablePath;    // empty: the running executable; names the title
    const Clock* clock = nullptr;  // empty: the system clock
    int pauseMilliseconds = 1500;  // each of the two pauses at the end of a backup run
  };
  FrontEnd(WindowPort& window, FrontEndHost& host, Options options);
  // The window waits for the running operation before it destroys its front end.
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  AppContext& context() { return session_.context(); }
  Session& session() { return session_; }
  // The caption of the boxes: the executable's name (ProgramTitle).
  const std::string& programTitle() const { return title_; }
  // True from the start of an operation (start-up, backup run, save, update) until the
  // window's thread has handled its end. Any thread may ask.
  bool operationInProgress() const { return busy_; }
  const Scheduler& scheduler() const { return scheduler_; }

  // The window's events, each called on the window's thread. A button pressed while an
  // operation is under way does nothing.
  void FormShow();
  void BitBtn1Click();
  // Ends the time field's edit (what is saved is what the field shows), saves, and returns
  // when the save has ended, the window handling its events meanwhile.
  void BitBtn2Click();
  void BitBtn3Click();
  // One tick of Timer1 (kTickMilliseconds).
  void Timer1Timer();

  // The time field: a key changed its text (the window applies EditTimeField), or the edit
  // ended (Return or Enter, the focus left the field), or the program set its text.
  void timeFieldTyped() { timeEdit_.typed(); }
  void timeFieldEditEnded();
  void timeFieldSet() { timeEdit_.set(); }
  bool timeBeingEdited() const { return timeEdit_.editing(); }

  // The operator asks to close the window. True when it may close now. During a backup run
  // the operator is asked (kCancelQuestion) whether to cancel it: "Sim" cancels the run,
  // which ends on its failure path within a moment ("E" row, no copy stored unless it was
  // stored already), "Não" lets it run to its end; either way the window closes when the run
  // has ended, and the status line says so. During another operation it closes at the
  // operation's end.
  bool closeRequested();
  // WindowPort::closeWindow: the window closes once the running operation has ended, or at
  // once when none is. Any thread may call it.
  void closeWhenIdle();

  // The status line while a close waits for the operation's end.
  static constexpr const char* kClosingText =
      "O sistema será fechado ao fim da operação em andamento...";
  // The question when the window is closed during a backup run, and the status line after
  // "Sim".
  static constexpr const char* kCancelQuestion =
      "Um backup está em andamento. Deseja cancelá-lo e fechar o sistema?\n\n"
      "Sim: o backup é cancelado e o sistema é fechado.\n"
      "Não: o sistema será fechado ao fim do backup.";
  static constexpr const char* kCancellingText = "Cancelando o backup...";

 private:
  void runOperation(std::function<void()> operation);
  void finishOperation();
  void startBackupRun(bool startedByScheduler);

  WindowPort& window_;
  FrontEndHost& host_;
  Session session_;
  AppContext& ctx_;
  Scheduler scheduler_;
  TimeFieldEditing timeEdit_;
  int pauseMilliseconds_ = 1500;
  std::string title_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> closePending_{false};
  std::atomic<bool> backupRunning_{false};  // the operation in progress is a backup run
  bool shown_ = false;                      // the start-up sequence has begun
  bool timeFieldMarked_ = false;
  std::thread worker_;
};

}  // namespace mirevo
