/*
 * Imitates one of two real FTP servers on top of the scripted test peer. Each command verb gets a
 * handler that answers with that server's reply texts while reading and changing a folder set and
 * a file map held in memory. Paths are kept relative to the home folder, with the empty string
 * standing for home itself, and resolve() maps each command argument onto that form from the
 * current folder. Handlers and the test's own calls share the set and map through one mutex,
 * because the peer serves sessions on its own thread.
 */
#include "support/ReplayedFtpStore.h"

#include <algorithm>
#include <vector>

namespace mirevo::test {

namespace {

// The replies that differ between the two servers; where a text holds "%s", the
// command's argument (or the path) stands there.
struct Replies {
  const char* greeting;
  const char* host;
  const char* user;
  const char* pass;
  const char* feat;
  const char* opts;
  const char* typeI;
  const char* typeA;
  const char* cwdEmpty;
  const char* cwdDone;
  const char* cwdMissing;  // %s: argument
  const char* mkdDone;     // %s: path as the server names it
  const char* mkdExists;   // %s: argument
  const char* nlstStart;
  const char* nlstDone;
  const char* storStart;  // %s: argument
  const char* storDone;
  const char* storRefused;  // %s: argument
  const char* deleDone;
  const char* deleMissing;  // %s: argument
  const char* sizeMissing;  // %s: argument; a stored file gives "213 <bytes>" on both
  // When false, NLST lists names in reverse byte order instead of ascending order.
  bool sortsListing;
  // When true, an MKD argument ending in "/" keeps that slash in the created-path reply.
  bool mkdReplyKeepsSlash;
};

constexpr Replies kVsftpd{
    "220 (vsFTPd 3.0.3)",
    "530 Please login with USER and PASS.",
    "331 Please specify the password.",
    "230 Login successful.",
    "211-Features:\r\n EPRT\r\n EPSV\r\n MDTM\r\n PASV\r\n REST STREAM\r\n SIZE\r\n TVFS\r\n211 "
    "End",
    "200 Always in UTF8 mode.",
    "200 Switching to Binary mode.",
    "200 Switching to ASCII mode.",
    "550 Failed to change directory.",
    "250 Directory successfully changed.",
    "550 Failed to change directory.",
    "257 \"%s\" created",
    "550 Create directory operation failed.",
    "150 Here comes the directory listing.",
    "226 Directory send OK.",
    "150 Ok to send data.",
    "226 Transfer complete.",
    "553 Could not create file.",
    "250 Delete operation successful.",
    "550 Delete operation failed.",
    "550 Could not get file size.",
    true,
    true,
};

constexpr Replies kProftpd{
    "220 ProFTPD Server (Debian) [127.0.0.1]",
    "220 HOST command successful",
    "331 Password required for backup",
    "230 User backup logged in",
    "211-Features:\r\n LANG C.UTF-8*\r\n EPRT\r\n EPSV\r\n MDTM\r\n MFF "
    "modify;UNIX.group;UNIX.mode;\r\n"
    " MFMT\r\n MLST modify*;perm*;size*;type*;unique*;UNIX.group*;UNIX.mode*;UNIX.owner*;\r\n"
    " REST STREAM\r\n SIZE\r\n TVFS\r\n UTF8\r\n211 End",
    "200 UTF8 set to on",
    "200 Type set to I",
    "200 Type set to A",
    "501 Invalid number of parameters",
    "250 CWD command successful",
    "550 %s: No such file or directory",
    "257 \"%s\" - Directory successfully created",
    "550 %s: File exists",
    "150 Opening ASCII mode data connection for file list",
    "226 Transfer complete",
    "150 Opening BINARY mode data connection for %s",
    "226 Transfer complete",
    "550 %s: No such file or directory",
    "250 DELE command successful",
    "550 %s: No such file or directory",
    "550 %s: No such file or directory",
    false,
    false,
};

// Replaces only the first "%s". A text without one comes back unchanged. For example, Fill("550
// %s: File exists", "a") gives "550 a: File exists".
std::string Fill(const char* text, const std::string& value) {
  std::string s(text);
  if (const auto at = s.find("%s"); at != std::string::npos) s.replace(at, 2, value);
  return s;
}

// "a/b/c.zip" gives "a/b". A name without a slash has the home folder "" as its parent.
std::string Parent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Joining onto the home folder "" adds no leading slash: ("", "x") gives "x", and ("a", "x") gives
// "a/x".
std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

// script() installs every handler right after peer_ has been constructed.
ReplayedFtpStore::ReplayedFtpStore(FtpServerKind kind) : kind_(kind) { script(); }

StoreAccount ReplayedFtpStore::settings(int replyTimeoutSeconds) const {
  StoreAccount s;
  s.host = "127.0.0.1";
  s.port = peer_.port();
  s.user = "backup";
  s.password = "pw-16-characters";
  s.replyTimeoutSeconds = replyTimeoutSeconds;
  return s;
}

void ReplayedFtpStore::addFolder(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  folders_.insert(path);
}

void ReplayedFtpStore::addFile(const std::string& path, const std::string& content) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[path] = content;
}

std::set<std::string> ReplayedFtpStore::folders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return folders_;
}

std::map<std::string, std::string> ReplayedFtpStore::files() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_;
}

