#include "update/Update.h"

#include "core/Error.h"
#include "platform/Files.h"
#include "update/Unzip.h"

namespace mirevo {

namespace {

std::string WithSeparator(std::string folder) {
  if (folder.empty() || (folder.back() != '/' && folder.back() != PathSeparator()))
    folder += PathSeparator();
  return folder;
}

constexpr const char* kUpdateArchive = "Mirevo.zip";

}  // namespace

void AtualizarSistema(AppContext& ctx) {
  ctx.vdir = WithSeparator(ctx.folder);
  AtualizarSistema(ctx.window, ctx.vdir, DeploySettings::Load(ctx.vdir));
}

void AtualizarSistema(WindowPort& window, const std::string& programFolder,
                      const DeploySettings& deploy, const DownloadOptions& options) {
  const std::string folder = WithSeparator(programFolder);
  const std::string executableName = ExecutableFileName("Mirevo");
  const std::string executable = folder + executableName;
  const std::string previous = folder + ExecutableFileName("Mirevo_old");
  const std::string archive = folder + kUpdateArchive;

  // Left by the previous update. An old archive that cannot be deleted (another program
  // holds it) stops the update before anything changes: the new one could not take its
  // name either.
  RemoveFile(previous);
  RemoveFile(archive);
  if (PathExists(archive))
    throw Error("Não foi possível excluir " + archive +
                ", de uma atualização anterior: a atualização não foi feita. Feche o programa "
                "que o estiver usando e tente novamente.");
  if (!FileExists(executable)) {
    window.showInfo("\"" + executableName +
                    "\" não encontrado neste computador.\rNão é possivel atualizar.");
    return;
  }
  // The release is fetched and proven first, while the folder still has its program: a
  // kill or a power loss during the download (up to kMaxSignedFileBytes) leaves the
  // program where the scheduler and the Startup shortcut find it. Exactly the bytes whose
  // signature was checked are unpacked, never the file again.
  std::string release;
  try {
    release = BaixarArquivoVerificado(deploy, kUpdateArchive, "", folder, options);
  } catch (...) {
    RemoveFile(archive);
    throw;
  }
  // The running program goes on from the moved file. If the move fails, nothing is
  // unpacked: the new executable could not take its place anyway.
  if (!RenameFile(executable, previous)) {
    RemoveFile(archive);
    throw Error("Não foi possível renomear " + executableName + " para " +
                ExecutableFileName("Mirevo_old") + ".");
  }
  try {
    // An archive without the program would leave nothing to start: it is refused before
    // anything of it is written. A failure midway puts back every file it replaced.
    DescompactarConteudo(release, kUpdateArchive, folder, executableName);
  } catch (...) {
    // Leave the folder as it was: the previous executable under its own name, no archive.
    RemoveFile(archive);
    if (FileExists(executable)) RemoveFile(executable);
    RenameFile(previous, executable);
    throw;
  }
  // An archive made on a system without Unix permissions gives no executable bit, and one
  // made with a careless umask a mode that others may write; the program receives the
  // database password, so it gets 0755 whatever the archive or the umask said.
  if (FileExists(executable)) SetFilePermissions(executable, 0755);

  window.showInfo("Sistema atualizado com sucesso!");
  window.closeWindow();
}

void ProvisionarDumpTool(AppContext& ctx) {
  const std::string folder = WithSeparator(ctx.vdir.empty() ? ctx.folder : ctx.vdir);
  ProvisionarDumpTool(ctx.window, folder, DeploySettings::Load(folder));
}

void ProvisionarDumpTool(WindowPort& window, const std::string& programFolder,
                         const DeploySettings& deploy, DownloadOptions options) {
  const std::string folder = WithSeparator(programFolder);
  const std::string tool = ExecutableFileName("mysqldump");
  // Only its presence counts: not its size, version or content.
  if (FileExists(folder + tool)) return;
  window.showInfo("O sistema não encontrou a " + tool +
                  ", espere um minuto para o download do arquivo!");
  options.executable = true;
  BaixarArquivo(deploy, tool, folder, folder, options);
}

}  // namespace mirevo
