/*
 * Chooses which copies on the store fall outside the newest kept ones and removes them. The
 * query's rows become RecordedCopy values. CopiesToRetire orders them by code and drops the
 * newest. ExcluirAntigos then deletes each chosen archive the folder lists and retires its row.
 */
#include "offsite/Retention.h"

#include <algorithm>
#include <string>

#include "db/History.h"

namespace mirevo {

namespace {

// The rows of the retention query.
std::vector<RecordedCopy> ReadRecordedCopies(Query& rows) {
  std::vector<RecordedCopy> copies;
  // A row with an empty bac_codigo makes std::stoll raise std::invalid_argument, before the store
  // is reached.
  for (; !rows.eof(); rows.next())
    copies.push_back(RecordedCopy{std::stoll(rows.field("bac_codigo").value_or("")),
                                  rows.field("bac_arquivo").value_or("")});
  return copies;
}

}  // namespace

std::vector<RecordedCopy> CopiesToRetire(std::vector<RecordedCopy> recorded, std::size_t kept) {
  // Descending order; equal codes keep query order. Example: codes 3, 9, 7, 1 with kept 2 sort to
  // 9, 7, 3, 1, and 3 and 1 are returned.
  std::stable_sort(
      recorded.begin(), recorded.end(),
      [](const RecordedCopy& a, const RecordedCopy& b) { return a.codigo > b.codigo; });
  if (recorded.size() <= kept) return {};
  recorded.erase(recorded.begin(), recorded.begin() + static_cast<std::ptrdiff_t>(kept));
  return recorded;
}

void ExcluirAntigos(AppContext& ctx, OffsiteStore& store, const StoreAccount& account) {
  ctx.AddLog("Backups antigos");
  AbrirConsultaRetencao(ctx);
  const std::vector<RecordedCopy> retired = CopiesToRetire(ReadRecordedCopies(ctx.database.Query1));
  store.Connect(account);
  if (!store.Connected()) return;
  for (const RecordedCopy& copy : retired) {
    ctx.ListBox1.clear();
    // ChangeDir into the company folder is relative, so the home folder is made current first on
    // every pass.
    store.ChangeDir("");
    store.ChangeDir(ctx.vfant + "/");
    ctx.AddLog("Excluindo backups antigos: " + copy.arquivo);
    store.List(ctx.ListBox1);
    // Only a file whose listed name is exactly the recorded name is deleted.
    for (const std::string& line : ctx.ListBox1)
      if (line == copy.arquivo) store.Delete(copy.arquivo);
    // The row is retired even when the listing did not name the file, so a copy already gone is
    // not chosen again.
    AposentarBackup(ctx, copy.codigo);
  }
  store.Disconnect();
}

}  // namespace mirevo
