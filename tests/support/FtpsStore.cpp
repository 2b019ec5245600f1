#include "support/FtpsStore.h"

#include <stdexcept>
#include <vector>

namespace mirevo::test {

const char* FtpsKindName(FtpsKind kind) {
  switch (kind) {
    case FtpsKind::Vsftpd:
      return "vsftpd";
    case FtpsKind::Proftpd:
      return "proftpd";
    case FtpsKind::Pyftpdlib:
      return "pyftpdlib";
  }
  return "";
}

FtpsStore::FtpsStore(FtpsKind kind, const std::string& homeFolder, const std::string& workFolder,
                     const TestCertificates& certificates)
    : kind_(kind), caFile_(certificates.caFile) {
  const std::string script = std::string(MIREVO_TEST_SUPPORT_DIR) + "/ftps_store.py";
  program_ = std::make_unique<HostProgram>(std::vector<std::string>{
      "/usr/bin/python3", script, "--kind", FtpsKindName(kind), "--home", homeFolder, "--work",
      workFolder, "--cert", certificates.certFile, "--key", certificates.keyFile, "--user",
      "backup", "--password", kPassword});
  // The first line of its output is the port.
  const std::string line = program_->readLine(20000);
  try {
    port_ = std::stoi(line);
  } catch (const std::exception&) {
    port_ = 0;
  }
  if (port_ <= 0) {
    program_.reset();
    throw std::runtime_error(std::string("the FTPS store ") + FtpsKindName(kind) +
                             " did not start: " + line);
  }
}

// The server ends when its input ends.
FtpsStore::~FtpsStore() { program_.reset(); }

StoreAccount FtpsStore::settings() const {
  StoreAccount s;
  s.host = "127.0.0.1";
  s.port = port_;
  // vsftpd, run as the test's own account, takes anonymous logins only (with a password).
  s.user = kind_ == FtpsKind::Vsftpd ? "anonymous" : "backup";
  s.password = kPassword;
  s.replyTimeoutSeconds = 20;
  s.tls = true;
  s.caFile = caFile_;
  return s;
}

}  // namespace mirevo::test
