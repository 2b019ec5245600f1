#include "support/HttpTestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "core/Text.h"
#include "support/TestSupport.h"

namespace mirevo::test {

TestCertificates MakeTestCertificates(const std::string& folder) {
  TestCertificates c{folder + "ca.pem", folder + "server.pem", folder + "server.key"};
  WriteFile(folder + "server.ext",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
            "basicConstraints=CA:FALSE\n"
            "keyUsage=digitalSignature\n"
            "extendedKeyUsage=serverAuth\n");
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string commands[] = {
      "openssl req -x509" + ec + " -keyout '" + folder + "ca.key' -out '" + c.caFile +
          "' -days 2 -subj '/CN=Mirevo Test CA' -addext 'basicConstraints=critical,CA:TRUE'"
          " -addext 'keyUsage=critical,keyCertSign,cRLSign'",
      "openssl req" + ec + " -keyout '" + c.keyFile + "' -out '" + folder +
          "server.csr' -subj '/CN=127.0.0.1'",
      "openssl x509 -req -in '" + folder + "server.csr' -CA '" + c.caFile + "' -CAkey '" + folder +
          "ca.key' -CAcreateserial -out '" + c.certFile + "' -days 2 -extfile '" + folder +
          "server.ext'",
  };
  for (const std::string& command : commands) {
    std::string output;
    if (RunCommand(command, &output) != 0)
      throw std::runtime_error("openssl failed: " + command + "\n" + output);
  }
  return c;
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoreCaseAscii(key, name)) return value;
  return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  for (const auto& entry : headers)
    if (EqualsIgnoreCaseAscii(entry.first, name)) return true;
  return false;
}

HttpTestServer::HttpTestServer(const std::string& rootFolder, const TestCertificates* tls)
    : tls_(tls != nullptr) {
  static int counter = 0;
  logPath_ = std::string(MIREVO_TEST_RUN_DIR) + "/tmp/http-" + std::to_string(::getpid()) + "-" +
             std::to_string(++counter) + ".log";
  WriteFile(logPath_, "");

  std::vector<std::string> args = {
      "python3", std::string(MIREVO_TEST_SUPPORT_DIR) + "/http_server.py",
      "--root",  rootFolder,
      "--log",   logPath_};
  if (tls) {
    args.insert(args.end(), {"--cert", tls->certFile, "--key", tls->keyFile});
  }
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  stdinFd_ = toChild[1];

  // The first line of output is the port.
  std::string line;
  pollfd pfd{fromChild[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    if (::poll(&pfd, 1, 30000) <= 0) break;
    char buf[64];
    const ssize_t n = ::read(fromChild[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fromChild[0]);
  try {
    port_ = std::stoi(line);
  } catch (...) {
    port_ = 0;
  }
  if (port_ <= 0) {
    stop();
    throw std::runtime_error("the test HTTP server did not start: " + line);
  }
}

HttpTestServer::~HttpTestServer() { stop(); }

void HttpTestServer::stop() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (!logPath_.empty()) std::remove(logPath_.c_str());
}

std::string HttpTestServer::baseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::vector<RecordedRequest> result;
  RecordedRequest current;
  bool open = false;
  for (const std::string& line : SplitLines(ReadFile(logPath_))) {
    if (line.empty()) {
      if (open) result.push_back(current);
      current = RecordedRequest{};
      open = false;
    } else if (!open) {
      current.requestLine = line;
      open = true;
    } else {
      const std::size_t colon = line.find(": ");
      if (colon != std::string::npos)
        current.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
  }
  return result;
}

}  // namespace mirevo::test
