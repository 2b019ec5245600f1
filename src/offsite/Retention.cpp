#include "offsite/Retention.h"

#include <string>

#include "core/Error.h"
#include "db/History.h"

namespace mirevo {

void ExcluirAntigos(AppContext& ctx, FtpClient& ftp, const FtpSettings& settings) {
  ctx.AddLog("Backups antigos");
  AbrirConsultaRetencao(ctx);
  Query& rows = ctx.database.Query1;
  ftp.Connect(settings);
  if (ftp.Connected()) {
    // Newest first: positions 0 to 4 stay; every older copy is handled.
    int position = 0;
    for (; !rows.eof(); rows.next(), ++position) {
      if (position < 5) continue;
      const std::string arquivo = rows.field("bac_arquivo").value_or("");
      const std::string codigo = rows.field("bac_codigo").value_or("");
      ctx.ListBox1.clear();
      ftp.ChangeDir("");
      ftp.ChangeDir(ctx.vfant + "/");
      ctx.AddLog("Excluindo backups antigos: " + arquivo);
      ftp.List(ctx.ListBox1);
      // Only a file whose listed name is exactly the recorded name is deleted.
      for (const std::string& line : ctx.ListBox1)
        if (line == arquivo) ftp.Delete(arquivo);
      AposentarBackup(ctx, std::stoll(codigo));
    }
    ftp.Disconnect();
  }
  ctx.AddLog("FIM BACKUP");
}

}  // namespace mirevo
