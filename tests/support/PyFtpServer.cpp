/*
 * Runs the Python FTP test script as a child program with the class's fixed account and reads the
 * listening port from its first output line, throwing when none arrives within 10 seconds.
 * settings() turns that port into a StoreAccount for the client under test.
 */
#include "support/PyFtpServer.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace mirevo::test {

PyFtpServer::PyFtpServer(const std::string& homeFolder, bool acceptUtf8) {
  const std::string script = std::string(MIREVO_TEST_SUPPORT_DIR) + "/ftp_server.py";
  std::vector<std::string> args = {"/usr/bin/python3", script, "--home",     homeFolder,
                                   "--user",           kUser,  "--password", kPassword};
  if (!acceptUtf8) args.push_back("--no-utf8");
  program_ = std::make_unique<HostProgram>(args);
  // The first line of its output is the port.
  const std::string line = program_->readLine(10000);
  try {
    port_ = std::stoi(line);
  } catch (const std::exception&) {
    port_ = 0;
  }
  if (port_ <= 0) {
    // The child is stopped before throwing, because the destructor does not run for a constructor
    // that throws.
    stop();
    throw std::runtime_error("the FTP server did not start: " + line);
  }
}

PyFtpServer::~PyFtpServer() { stop(); }

// The server ends when its input ends.
void PyFtpServer::stop() noexcept { program_.reset(); }

StoreAccount PyFtpServer::settings(int replyTimeoutSeconds) const {
  StoreAccount s;
  s.host = "127.0.0.1";
  s.port = port_;
  s.user = kUser;
  s.password = kPassword;
  s.replyTimeoutSeconds = replyTimeoutSeconds;
  return s;
}

}  // namespace mirevo::test
