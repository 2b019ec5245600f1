#include "support/PyFtpServer.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mirevo::test {

PyFtpServer::PyFtpServer(const std::string& homeFolder, bool acceptUtf8) {
  int in[2], out[2];
  if (::pipe(in) != 0) throw std::runtime_error("pipe failed");
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  const std::string script = std::string(MIREVO_TEST_SUPPORT_DIR) + "/ftp_server.py";
  std::vector<std::string> args = {"/usr/bin/python3", script, "--home",     homeFolder,
                                   "--user",           kUser,  "--password", kPassword};
  if (!acceptUtf8) args.push_back("--no-utf8");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];

  // The first line of its output is the port.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    const auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  try {
    port_ = std::stoi(line);
  } catch (const std::exception&) {
    port_ = 0;
  }
  if (port_ <= 0) {
    stop();
    throw std::runtime_error("the FTP server did not start: " + line);
  }
}

PyFtpServer::~PyFtpServer() { stop(); }

void PyFtpServer::stop() noexcept {
  if (stdinFd_ >= 0) {
    ::close(stdinFd_);  // the server ends when its input ends
    stdinFd_ = -1;
  }
  if (pid_ <= 0) return;
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

FtpSettings PyFtpServer::settings(int replyTimeoutSeconds) const {
  FtpSettings s;
  s.host = "127.0.0.1";
  s.port = port_;
  s.user = kUser;
  s.password = kPassword;
  s.replyTimeoutSeconds = replyTimeoutSeconds;
  return s;
}

}  // namespace mirevo::test
