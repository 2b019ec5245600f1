/*
 * Turns the deploy settings' FTP fields into the store's account and makes the program's store, an
 * FtpClient given the transfer listener.
 */
#include "offsite/OffsiteStore.h"

#include "offsite/FtpClient.h"
#include "settings/Deploy.h"

namespace mirevo {

StoreAccount StoreAccountFrom(const DeploySettings& deploy) {
  // This runs before any field is copied, so a failure here returns no half-filled account.
  deploy.requireFtpAccount();
  // replyTimeoutSeconds is not read from the settings and keeps its default.
  StoreAccount account;
  account.host = deploy.ftpHost;
  account.port = deploy.ftpPort;
  account.user = deploy.ftpUser;
  account.password = deploy.ftpPassword;
  account.tls = deploy.ftpTls;
  account.caFile = deploy.ftpCaFile;
  account.fingerprint = deploy.ftpFingerprint;
  return account;
}

std::unique_ptr<OffsiteStore> MakeOffsiteStore(TransferListener* listener) {
  return std::make_unique<FtpClient>(listener);
}

}  // namespace mirevo
