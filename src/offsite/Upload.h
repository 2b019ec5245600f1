#pragma once

#include <cstdint>
#include <cstddef>
#include <string>

#include "offsite/OffsiteStore.h"

namespace mirevo {

struct AppContext;

// Progress display of every data transfer (bound to the store's transfer events).

// A store sets WorkMax to the file's size; every transfer puts the bar back to 0.
void IdFTP1WorkBegin(AppContext& ctx, WorkMode mode, std::int64_t expected);
// While WorkMax is positive: bar and "Transferindo arquivo N%" with
// N = soFar * 100 div WorkMax (signed 64-bit, truncated), the bar held within 0 to 100.
// A listing is thus measured against the most recent upload's size.
void IdFTP1Work(AppContext& ctx, WorkMode mode, std::int64_t soFar);
// Bar to 0 and "Transferencia realizada com sucesso!".
void IdFTP1WorkEnd(AppContext& ctx, WorkMode mode);

// Binds the three handlers to the store's transfers. A cancel asked for during a run cuts
// its upload short.
class WindowProgress final : public TransferListener {
 public:
  explicit WindowProgress(AppContext& ctx) : ctx_(ctx) {}
  void workBegin(WorkMode mode, std::int64_t expected) override;
  void work(WorkMode mode, std::int64_t soFar) override;
  void workEnd(WorkMode mode) override;

 private:
  AppContext& ctx_;
};

// Turns the archive's bytes into the stored copy's as they are sent (the copy's
// encryption). The upload knows nothing of how.
class CopyEncoder {
 public:
  virtual ~CopyEncoder() = default;
  // The copy's size for an archive of plainSize bytes.
  virtual std::int64_t encodedSize(std::int64_t plainSize) const = 0;
  // Takes the next bytes of the archive and appends the copy's bytes that are ready to out.
  virtual void encode(const char* data, std::size_t size, std::string& out) = 0;
  // The archive has ended: appends the copy's last bytes to out.
  virtual void finish(std::string& out) = 0;
};

// What the upload does beyond storing the archive as it stands.
struct UploadOptions {
  // Stores the encoder's copy of the archive instead of the archive.
  CopyEncoder* encoder = nullptr;
  // After the size check, fetches the stored copy back and compares its SHA-256 with that
  // of the bytes sent; a copy that differs fails the upload and is removed.
  bool verifyReadback = false;
};

// The off-site upload: connects, creates the company folder vfant when the home folder's
// listing does not name it, stores the archive as "<vfant>/<storedName>" and
// disconnects. A refused folder does not stop it: the store's answer to the store itself
// decides. After the store, the store's size of the remote name must be the archive's (a
// store that cannot tell sizes is not asked to); another size or a refusal fails the
// upload. A store that fails after it began to take the file is asked to delete that name
// (with a new login when the connection was lost), so no partial copy stands under it.
// Options may encode the copy on its way (its size is then the encoded one) and read it back.
// Raises on every failure and then leaves the connection as the failure left it (the
// caller's failure path disconnects). Uses ctx.ListBox1 as the listing buffer.
void EnviarBackup(AppContext& ctx, OffsiteStore& store, const StoreAccount& account,
                  const std::string& archivePath, const std::string& vfant,
                  const std::string& storedName, const UploadOptions& options = {});

}  // namespace mirevo
