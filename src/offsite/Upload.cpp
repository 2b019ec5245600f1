#include "offsite/Upload.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/Error.h"
#include "platform/Files.h"
#include "platform/Paths.h"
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

// SHA-256 of the bytes given, piece by piece.
class Sha256 {
 public:
  Sha256() {
    if (sodium_init() < 0) throw Error("Não foi possível iniciar a biblioteca criptográfica.");
    crypto_hash_sha256_init(&state_);
  }
  void update(const char* data, std::size_t size) {
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(data), size);
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest() {
    std::array<unsigned char, crypto_hash_sha256_BYTES> out{};
    crypto_hash_sha256_final(&state_, out.data());
    return out;
  }

 private:
  crypto_hash_sha256_state state_{};
};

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
                  const std::string& storedName, const UploadOptions& options) {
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
  const bool streamed = options.encoder || options.verifyReadback;
  std::int64_t copySize = FileSize(archivePath);
  Sha256 sent;
  try {
    if (!streamed) {
      store.Put(archivePath, remoteName);
    } else {
      // Opened for reading only, as the store's own Put opens it.
      std::ifstream archive(FileSystemPath(archivePath), std::ios::binary);
      if (!FileExists(archivePath) || !archive)
        throw Error("Cannot open file \"" + archivePath + "\".");
      if (options.encoder) copySize = options.encoder->encodedSize(copySize);
      std::string ready;  // copy bytes made and not yet handed to the store
      std::size_t readyAt = 0;
      bool ended = false;
      std::vector<char> plain(64 * 1024);
      store.PutStream(remoteName, copySize, [&](char* buffer, std::size_t capacity) {
        while (readyAt == ready.size() && !ended) {
          ready.clear();
          readyAt = 0;
          archive.read(plain.data(), static_cast<std::streamsize>(plain.size()));
          if (archive.bad()) throw Error("Cannot read file \"" + archivePath + "\".");
          const auto n = static_cast<std::size_t>(archive.gcount());
          ended = n == 0;
          if (!options.encoder) {
            ready.assign(plain.data(), n);
          } else if (ended) {
            options.encoder->finish(ready);
          } else {
            options.encoder->encode(plain.data(), n, ready);
          }
        }
        const std::size_t n = std::min(capacity, ready.size() - readyAt);
        std::memcpy(buffer, ready.data() + readyAt, n);
        readyAt += n;
        if (options.verifyReadback) sent.update(buffer, n);
        return n;
      });
    }
  } catch (...) {
    if (store.lastStoreMayHaveLeftData()) RemovePartialCopy(store, account, remoteName);
    throw;
  }
  // The store's answer says that the transfer ended, not that the file is whole: a store
  // whose disk filled up, or that cut the file, may still report success. Its own count of
  // the stored bytes must match the copy's; a store that cannot tell sizes leaves the
  // check out. A copy that fails the check is removed, as a cut-off transfer is.
  try {
    const std::optional<std::int64_t> storedSize = store.Size(remoteName);
    if (storedSize && *storedSize != copySize)
      throw Error("O arquivo " + remoteName + " ficou na nuvem com " + std::to_string(*storedSize) +
                  " bytes, mas o backup tem " + std::to_string(copySize) + " bytes");
    if (options.verifyReadback) {
      // The copy as the store gives it back must be the very bytes sent.
      Sha256 stored;
      const std::int64_t received = store.Get(
          remoteName, [&stored](const char* data, std::size_t size) { stored.update(data, size); });
      if (received != copySize || stored.digest() != sent.digest())
        throw Error("A cópia " + remoteName +
                    " lida de volta da nuvem não é igual à enviada (" + std::to_string(received) +
                    " bytes lidos de " + std::to_string(copySize) + ")");
    }
  } catch (...) {
    RemovePartialCopy(store, account, remoteName);
    throw;
  }
  store.Disconnect();
}

}  // namespace mirevo
