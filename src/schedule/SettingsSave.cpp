/*
 * Stores the two switches as S or N and the time text as the field holds it under BACKUP in
 * dravo.ini, then reloads the history.
 */
#include "schedule/SettingsSave.h"

#include "db/History.h"
#include "settings/IniFile.h"

namespace mirevo {

void SalvarConfiguracoes(AppContext& ctx) {
  const std::string ini = ctx.vdir + "dravo.ini";
  GravarIni(ini, "BACKUP", "ativo", ctx.window.backupEnabled() ? "S" : "N");
  GravarIni(ini, "BACKUP", "hora", ctx.window.scheduledTimeText());
  const bool alerta = ctx.window.alertEnabled();
  GravarFlagAlerta(ctx, alerta);
  GravarIni(ini, "BACKUP", "alerta", alerta ? "S" : "N");
  CarregaLog(ctx);
}

}  // namespace mirevo
