#pragma once

#include <string>

#include "state/AppContext.h"
#include "core/WindowPort.h"
#include "settings/Deploy.h"
#include "update/Download.h"

namespace mirevo {

// The self-update behind "Atualizar" (BitBtn3Click). Sets vdir to the program folder
// and reads deploy.ini there, then runs the update below.
void AtualizarSistema(AppContext& ctx);

// The update in the program folder (ending in a path separator): deletes Mirevo_old and
// Mirevo.zip (raises, changing nothing, when Mirevo.zip stays), shows the not-found box
// and ends when there is no Mirevo, downloads and verifies Mirevo.zip (the folder keeps
// its program meanwhile), then moves Mirevo to Mirevo_old, unpacks the very bytes it
// verified into the folder, leaves the new Mirevo executable, shows "Sistema atualizado
// com sucesso!" and closes the window. Every entry's name is checked before anything of
// the archive is written (see DescompactarConteudo), and an archive without Mirevo at
// its top level is refused then. When the download, the signature or the unpacking
// fails, the folder is left as it was: the archive deleted, every file the unpacking
// replaced back, the previous executable under its own name.
void AtualizarSistema(WindowPort& window, const std::string& programFolder,
                      const DeploySettings& deploy, const DownloadOptions& options = {});

// The dump tool provisioning of the start-up sequence: when the dump tool is missing in
// vdir (set by the connection), tells the operator, downloads it, verifies its signature
// and makes it executable. Raises when it could not be fetched; no file is left then.
void ProvisionarDumpTool(AppContext& ctx);
void ProvisionarDumpTool(WindowPort& window, const std::string& programFolder,
                         const DeploySettings& deploy, DownloadOptions options = {});

}  // namespace mirevo
