#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/Clock.h"
#include "state/AppContext.h"

namespace mirevo {

// The alert that no backup was made for seven days. When the alert check box ("Alerta
// backup não realizado em 7 dias") is checked and the newest successful backup (the newest
// "S" row) is more than seven days old, or there is none, the window says so where the
// operator looks, with no box: the status line in red and the last-backup labels marked.
// Each front end asks it at start-up, after every run and after the settings are saved;
// the run without a window tells it on its error output.

// How old the newest successful backup may be: seven days of 24 hours.
inline constexpr std::int64_t kBackupAlertMilliseconds = 7LL * 24 * 60 * 60 * 1000;

// The notice when no successful backup was ever recorded, and its start when one was.
inline constexpr const char* kNoBackupAlertText =
    "Atenção: nenhum backup realizado com sucesso nos últimos 7 dias!";

// The milliseconds from `from` to `to`, both local dates and times taken as they read (a
// change to or from summer time counts as it reads on the clock).
std::int64_t MillisecondsBetween(const LocalDateTime& from, const LocalDateTime& to);

// The alert's rule: the notice to show, empty when the alert does not hold. It holds when
// the alert is enabled and no successful backup was made (nullopt) or the newest one is
// more than kBackupAlertMilliseconds before now (exactly seven days is not more; a backup
// dated after now, by a clock set back, is recent).
std::string BackupAlertNotice(bool alertEnabled, const std::optional<LocalDateTime>& newestSuccess,
                              const LocalDateTime& now);

// Reads the newest successful backup and shows the rule's notice on the window
// (WindowPort::setBackupAlert), an empty one taking a shown alert away. Raises the
// database's error.
void ShowBackupAlert(AppContext& ctx, bool alertEnabled);

// The alert setting as saved, for a front end without a check box: the settings file's
// BACKUP alerta, which the company's flag (Mes_avisa_backup) overrides when it can be read,
// as the start-up sequence sets the check box. Raises the database's error.
bool SavedAlertSetting(AppContext& ctx);

// ShowBackupAlert after a backup run, with the setting that `alertEnabled` reads when the
// run has ended. The run has told of any failure of its own; a check that cannot read the
// history (the database is gone) leaves the window as it was and tells nothing more. The
// connection is closed again, as the run leaves it.
void ShowBackupAlertAfterRun(AppContext& ctx, const std::function<bool()>& alertEnabled);

}  // namespace mirevo
