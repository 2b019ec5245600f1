#include "offsite/Upload.h"

#include <algorithm>

#include "core/Error.h"
#include "platform/Files.h"
#include "state/AppContext.h"

namespace mirevo {

void IdFTP1WorkBegin(AppContext& ctx, WorkMode mode, std::int64_t expected) {
  if (mode == WorkMode::Write) ctx.WorkMax = expected;
  ctx.window.setProgress(0);
}

void IdFTP1Work(AppContext& ctx, WorkMode, std::int64_t soFar) {
  const std::int64_t max = ctx.WorkMax;
  if (max <= 0) return;
  // The window repaints inside setProgress/setStatus, so the blocked transfer is seen.
  const std::int64_t percent = soFar * 100 / max;
  const int bar = static_cast<int>(std::clamp<std::int64_t>(percent, 0, 100));
  ctx.window.setProgress(bar);
  ctx.window.setStatus("Transferindo arquivo " + std::to_string(bar) + "%");
}

void IdFTP1WorkEnd(AppContext& ctx, WorkMode) {
  ctx.window.setProgress(0);
  ctx.window.setStatus("Transferencia realizada com sucesso!");
}

void WindowProgress::workBegin(WorkMode mode, std::int64_t expected) {
  IdFTP1WorkBegin(ctx_, mode, expected);
}

void WindowProgress::work(WorkMode mode, std::int64_t soFar) {
  // A cancelled run stops its upload here: the store gets a reset and the partial copy is
  // deleted, as for any upload cut short.
  if (mode == WorkMode::Write && ctx_.cancelRequested) throw Error(kRunCancelledText);
  IdFTP1Work(ctx_, mode, soFar);
}

void WindowProgress::workEnd(WorkMode mode) { IdFTP1WorkEnd(ctx_, mode); }

namespace {

// After a store that failed halfway, removes what the store may have kept under the
// backup's name, so that no partial copy stands there. Best effort: the original failure
// is what the operator must see. A lost connection gets a new login, whose current
// folder is the home folder, as the upload's own was.
void RemovePartialCopy(OffsiteStore& store, const StoreAccount& account,
                       const std::string& remoteName) noexcept {
  try {
    if (!store.Connected()) {
      store.Disconnect();
      store.Connect(account);
      if (!store.Connected()) return;
    }
    store.Delete(remoteName);
  } catch (...) {
    // Nothing more can be done from here; the failure that led here is raised.
  }
}

}  // namespace

void EnviarBackup(AppContext& ctx, OffsiteStore& store, const StoreAccount& account,
                  const std::string& archivePath, const std::string& vfant,
                  const std::string& storedName) {
  store.Connect(account);
  // A store that hangs up right after the login: nothing is listed, created or stored.
  if (!store.Connected()) throw Error(OffsiteStore::kNotConnected);

  ctx.ListBox1.clear();
  store.ChangeDir("");
  store.List(ctx.ListBox1);
  // Whole lines, exact and case-sensitive: the listing must name the folder as we do.
  const bool found =
      std::find(ctx.ListBox1.begin(), ctx.ListBox1.end(), vfant) != ctx.ListBox1.end();
  store.ChangeDir("");
  if (!found) {
    try {
      store.MakeDir(vfant + "/");
    } catch (const StoreRefusal&) {
      // The folder may exist under a name the listing does not give back as we sent it
      // (a store that keeps names in another encoding), and no store says reliably why
      // it refused. The store's answer to the store itself decides.
    }
  }
  // Relative to the home folder: the upload never changes into the company folder.
  const std::string remoteName = vfant + "/" + storedName;
  const long long archiveSize = FileSize(archivePath);
  try {
    store.Put(archivePath, remoteName);
  } catch (...) {
    if (store.lastStoreMayHaveLeftData()) RemovePartialCopy(store, account, remoteName);
    throw;
  }
  // The store's answer says that the transfer ended, not that the file is whole: a store
  // whose disk filled up, or that cut the file, may still report success. Its own count of
  // the stored bytes must match the archive's; a store that cannot tell sizes leaves the
  // check out. A copy that fails the check is removed, as a cut-off transfer is.
  try {
    const std::optional<std::int64_t> storedSize = store.Size(remoteName);
    if (storedSize && *storedSize != archiveSize)
      throw Error("O arquivo " + remoteName + " ficou na nuvem com " + std::to_string(*storedSize) +
                  " bytes, mas o backup tem " + std::to_string(archiveSize) + " bytes");
  } catch (...) {
    RemovePartialCopy(store, account, remoteName);
    throw;
  }
  store.Disconnect();
}

}  // namespace mirevo
