#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Error.h"

namespace mirevo {

struct DeploySettings;

// The account of the off-site store (deploy.ini's [ftp] section) and the client's one
// tunable.
struct StoreAccount {
  std::string host;  // IPv4 address or a host name resolved to IPv4
  int port = 21;
  std::string user;
  std::string password;  // sent only to log in; never logged or put into a message
  // How long each answer of the store may take to arrive; also bounds every send that
  // makes no progress.
  int replyTimeoutSeconds = 60;
  // Explicit FTPS (RFC 4217): "AUTH TLS" right after the greeting and the store's
  // certificate checked before anything else is sent; after the login "PBSZ 0" and
  // "PROT P", and every data connection protected, resuming the control connection's TLS
  // session. TLS 1.2 or newer.
  bool tls = false;
  std::string caFile{};       // extra authorities (PEM) for the store's certificate
  std::string fingerprint{};  // the certificate's SHA-256, pinned instead of the authorities
};

// The store's account in deploy.ini; raises when host or user is missing there.
StoreAccount StoreAccountFrom(const DeploySettings& deploy);

// Whether data arrives (a listing, a download) or is sent (a store).
enum class WorkMode { Read, Write };

// Told about data transfers only, never about commands and answers.
class TransferListener {
 public:
  virtual ~TransferListener() = default;
  // Once when a data transfer begins; expected is 0 when the size is not announced.
  virtual void workBegin(WorkMode mode, std::int64_t expected) = 0;
  // After every piece sent, and whenever received data is taken from the connection. An
  // exception raised here cuts the transfer short.
  virtual void work(WorkMode mode, std::int64_t soFar) = 0;
  // Once when the transfer has ended normally. A transfer cut short by an error does not
  // end this way: the error tells.
  virtual void workEnd(WorkMode mode) = 0;
};

// The store refused an operation; the message is its answer as the operator sees it. The
// connection stays as usable as it was before the operation.
class StoreRefusal : public Error {
 public:
  using Error::Error;
};

// The off-site store where the backups are kept: a home folder with one folder per
// company. Names are relative to the current folder, as the store takes them; "/"
// separates folders. Synchronous: every call blocks until the store has answered and
// raises mirevo::Error on failure (StoreRefusal when the store refused). One object lives
// as long as the program and serves one connection at a time; the listener given to it
// hears of every transfer.
class OffsiteStore {
 public:
  // The error of an operation without an open connection; the upload raises it too when
  // the store has closed the connection right after the login.
  static constexpr const char* kNotConnected = "Not connected.";

  virtual ~OffsiteStore() = default;

  // Connects and logs in with the account; the home folder is then the current one.
  virtual void Connect(const StoreAccount& account) = 0;
  // True while the connection is open and the store has not closed it. Sends nothing.
  virtual bool Connected() const = 0;
  // Makes the named folder current; an empty name makes the home folder current again.
  virtual void ChangeDir(const std::string& name) = 0;
  // The names in the current folder, one a line, in the order the store gives them; they
  // replace the list's content. A store that has nothing to list gives an empty list.
  virtual void List(std::vector<std::string>& lines) = 0;
  // Makes a folder.
  virtual void MakeDir(const std::string& name) = 0;
  // Stores the local file under the remote name, telling the listener of its progress. A
  // file that cannot be opened fails before anything reaches the store.
  virtual void Put(const std::string& localPath, const std::string& remoteName) = 0;
  // What a streamed store reads: up to capacity bytes into buffer; 0 at the end. A raise
  // cuts the store short.
  using Source = std::function<std::size_t(char* buffer, std::size_t capacity)>;
  // Stores what source gives under the remote name, as Put stores a file; size is what the
  // listener is told to expect.
  virtual void PutStream(const std::string& remoteName, std::int64_t size,
                         const Source& source) = 0;
  // True when the last Put failed after the store had begun to take the file: the store
  // may keep part of it under the remote name.
  virtual bool lastStoreMayHaveLeftData() const = 0;
  // The stored file's size in bytes; nullopt when the store cannot tell sizes.
  virtual std::optional<std::int64_t> Size(const std::string& name) = 0;
  // Fetches the stored file from the offset on, each piece to sink as it arrives; returns
  // the number of bytes received.
  virtual std::int64_t Get(const std::string& name,
                           const std::function<void(const char* data, std::size_t size)>& sink,
                           std::int64_t offset = 0) = 0;
  // Removes a stored file.
  virtual void Delete(const std::string& name) = 0;
  // Ends the connection, politely when it is still open. Never raises.
  virtual void Disconnect() noexcept = 0;
};

// The program's off-site store (FTP), telling listener of its transfers; the listener
// must outlive it.
std::unique_ptr<OffsiteStore> MakeOffsiteStore(TransferListener* listener);

}  // namespace mirevo
