#pragma once

#include "state/AppContext.h"
#include "offsite/FtpClient.h"

namespace mirevo {

// The retention pass: keeps the five newest "S" rows' archives in the company folder of
// the off-site store; for every older "S" row, deletes its archive there (when the folder
// lists it) and retires the row ("N"). Ends by logging "FIM BACKUP", which saves
// backup.log. Raises on every failure but a store that closes the connection right after
// the login, which ends the pass with nothing deleted or retired.
void ExcluirAntigos(AppContext& ctx, FtpClient& ftp, const FtpSettings& settings);

}  // namespace mirevo
