#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/Paths.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"
#include "update/Signature.h"

namespace mirevo::test {

// Runs a Python script (written to a file in the folder) with the arguments; fails the
// test when it does not end well.
inline void RunPython(const TempDir& dir, const std::string& script, const std::string& args) {
  const std::string path = dir.file("script.py");
  WriteFile(path, script);
  std::string output;
  ASSERT_EQ(RunCommand("python3 '" + path + "' " + args, &output), 0) << output;
}

// Everything under the folder as a person would list it: relative path -> "dir",
// "link" or the file's bytes.
inline std::map<std::string, std::string> ListTree(const std::string& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  const fs::path base = FileSystemPath(folder);
  for (const auto& item : fs::recursive_directory_iterator(base)) {
    const std::u8string name = fs::relative(item.path(), base).generic_u8string();
    const std::string relative(name.begin(), name.end());
    if (item.is_symlink())
      tree[relative] = "link";
    else if (item.is_directory())
      tree[relative] = "dir";
    else
      tree[relative] = ReadFile(Utf8Path(item.path()));
  }
  return tree;
}

// A file's mode bits. Windows has attributes and rights instead: there the mode tells only
// the read-only attribute (0444, else 0666).
inline unsigned FileMode(const std::string& path) {
  return static_cast<unsigned>(std::filesystem::status(FileSystemPath(path)).permissions()) & 07777;
}

// The maker's download site: a folder served under /Donwloads/, files signed with a
// key made for the test.
class SignedSite {
 public:
  explicit SignedSite(const TestCertificates* tls = nullptr)
      : keys_(GenerateSigningKeyPair()), server_(files_.path(), tls) {}

  // Puts the file on the site with its signature (or a signature of other bytes).
  void publish(const std::string& name, const std::string& content) {
    WriteFile(files_.file(name), content);
    WriteFile(files_.file(name + ".sig"),
              SignFile(keys_.secretKeyBase64, files_.file(name)) + "\n");
  }
  void publishWithoutSignature(const std::string& name, const std::string& content) {
    WriteFile(files_.file(name), content);
  }
  void publishFromFile(const std::string& name, const std::string& sourcePath) {
    publish(name, ReadFile(sourcePath));
  }
  // A signature that belongs to other bytes.
  void publishWithWrongSignature(const std::string& name, const std::string& content) {
    WriteFile(files_.file(name), content + "x");
    const std::string signature = SignFile(keys_.secretKeyBase64, files_.file(name));
    WriteFile(files_.file(name), content);
    WriteFile(files_.file(name + ".sig"), signature + "\n");
  }

  const std::string& publicKey() const { return keys_.publicKeyBase64; }
  HttpTestServer& server() { return server_; }
  std::string url() const { return server_.baseUrl(); }

  // deploy.ini for a program folder that uses this site.
  std::string deployIni(const std::string& caFile = "", const std::string& mode = "") const {
    std::string ini = "[service]\r\ndownload_url=" + url() + mode + "\r\n";
    if (!caFile.empty()) ini += "ca_file=" + caFile + "\r\n";
    return TestDeployIni(ini + "[update]\r\npublic_key=" + publicKey() + "\r\n");
  }

 private:
  TempDir files_;
  SigningKeyPair keys_;
  HttpTestServer server_;
};

}  // namespace mirevo::test