std::string ReplayedFtpStore::resolve(const std::string& argument) const {
  std::string a = argument;
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  const std::string home = kHome;
  if (a == home) return "";
  // An absolute path under home loses the home prefix: "/home/backup/a/b" becomes "a/b".
  if (a.rfind(home + "/", 0) == 0) return a.substr(home.size() + 1);
  // Any other absolute path gets a fixed marker that starts with a control byte, so folder and
  // file lookups on it miss unless a test added that exact key.
  if (!a.empty() && a[0] == '/') return "\x01outside";
  // A relative argument hangs off the current folder: from "a", the argument "b" resolves to
  // "a/b". "." and ".." are kept as plain names.
  return Join(current_, a);
}

void ReplayedFtpStore::script() {
  // r refers to a constexpr object with static storage, so the lambdas that capture it by
  // reference stay valid for the store's whole life.
  const Replies& r = kind_ == FtpServerKind::Vsftpd ? kVsftpd : kProftpd;
  ScriptedFtpServer& p = peer_;
  p.setGreeting(r.greeting);
  p.answer("HOST", r.host);
  // current_ is one field, so the store follows one login at a time, and each new USER resets it.
  p.on("USER", [this, &r](FtpPeerSession& s, const std::string&) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_.clear();  // every login starts at home
    s.reply(r.user);
  });
  p.answer("PASS", r.pass);
  p.answer("FEAT", r.feat);
  p.answer("OPTS", r.opts);
  p.answer("SYST", "215 UNIX Type: L8");
  p.on("TYPE",
       [&r](FtpPeerSession& s, const std::string& a) { s.reply(a == "A" ? r.typeA : r.typeI); });
  p.on("CWD", [this, &r](FtpPeerSession& s, const std::string& a) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (a.empty()) return s.reply(r.cwdEmpty);  // and stays where it is
    const std::string target = resolve(a);
    // Only folders count as targets. A file path or a path outside home gets the server's
    // missing-folder reply, quoting the argument as it was sent.
    if (!folders_.count(target)) return s.reply(Fill(r.cwdMissing, a));
    current_ = target;
    s.reply(r.cwdDone);
  });
  p.on("PWD", [this](FtpPeerSession& s, const std::string&) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = current_.empty() ? kHome : std::string(kHome) + "/" + current_;
    s.reply("257 \"" + path + "\" is the current directory");
  });
  p.on("MKD", [this, &r](FtpPeerSession& s, const std::string& a) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string target = resolve(a);
    // An existing folder or file of that name is refused. The parent folder is not checked, so MKD
    // "a/b" is recorded even when "a" is absent.
    if (folders_.count(target) || files_.count(target)) return s.reply(Fill(r.mkdExists, a));
    folders_.insert(target);
    // The reply names the absolute path: MKD "x" at home makes vsftpd's reply read 257
    // "/home/backup/x" created.
    std::string named = std::string(kHome) + "/" + target;
    if (r.mkdReplyKeepsSlash && !a.empty() && a.back() == '/') named += "/";
    s.reply(Fill(r.mkdDone, named));
  });
  p.on("NLST", [this, &r](FtpPeerSession& s, const std::string&) {
    // acceptData throws when no PASV came first or when no data connection arrives in time. The
    // peer then ends the session.
    TcpSocket data = s.acceptData();
    s.reply(r.nlstStart);
    std::vector<std::string> names;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& f : folders_)
        if (!f.empty() && Parent(f) == current_) names.push_back(f.substr(f.rfind('/') + 1));
      for (const auto& [f, content] : files_)
        if (Parent(f) == current_) names.push_back(f.substr(f.rfind('/') + 1));
    }
    std::sort(names.begin(), names.end());
    // Sorted ascending by bytes, then reversed for ProFTPD, so names "a" and "b" are listed as
    // "b\r\na\r\n".
    if (!r.sortsListing) std::reverse(names.begin(), names.end());
    std::string listing;
    for (const auto& n : names) listing += n + "\r\n";
    data.sendAll(listing);
    data.close();
    s.reply(r.nlstDone);
  });
  p.on("STOR", [this, &r](FtpPeerSession& s, const std::string& a) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // An upload is refused before any data connection when the target's parent folder is
      // unknown. The lock is released before the transfer, so test calls are not held up while
      // bytes arrive.
      if (!folders_.count(Parent(resolve(a)))) return s.reply(Fill(r.storRefused, a));
    }
    TcpSocket data = s.acceptData();
    s.reply(Fill(r.storStart, a));
    std::string content = FtpPeerSession::receiveAll(data);
    data.close();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // An existing file at the same path is replaced by the new content.
      files_[resolve(a)] = std::move(content);
    }
    s.reply(r.storDone);
  });
  p.on("SIZE", [this, &r](FtpPeerSession& s, const std::string& a) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = files_.find(resolve(a));
    if (it == files_.end()) return s.reply(Fill(r.sizeMissing, a));
    // Reports the stored byte count, for example "213 5" for a five-byte file. Folders are not in
    // files_, so they get the missing-file reply.
    s.reply("213 " + std::to_string(it->second.size()));
  });
  p.on("DELE", [this, &r](FtpPeerSession& s, const std::string& a) {
    std::lock_guard<std::mutex> lock(mutex_);
    // erase returns the number of removed entries, so 0 means no such file. DELE never removes
    // folders.
    if (files_.erase(resolve(a)) == 0) return s.reply(Fill(r.deleMissing, a));
    s.reply(r.deleDone);
  });
}

}  // namespace mirevo::test
