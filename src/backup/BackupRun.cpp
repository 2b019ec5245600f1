#include "backup/BackupRun.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "backup/BackupNames.h"
#include "backup/DumpTool.h"
#include "backup/EncryptedCopy.h"
#include "backup/Report.h"
#include "backup/ZipWriter.h"
#include "core/Error.h"
#include "core/Text.h"
#include "db/History.h"
#include "offsite/Retention.h"
#include "offsite/Upload.h"
#include "platform/Files.h"
#include "platform/RunLock.h"
#include "settings/Deploy.h"
#include "settings/IniFile.h"

namespace mirevo {

namespace {

// A limit in the operator's words: whole minutes as minutes, anything else in seconds.
std::string DurationText(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + (ms == 60000 ? " minuto" : " minutos");
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " segundo" : " segundos");
  std::string tenths = std::to_string((ms + 50) / 100);
  if (tenths.size() < 2) tenths.insert(0, "0");
  return tenths.substr(0, tenths.size() - 1) + "," + tenths.back() + " segundos";
}

// The dump tool's own words for a failed dump: the last line of its error output, or
// what kept it from starting or ending normally.
std::string DumpFailureMessage(const DumpResult& dump, std::chrono::milliseconds stallLimit) {
  if (dump.stoppedBy == ProcessStop::Stalled)
    return "O aplicativo " + DumpToolFileName() + " ficou " + DurationText(stallLimit) +
           " sem gravar nada e foi encerrado";
  if (dump.stoppedBy == ProcessStop::Requested) return kRunCancelledText;
  std::string line = dump.lastErrorLine();
  if (!line.empty()) return line;
  if (dump.exitCode == -1)
    return "O aplicativo " + DumpToolFileName() + " não pôde ser executado ou foi interrompido";
  return "O aplicativo " + DumpToolFileName() + " terminou com o código " +
         std::to_string(dump.exitCode);
}

// Archives that failed runs of the company left in the program folder: all but the newest
// go, so that a scheduler retrying after failures cannot fill the disk, while support
// still finds the newest one to upload by hand.
void RemoveOlderLeftovers(const std::string& folder, const std::string& vfant,
                          const std::string& stamp) {
  for (const std::string& name : OlderLeftoverArchives(FileNamesIn(folder), vfant, stamp))
    RemoveFile(folder + name);
}

// The success row, tried once more on a new connection when the first attempt found the
// connection failed (a database restarted during the upload). A server that answered and
// refused the row is not asked again.
void RegistrarSucesso(AppContext& ctx, const std::string& computer, const std::string& recordedName,
                      int pauseMilliseconds) {
  try {
    InserirRegistroBackup(ctx, computer, recordedName, "S", "Enviado com sucesso");
  } catch (const std::exception&) {
    if (ctx.database.isOpen()) throw;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMilliseconds));
    InserirRegistroBackup(ctx, computer, recordedName, "S", "Enviado com sucesso");
  }
}

// Between the steps that come before the copy is stored: a cancelled run ends here.
void StopIfCancelled(const AppContext& ctx) {
  if (ctx.cancelRequested) throw Error(kRunCancelledText);
}

// One step of the failure path: whatever it raises stays here (its text in *error when
// asked for), so that the steps after it still run.
void Attempt(const std::function<void()>& step, std::string* error = nullptr) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  } catch (...) {
    if (error) *error = "?";
  }
}

}  // namespace

std::vector<std::string> OlderLeftoverArchives(const std::vector<std::string>& fileNames,
                                               const std::string& vfant, const std::string& stamp) {
  std::vector<std::string> leftovers;
  for (const std::string& name : fileNames) {
    const std::optional<std::string> other = LocalArchiveStamp(name, vfant);
    if (other && *other != stamp) leftovers.push_back(name);
  }
  // The stamps sort as their times do; the newest stays.
  std::sort(leftovers.begin(), leftovers.end());
  if (!leftovers.empty()) leftovers.pop_back();
  return leftovers;
}

