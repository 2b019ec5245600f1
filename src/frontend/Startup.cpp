/*
 * Runs the start-up steps in order: caption, database connection, the optional dump-tool step, the
 * settings file's flags and time, the company record, the history, then backup.log. ProgramTitle
 * derives the boxes' caption from the executable's path.
 */
#include "frontend/Startup.h"

#include "core/Text.h"
#include "db/History.h"
#include "frontend/Session.h"
#include "settings/IniFile.h"

namespace mirevo {

void FormShow(AppContext& ctx, const std::function<void()>& provisionDumpTool) {
  ctx.vversao = "1.0.7";
  ctx.window.setCaption("Sistema de backup - Versão " + ctx.vversao);
  ctx.vprocessando = false;
  ctx.window.setFirstColumnWidth(108);
  ConectarBD(ctx);
  if (provisionDumpTool) provisionDumpTool();

  const std::string ini = ctx.vdir + "dravo.ini";
  if (Trim(LerIni(ini, "BACKUP", "ativo")) == "S") ctx.window.setBackupEnabled(true);
  VerificarColunaAlerta(ctx);
  if (Trim(LerIni(ini, "BACKUP", "alerta")) == "S") ctx.window.setAlertEnabled(true);
  const std::string hora = LerIni(ini, "BACKUP", "hora");
  // The time is shown only when its hour part is not blank; an empty or blank-hour value leaves
  // the field as it is.
  if (!Trim(hora.substr(0, 2)).empty()) ctx.window.setScheduledTimeText(hora);

  // A company record without the alert flag also unchecks a box the settings file checked.
  const CompanyRecord company = ConsultarEmpresa(ctx, kAvisaBackup | kNomeFantasia);
  // The database's alert flag wins over the settings file's.
  ctx.window.setAlertEnabled(company.avisaBackup && *company.avisaBackup == "S");
  const std::string tradeName = CompanyText(company.nomeFantasia);
  ctx.window.setCompanyLabel("EMPRESA: " + UpperAscii(tradeName));
  ctx.vfant = CompanyFolderName(tradeName);

  CarregaLog(ctx);

  if (LoadActivityLog(ctx)) ctx.window.replaceLog(ctx.log.lines());
}

std::string ProgramTitle(const std::string& executablePath) {
  std::string name = executablePath;
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // Cut at the first dot, not the last: "BACKUP.APP.EXE" gives "BACKUP", then "Backup".
  const std::size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  if (name.size() > 1) name = name.substr(0, 1) + LowerAscii(name.substr(1));
  return name;
}

}  // namespace mirevo
