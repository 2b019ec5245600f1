#pragma once

#include <memory>
#include <string>

#include "offsite/FtpClient.h"
#include "support/HostProgram.h"
#include "support/HttpTestServer.h"

namespace mirevo::test {

enum class FtpsKind { Vsftpd, Proftpd, Pyftpdlib };
const char* FtpsKindName(FtpsKind kind);

// A real FTPS store (tests/support/ftps_store.py): vsftpd, ProFTPD with mod_tls or
// pyftpdlib's TLS handler, each requiring TLS on the control and data connections, with
// the given certificate, serving the home folder on a free loopback port. Its settings and
// logs go to the work folder (vsftpd's log names every command it received). Started by
// the constructor, stopped by the destructor.
class FtpsStore {
 public:
  static constexpr const char* kPassword = "s3cr3t-Pass-16ch";

  FtpsStore(FtpsKind kind, const std::string& homeFolder, const std::string& workFolder,
            const TestCertificates& certificates);
  ~FtpsStore();
  FtpsStore(const FtpsStore&) = delete;
  FtpsStore& operator=(const FtpsStore&) = delete;

  int port() const { return port_; }
  // Ends the server and every session it holds, as a store that goes away does.
  void stop() noexcept { program_.reset(); }
  // Its account on 127.0.0.1 with tls on and the certificates' authority as ca_file.
  StoreAccount settings() const;

 private:
  FtpsKind kind_;
  std::string caFile_;
  std::unique_ptr<HostProgram> program_;
  int port_ = 0;
};

}  // namespace mirevo::test
