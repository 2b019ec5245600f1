#pragma once

#include <memory>
#include <string>

#include "offsite/FtpClient.h"
#include "support/HostProgram.h"

namespace mirevo::test {

// A real FTP server for whole uploads: Debian's pyftpdlib, run by ftp_server.py on a
// free loopback port with one account whose home folder is given. Started by the
// constructor (which waits at most 10 s for its port) and stopped by the destructor.
class PyFtpServer {
 public:
  static constexpr const char* kUser = "backup";
  static constexpr const char* kPassword = "s3cr3t-Pass-16ch";

  // acceptUtf8: answer "OPTS UTF8 ON" with 200 (a UTF-8 store); otherwise refuse it as
  // pyftpdlib itself does.
  explicit PyFtpServer(const std::string& homeFolder, bool acceptUtf8 = true);
  ~PyFtpServer();
  PyFtpServer(const PyFtpServer&) = delete;
  PyFtpServer& operator=(const PyFtpServer&) = delete;

  int port() const { return port_; }
  // The account on 127.0.0.1, with the given reply time-out.
  StoreAccount settings(int replyTimeoutSeconds = 60) const;

 private:
  void stop() noexcept;
  std::unique_ptr<HostProgram> program_;
  int port_ = 0;
};

}  // namespace mirevo::test
