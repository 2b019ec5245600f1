#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/HostProgram.h"

namespace mirevo::test {

// A certificate authority made for one test, and a server certificate from it for
// 127.0.0.1 and localhost (or with the given names: subjectAltName as openssl writes it,
// "IP:127.0.0.1,DNS:localhost", empty for none, and the subject's common name).
struct TestCertificates {
  std::string caFile;    // the authority's certificate (PEM), for deploy.ini's ca_file
  std::string certFile;  // the server's certificate (PEM)
  std::string keyFile;   // the server's private key (PEM)
};
// Made with the openssl command in the folder (ending in a separator).
TestCertificates MakeTestCertificates(
    const std::string& folder, const std::string& subjectAltName = "IP:127.0.0.1,DNS:localhost",
    const std::string& commonName = "127.0.0.1");

// One request as the server received it.
struct RecordedRequest {
  std::string requestLine;  // "GET /Donwloads/Mirevo.zip HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the first header of that name (any case); empty when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// tests/support/http_server.py on a free port of 127.0.0.1, serving the files of a
// folder under /Donwloads/ (see the script for its other paths). Stopped when it goes.
class HttpTestServer {
 public:
  explicit HttpTestServer(const std::string& rootFolder, const TestCertificates* tls = nullptr);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", without a final "/".
  std::string baseUrl() const;
  // Every request received so far, in order.
  std::vector<RecordedRequest> requests() const;

 private:
  void stop();
  std::string logPath_;
  bool tls_ = false;
  int port_ = 0;
  std::unique_ptr<HostProgram> program_;
};

}  // namespace mirevo::test
