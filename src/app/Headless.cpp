#include "app/Headless.h"

#include <iostream>
#include <memory>

#include "backup/BackupRun.h"
#include "backup/Report.h"
#include "state/AppContext.h"
#include "core/Clock.h"
#include "core/Error.h"
#include "db/Database.h"
#include "offsite/OffsiteStore.h"
#include "offsite/Upload.h"
#include "platform/Console.h"
#include "platform/Files.h"
#include "settings/Deploy.h"

namespace mirevo {

void ConsoleWindow::appendLog(const std::string& line) {
  // Flushed line by line, so a caller that follows the output sees each step as it ends.
  out_ << line << std::endl;
}

void ConsoleWindow::setLastBackup(const std::string& date, const std::string& time) {
  date_ = date;
  time_ = time;
}

void ConsoleWindow::showInfo(const std::string& text) { err_ << text << std::endl; }

int RunBackupWithoutWindow(const std::string& programFolder, std::ostream& out, std::ostream& err) {
  SystemClock clock;
  ConsoleWindow window(out, err);
  Database database;
  // Until a settings file is found, the connection uses its built-in parameters.
  try {
    database.useBuiltInParameters(DeploySettings::Load(programFolder).passwordPrefix);
  } catch (const std::exception&) {
    // A malformed deploy.ini is reported by the run, which needs it.
  }
  AppContext ctx(window, clock, database, programFolder);
  // As the window's start-up does: the loaded file's encoding is the one the run's save
  // keeps. A file that cannot be read does not stop the backup; the save will tell.
  const std::string logPath = programFolder + "backup.log";
  if (FileExists(logPath)) {
    try {
      ctx.log.load(logPath);
    } catch (const std::exception& e) {
      err << e.what() << std::endl;
    }
  }
  WindowProgress progress(ctx);
  const std::unique_ptr<OffsiteStore> store = MakeOffsiteStore(&progress);
  std::unique_ptr<WebServiceClient> web;
  BackupServices services{*store, web};

  RunOutcome outcome = RunOutcome::Failed;
  try {
    outcome = BitBtn1Click(ctx, services);
  } catch (const std::exception& e) {
    // Raised before the run began (the database connection): the window's default
    // error box would show it.
    err << DefaultErrorBoxText(InnermostMessage(e)) << std::endl;
    return kExitBackupFailed;
  }
  if (BackupWasMade(outcome)) return kExitBackupMade;
  if (outcome == RunOutcome::AlreadyRunning) return kExitAlreadyRunning;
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
