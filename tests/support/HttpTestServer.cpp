/*
 * Test helpers that create a throwaway certificate authority and server certificate with the
 * openssl command, and run the Python HTTP test script as a child program whose request log can be
 * read back. The constructor starts the script and reads the port from its first output line,
 * failing when no port arrives. requests() parses the log file that the script writes: each
 * request is a block made of a request line and header lines, ended by a blank line. The log file
 * and the child program last until stop(), which the destructor calls.
 */
#include "support/HttpTestServer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>

#include "core/Text.h"
#include "support/TestSupport.h"

namespace mirevo::test {

namespace {

// Runs one shell command and turns a nonzero exit status into an exception that carries the
// command and its captured output, so a certificate step never fails silently.
void RunOpenssl(const std::string& command) {
  std::string output;
  if (RunCommand(command, &output) != 0)
    throw std::runtime_error("openssl failed: " + command + "\n" + output);
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& folder, const std::string& subjectAltName,
                                      const std::string& commonName) {
  // All three paths are fixed names inside folder, so folder must end in a separator. Calling
  // again with the same folder overwrites the files.
  TestCertificates c{folder + "ca.pem", folder + "server.pem", folder + "server.key"};
  // An empty subjectAltName leaves the extension out entirely rather than writing an empty value.
  WriteFile(folder + "server.ext",
            (subjectAltName.empty() ? "" : "subjectAltName=" + subjectAltName + "\n") +
                "basicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n");
  // RSA keys: Wine's certificate check fails an ECDSA signature whose r or s is shorter
  // than the curve (about one signature in 128), which made the HTTPS tests fail now and
  // then under Wine. Making RSA keys is slow, so one pair serves every set of a test
  // program; each set still has its own authority certificate and server certificate.
  static std::mutex keysMutex;
  static std::string caKey, serverKey;
  {
    std::lock_guard<std::mutex> lock(keysMutex);
    // Only the first call in the process generates keys. Later calls write the cached PEM text
    // into their own folder, so every folder holds the key files that the openssl commands below
    // read.
    if (caKey.empty()) {
      RunOpenssl("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + folder +
                 "ca.key'");
      RunOpenssl("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + c.keyFile +
                 "'");
      caKey = ReadFile(folder + "ca.key");
      serverKey = ReadFile(c.keyFile);
    } else {
      WriteFile(folder + "ca.key", caKey);
      WriteFile(c.keyFile, serverKey);
    }
  }
  // The tag is the folder's last name. For "/tmp/run/a/" the final separator is dropped, giving
  // "/tmp/run/a", and everything after the last slash or backslash leaves "a". This gives each
  // authority its own subject.
  std::string tag = folder.substr(0, folder.size() - 1);
  tag = tag.substr(tag.find_last_of("/\\") + 1);
  RunOpenssl("openssl req -x509 -key '" + folder + "ca.key' -out '" + c.caFile +
             "' -days 2 -subj '/CN=Mirevo Test CA " + tag +
             "' -addext 'basicConstraints=critical,CA:TRUE'"
             " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
  RunOpenssl("openssl req -new -key '" + c.keyFile + "' -out '" + folder +
             "server.csr' -subj '/CN=" + commonName + "'");
  // The server certificate is signed with the authority key and gets the extensions file written
  // above. Both certificates are valid for two days.
  RunOpenssl("openssl x509 -req -in '" + folder + "server.csr' -CA '" + c.caFile + "' -CAkey '" +
             folder + "ca.key' -CAcreateserial -out '" + c.certFile + "' -days 2 -extfile '" +
             folder + "server.ext'");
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
  // The counter and the per-process run string together give each server in the process its own
  // log path.
  static std::atomic<int> counter{0};
  // Unique across the test programs that run at the same time.
  static const std::string run =
      std::to_string(std::random_device{}()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  logPath_ = std::string(MIREVO_TEST_RUN_DIR) + "/tmp/http-" + run + "-" +
             std::to_string(++counter) + ".log";
  // The log file exists, empty, before the script starts, so requests() can read it before any
  // request has arrived.
  WriteFile(logPath_, "");
  std::vector<std::string> args = {
      "python3", std::string(MIREVO_TEST_SUPPORT_DIR) + "/http_server.py",
      "--root",  rootFolder,
      "--log",   logPath_};
  if (tls) {
    args.insert(args.end(), {"--cert", tls->certFile, "--key", tls->keyFile});
  }
  program_ = std::make_unique<HostProgram>(args);
  // The first line of output is the port.
  const std::string line = program_->readLine(30000);
  try {
    port_ = std::stoi(line);
  } catch (...) {
    port_ = 0;
  }
  if (port_ <= 0) {
    // stop() ends the child and removes the log before throwing, because the destructor never runs
    // for a constructor that throws.
    stop();
    throw std::runtime_error("the test HTTP server did not start: " + line);
  }
}

HttpTestServer::~HttpTestServer() { stop(); }

// The server ends when its input ends.
void HttpTestServer::stop() {
  // The child is ended first, so it is no longer writing the log when the log is removed.
  program_.reset();
  if (!logPath_.empty()) RemoveFile(logPath_);
}

std::string HttpTestServer::baseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::vector<RecordedRequest> result;
  RecordedRequest current;
  bool open = false;
  // A line after a blank line opens a block as its request line. Later lines containing ": "
  // become headers, and other lines are dropped. A block that has no blank line after it yet is
  // left out of the result.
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
