#include "app/Headless.h"

#include <iostream>
#include <memory>

#include "backup/BackupRun.h"
#include "core/Error.h"
#include "frontend/BackupAlert.h"
#include "frontend/Session.h"
#include "platform/Console.h"
#include "platform/Files.h"

namespace mirevo {

void ConsoleWindow::appendLog(const std::string& line) {
  // Flushed line by line, so a caller that follows the output sees each step as it ends.
  out_ << line << std::endl;
}

void ConsoleWindow::showInfo(const std::string& text) { err_ << text << std::endl; }

void ConsoleWindow::setBackupAlert(const std::string& notice) {
  if (!notice.empty()) err_ << notice << std::endl;
}

int RunBackupWithoutWindow(const std::string& programFolder, std::ostream& out, std::ostream& err) {
  ConsoleWindow window(out, err);
  Session session(window, Session::Options{programFolder});
  // As the window's start-up does: the loaded file's encoding is the one the run's save
  // keeps. A file that cannot be read does not stop the backup; the save will tell.
  try {
    session.loadActivityLog();
  } catch (const std::exception& e) {
    err << e.what() << std::endl;
  }
  AppContext& ctx = session.context();
  BackupServices services = session.services();

  RunOutcome outcome = RunOutcome::Failed;
  try {
    outcome = BitBtn1Click(ctx, services);
  } catch (const std::exception& e) {
    // Raised before the run began (the database connection): the window's default
    // error box would show it.
    err << DefaultErrorBoxText(InnermostMessage(e)) << std::endl;
    return kExitBackupFailed;
  }
  if (outcome == RunOutcome::AlreadyRunning) return kExitAlreadyRunning;
  // With no check box, the alert setting is the one saved; the exit code stays the run's.
  ShowBackupAlertAfterRun(ctx, [&ctx] { return SavedAlertSetting(ctx); });
  if (BackupWasMade(outcome)) return kExitBackupMade;
  return kExitBackupFailed;
}

std::optional<int> RunFromCommandLine(int argc, char** argv) {
  bool ours = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--", 0) == 0) ours = true;
  if (!ours) return std::nullopt;  // the window's arguments, if any, are the toolkit's
  UseParentConsole();
  if (argc != 2 || std::string(argv[1]) != "--backup") {
    std::cerr << "Uso: " << ExecutableFileName("Mirevo") << " --backup\n"
              << "Faz um backup sem janela na pasta do programa. Códigos de saída: "
              << kExitBackupMade << " backup feito, " << kExitBackupFailed << " falha, "
              << kExitUsage << " uso incorreto, " << kExitAlreadyRunning
              << " outro backup em andamento (nada foi feito)." << std::endl;
    return kExitUsage;
  }
  return RunBackupWithoutWindow(ExecutableFolder(), std::cout, std::cerr);
}

}  // namespace mirevo
