#include "frontend/BackupAlert.h"

#include "core/Text.h"
#include "db/History.h"
#include "settings/IniFile.h"

namespace mirevo {

std::int64_t MillisecondsBetween(const LocalDateTime& from, const LocalDateTime& to) {
  return (to.dayNumber() - from.dayNumber()) * 86400000LL + to.millisecondsOfDay() -
         from.millisecondsOfDay();
}

std::string BackupAlertNotice(bool alertEnabled, const std::optional<LocalDateTime>& newestSuccess,
                              const LocalDateTime& now) {
  if (!alertEnabled) return {};
  if (!newestSuccess) return kNoBackupAlertText;
  if (MillisecondsBetween(*newestSuccess, now) <= kBackupAlertMilliseconds) return {};
  return "Atenção: último backup realizado com sucesso em " + FormatShortDate(*newestSuccess) +
         " " + FormatLongTime(*newestSuccess) + ", há mais de 7 dias!";
}

void ShowBackupAlert(AppContext& ctx, bool alertEnabled) {
  // The box unchecked needs no reading: the alert goes whatever the history holds.
  const std::optional<LocalDateTime> newest =
      alertEnabled ? NewestSuccessfulBackup(ctx) : std::nullopt;
  ctx.window.setBackupAlert(BackupAlertNotice(alertEnabled, newest, ctx.clock.now()));
}

bool SavedAlertSetting(AppContext& ctx) {
  bool enabled = Trim(LerIni(ctx.folder + "dravo.ini", "BACKUP", "alerta")) == "S";
  try {
    const CompanyRecord company = ConsultarEmpresa(ctx, kAvisaBackup);
    enabled = company.avisaBackup && *company.avisaBackup == "S";
  } catch (const std::exception&) {
    // A company table without the flag's column (an account that may not add it): the
    // settings file decides.
  }
  return enabled;
}

void ShowBackupAlertAfterRun(AppContext& ctx, const std::function<bool()>& alertEnabled) {
  try {
    ShowBackupAlert(ctx, alertEnabled());
  } catch (const std::exception&) {
    // Told by the run already (its failure path), or nothing to tell without the history.
  }
  DesconectarBD(ctx);
}

}  // namespace mirevo
