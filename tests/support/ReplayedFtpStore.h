#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "offsite/FtpClient.h"
#include "support/ScriptedFtpServer.h"

namespace mirevo::test {

// Servers whose replies a ReplayedFtpStore gives, word for word as captured on loopback
// from Debian 12's packages in their default configuration.
enum class FtpServerKind {
  Vsftpd,   // vsftpd 3.0.3: no UTF8 in FEAT, refuses the empty "CWD " with 550
  Proftpd,  // ProFTPD 1.3.8: UTF8 in FEAT and accepted, refuses the empty "CWD " with 501
};

// A store that behaves like the named server for every command the client sends: a
// folder tree in memory below the account's home folder "/home/backup", one current
// folder per login, names kept as the bytes received. Built on the scripted peer, so the
// exchange can be read back from peer().commands(). For servers that cannot run beside
// each other in the tests.
class ReplayedFtpStore {
 public:
  static constexpr const char* kHome = "/home/backup";

  explicit ReplayedFtpStore(FtpServerKind kind);

  ScriptedFtpServer& peer() { return peer_; }
  StoreAccount settings(int replyTimeoutSeconds = 5) const;

  // Paths relative to the home folder, bytes as on the wire ("Padaria/BD_1.zip").
  void addFolder(const std::string& path);
  void addFile(const std::string& path, const std::string& content);
  std::set<std::string> folders() const;
  std::map<std::string, std::string> files() const;

 private:
  void script();
  // The path relative to home that an argument names from the current folder; nullopt
  // when it leaves the home folder.
  std::string resolve(const std::string& argument) const;

  FtpServerKind kind_;
  ScriptedFtpServer peer_;
  mutable std::mutex mutex_;
  std::set<std::string> folders_{""};
  std::map<std::string, std::string> files_;
  std::string current_;  // of the login being served; "" is the home folder
};

}  // namespace mirevo::test