RunOutcome BitBtn1Click(AppContext& ctx, BackupServices& services) {
  // However the run ends, a cancel asked for it is spent.
  struct CancelReset {
    AppContext& ctx;
    ~CancelReset() { ctx.cancelRequested = false; }
  } cancelReset{ctx};
  // Held until the run returns; the system releases it if the process dies first.
  RunLock runLock;
  // Only another run refuses this one. A lock that fails for another reason (a folder the
  // account may not write) is a failure of the run, recorded as any other.
  std::string lockFailure;
  try {
    bool mayRun = false;
    try {
      mayRun = runLock.tryAcquire(ctx.folder + kRunLockFileName);
    } catch (const std::exception& e) {
      lockFailure = e.what();
      mayRun = true;
    }
    if (!mayRun) {
      ctx.vprocessando = false;
      ctx.window.showInfo(kRunInProgressText);
      return RunOutcome::AlreadyRunning;
    }
    ConectarBD(ctx);
  } catch (...) {
    ctx.vprocessando = false;
    throw;
  }

  // Kept for the failure path: empty until the step that makes them has finished.
  std::string stamp;
  std::string computer;
  bool stored = false;    // the copy lies complete on the store under its name
  bool recorded = false;  // and its "S" row is in the history
  bool encrypted = false;  // the copies are encrypted to deploy.ini's recipients
  RunOutcome outcome = RunOutcome::Completed;
  try {
    ctx.log.clear();
    ctx.window.clearLog();
    ctx.AddLog("INICIO BACKUP");
    if (!lockFailure.empty()) throw Error(lockFailure);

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
      // The copy's recipients are checked before anything is dumped: a key that is none
      // fails the run at once rather than after the dump.
      encrypted = !Trim(deploy.archiveRecipients).empty();
      std::unique_ptr<AgeCopyEncoder> encoder;
      if (encrypted)
        encoder = std::make_unique<AgeCopyEncoder>(ParseAgeRecipients(deploy.archiveRecipients));
      DumpRequest dump;
      dump.toolPath = tool;
      const std::string user = Trim(LerIni(ini, "SERVIDOR", "usuario"));
      dump.user = user.empty() ? "root" : user;
      const std::string port = Trim(LerIni(ini, "SERVIDOR", "porta"));
      dump.port = port.empty() ? "3306" : port;
      const std::string database = Trim(LerIni(ini, "SERVIDOR", "database"));
      dump.database = database.empty() ? "dravo" : database;
      dump.password = AssemblePassword(ini, deploy);
      dump.stallLimit = deploy.stallLimit;
      dump.cancelled = [&ctx] { return ctx.cancelRequested.load(); };

      const CompanyRecord company = ConsultarEmpresa(ctx, kNomeFantasia);
      ctx.vfant = CompanyFolderName(CompanyText(company.nomeFantasia));
      const std::string dumpFile = ctx.vdir + DumpFileName(ctx.vfant);
      dump.outputFile = dumpFile;
      dump.host = LerIni(ini, "SERVIDOR", "nome");

      // The dump is packed while the tool writes it. The archive's name carries the stamp
      // of the dump's end, so it is packed under a temporary name until then; a failure
      // anywhere removes it.
      StreamedArchive packing(ctx.vdir + PackingFileName(ctx.vfant), DumpFileName(ctx.vfant));
      dump.outputTap = [&packing](const char* data, std::size_t size) {
        packing.write(data, size);
      };

      ctx.AddLog("Realizando backup...");
      ctx.Status("Realizando backup...");
      const DumpResult result = ExecutarDump(dump, [&ctx] { ctx.window.processMessages(); });
      // A dump that failed is no backup: it must not be packed, stored or recorded as one.
      if (result.exitCode != 0) throw Error(DumpFailureMessage(result, deploy.stallLimit));
      StopIfCancelled(ctx);

      stamp = BackupStamp(ctx.clock.now());
      const std::string archive = ctx.vdir + LocalArchiveName(ctx.vfant, stamp);
      const std::string recordedName = RecordedName(stamp, encrypted);

      ctx.AddLog("Compactando backup...");
      ctx.Status("Compactando backup...");
      RemoveOlderLeftovers(ctx.vdir, ctx.vfant, stamp);
      packing.complete(dumpFile, archive);

      computer = ComputerName();
      ctx.AddLog("Backup local realizado com sucesso...");

      StopIfCancelled(ctx);
      ctx.Status("Enviando backup para nuvem...");
      ctx.window.processMessages();
      ctx.AddLog("Enviando backup para nuvem...");
      UploadOptions upload;
      upload.encoder = encoder.get();
      upload.verifyReadback = deploy.ftpVerifyReadback;
      EnviarBackup(ctx, services.store, StoreAccountFrom(deploy), archive, ctx.vfant, recordedName,
                   upload);
      stored = true;
      ctx.AddLog("Backup enviado para nuvem com sucesso...");

      const LocalDateTime now = ctx.clock.now();
      RegistrarSucesso(ctx, computer, recordedName, services.pauseMilliseconds);
      recorded = true;
      // Only a recorded backup shows as the last one.
      ctx.window.setLastBackup(FormatShortDate(now), FormatLongTime(now));

      const std::string encodedId = CodificarId(CompanyText(ConsultarEmpresa(ctx, kId).id));
      if (!services.web) services.web = std::make_unique<WebServiceClient>(deploy);
      ConsultarURL(ctx, *services.web, ReportUrl(deploy, encodedId, recordedName, ctx.vversao));
      ctx.AddLog("Registro de log realizado...");

      RemoveFile(archive);
      ctx.AddLog("Arquivo local excluido com sucesso.");
      ctx.Status("Backup realizado com sucesso!");
    }

    ExcluirAntigos(ctx, services.store, StoreAccountFrom(DeploySettings::Load(ctx.vdir)));
    // The run's log is kept in backup.log once its work is done: the lines of a run that
    // ends on the failure path stay in the window only.
    ctx.AddLog("FIM BACKUP");
    ctx.log.save(ctx.vdir + kActivityLogFileName);
    std::this_thread::sleep_for(std::chrono::milliseconds(services.pauseMilliseconds));
    CarregaLog(ctx);
    std::this_thread::sleep_for(std::chrono::milliseconds(services.pauseMilliseconds));
    ctx.vprocessando = false;
  } catch (const std::exception& e) {
    // The failure path runs to its end whatever fails inside it: a database that has gone
    // must not keep the operator from hearing of it, nor the connections from closing.
    const std::string message = e.what();
    ctx.vprocessando = false;
    if (recorded) {
      // The copy is stored and recorded: a later step failed, not the backup.
      Attempt([&] { ctx.window.showInfo(message); });
      Attempt([&] { ctx.AddLog("Erro: " + message); });
    } else {
      std::string rowError;
      Attempt([&] { InserirRegistroBackup(ctx, computer, RecordedName(stamp, encrypted), "E", message); },
              &rowError);
      const std::string box = stored ? "O backup " + RecordedName(stamp, encrypted) +
                                           " foi enviado para a nuvem, mas não foi possivel "
                                           "registrá-lo! Motivo: " +
                                           message
                                     : "Não foi possivel transmitir arquivo! Motivo: " + message;
      // A run that the operator cancelled shows no box: the window is closing.
      if (message != kRunCancelledText) Attempt([&] { ctx.window.showInfo(box); });
      Attempt([&] { ctx.AddLog("Erro ao realizar backup: " + message); });
      if (!rowError.empty())
        Attempt([&] { ctx.AddLog("Não foi possivel registrar a falha: " + rowError); });
    }
    services.store.Disconnect();
    DesconectarBD(ctx);
    outcome = recorded ? RunOutcome::RecordedThenFailed : RunOutcome::Failed;
  }
  DesconectarBD(ctx);
  return outcome;
}

}  // namespace mirevo
