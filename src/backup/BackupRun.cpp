#include "backup/BackupRun.h"

#include <chrono>
#include <thread>

#include "backup/DumpTool.h"
#include "backup/Report.h"
#include "backup/ZipWriter.h"
#include "core/Error.h"
#include "core/Text.h"
#include "db/History.h"
#include "offsite/Retention.h"
#include "offsite/Upload.h"
#include "platform/Files.h"
#include "settings/Deploy.h"
#include "settings/IniFile.h"

namespace mirevo {

namespace {

// The dump tool's own words for a failed dump: the last line of its error output, or
// what kept it from starting or ending normally.
std::string DumpFailureMessage(const DumpResult& dump) {
  std::string line = dump.lastErrorLine();
  if (!line.empty()) return line;
  if (dump.exitCode == -1)
    return "O aplicativo " + DumpToolFileName() + " não pôde ser executado ou foi interrompido";
  return "O aplicativo " + DumpToolFileName() + " terminou com o código " +
         std::to_string(dump.exitCode);
}

}  // namespace

RunOutcome BitBtn1Click(AppContext& ctx, BackupServices& services) {
  try {
    ConectarBD(ctx);
  } catch (...) {
    ctx.vprocessando = false;
    throw;
  }

  // Kept for the failure path: empty until the step that makes them has finished.
  std::string stamp;
  std::string computer;
  RunOutcome outcome = RunOutcome::Completed;
  try {
    ctx.log.clear();
    ctx.window.clearLog();
    ctx.AddLog("INICIO BACKUP");

    const std::string ini = ctx.vdir + "dravo.ini";
    const std::string tool = ctx.vdir + DumpToolFileName();
    if (!FileExists(ini)) {
      ctx.window.showInfo("Arquivo \"dravo.ini\" não encontrado no diretorio do executável!");
      ctx.vprocessando = false;
      outcome = RunOutcome::StoppedEarly;
    } else if (!FileExists(tool)) {
      ctx.window.showInfo(
          "Atenção o aplicativo auxiliar mysqldump não se encontra no diretório, solicite o "
          "mesmo ao suporte do sistema ");
      ctx.AddLog("Erro: aplicativo " + DumpToolFileName() + " não se encontra no diretório");
      ctx.vprocessando = false;
      outcome = RunOutcome::StoppedEarly;
    } else {
      ctx.Status("Iniciando backup local...");
      const DeploySettings deploy = DeploySettings::Load(ctx.vdir);
      DumpRequest dump;
      dump.toolPath = tool;
      const std::string user = Trim(LerIni(ini, "SERVIDOR", "usuario"));
      dump.user = user.empty() ? "root" : user;
      const std::string port = Trim(LerIni(ini, "SERVIDOR", "porta"));
      dump.port = port.empty() ? "3306" : port;
      const std::string database = Trim(LerIni(ini, "SERVIDOR", "database"));
      dump.database = database.empty() ? "dravo" : database;
      dump.password = AssemblePassword(ini, deploy);

      const CompanyRecord company = ConsultarEmpresa(ctx);
      ctx.vfant = CompanyFolderName(CompanyText(company.nomeFantasia));
      const std::string dumpFile = ctx.vdir + "BD_" + ctx.vfant + ".sql";
      dump.outputFile = dumpFile;
      dump.host = LerIni(ini, "SERVIDOR", "nome");

      ctx.AddLog("Realizando backup...");
      ctx.Status("Realizando backup...");
      const DumpResult result = ExecutarDump(dump, [&ctx] { ctx.window.processMessages(); });
      // A dump that failed is no backup: it must not be packed, stored or recorded as one.
      if (result.exitCode != 0) throw Error(DumpFailureMessage(result));

      stamp = FormatBackupStamp(ctx.clock.now());
      const std::string archive = ctx.vdir + "BD_" + ctx.vfant + "_" + stamp + ".zip";
      const std::string recordedName = "BD_" + stamp + ".zip";

      ctx.AddLog("Compactando backup...");
      ctx.Status("Compactando backup...");
      CompactarArquivo(archive, dumpFile);

      computer = ComputerName();
      ctx.AddLog("Backup local realizado com sucesso...");

      ctx.Status("Enviando backup para nuvem...");
      ctx.window.processMessages();
      ctx.AddLog("Enviando backup para nuvem...");
      EnviarBackup(ctx, services.ftp, FtpSettingsFrom(deploy), archive, ctx.vfant, stamp);
      ctx.AddLog("Backup enviado para nuvem com sucesso...");

      const LocalDateTime now = ctx.clock.now();
      ctx.window.setLastBackup(FormatShortDate(now), FormatLongTime(now));
      InserirRegistroBackup(ctx, computer, recordedName, "S", "Enviado com sucesso");

      const std::string encodedId = CodificarId(CompanyText(ConsultarEmpresa(ctx).id));
      if (!services.web) services.web = std::make_unique<WebServiceClient>(deploy);
      ConsultarURL(ctx, *services.web, ReportUrl(deploy, encodedId, recordedName, ctx.vversao));
      ctx.AddLog("Registro de log realizado...");

      RemoveFile(archive);
      ctx.AddLog("Arquivo local excluido com sucesso.");
      ctx.Status("Backup realizado com sucesso!");
    }

    ExcluirAntigos(ctx, services.ftp, FtpSettingsFrom(DeploySettings::Load(ctx.vdir)));
    std::this_thread::sleep_for(std::chrono::milliseconds(services.pauseMilliseconds));
    CarregaLog(ctx);
    std::this_thread::sleep_for(std::chrono::milliseconds(services.pauseMilliseconds));
    ctx.vprocessando = false;
  } catch (const std::exception& e) {
    const std::string message = e.what();
    ctx.vprocessando = false;
    InserirRegistroBackup(ctx, computer, "BD_" + stamp + ".zip", "E", message);
    ctx.window.showInfo("Não foi possivel transmitir arquivo! Motivo: " + message);
    ctx.AddLog("Erro ao realizar backup: " + message);
    services.ftp.Disconnect();
    DesconectarBD(ctx);
    outcome = RunOutcome::Failed;
  }
  DesconectarBD(ctx);
  return outcome;
}

}  // namespace mirevo
