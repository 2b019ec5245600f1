#pragma once

#include <cstdint>
#include <string>

#include "offsite/FtpClient.h"

namespace mirevo {

struct AppContext;

// Progress display of every data transfer (bound to the FTP client's work events).

// A store sets WorkMax to the file's size; every transfer puts the bar back to 0.
void IdFTP1WorkBegin(AppContext& ctx, WorkMode mode, std::int64_t expected);
// While WorkMax is positive: bar and "Transferindo arquivo N%" with
// N = soFar * 100 div WorkMax (signed 64-bit, truncated), the bar held within 0 to 100.
// A listing is thus measured against the most recent upload's size.
void IdFTP1Work(AppContext& ctx, WorkMode mode, std::int64_t soFar);
// Bar to 0 and "Transferencia realizada com sucesso!".
void IdFTP1WorkEnd(AppContext& ctx, WorkMode mode);

// Binds the three handlers to an FTP client.
class WindowProgress final : public FtpWorkListener {
 public:
  explicit WindowProgress(AppContext& ctx) : ctx_(ctx) {}
  void workBegin(WorkMode mode, std::int64_t expected) override;
  void work(WorkMode mode, std::int64_t soFar) override;
  void workEnd(WorkMode mode) override;

 private:
  AppContext& ctx_;
};

// The off-site upload: connects, creates the company folder vfant when the home folder's
// listing does not name it, stores the archive as "<vfant>/BD_<stamp>.zip" and
// disconnects. A refused "MKD" does not stop it: the store's answer to "STOR" decides.
// After the store, "SIZE" of the remote name must give the archive's size (a store that
// answers 500 or 502 is not asked to); another size or another reply fails the upload.
// A store that fails after "STOR" went out is asked to delete that name (with a new
// login when the connection was lost), so no partial copy stands under it. Raises on
// every failure and then leaves the connection as the failure left it (the caller's
// failure path disconnects). Uses ctx.ListBox1 as the listing buffer.
void EnviarBackup(AppContext& ctx, FtpClient& ftp, const FtpSettings& settings,
                  const std::string& archivePath, const std::string& vfant,
                  const std::string& stamp);

}  // namespace mirevo
