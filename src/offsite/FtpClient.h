#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Error.h"
#include "offsite/FtpProtocol.h"
#include "offsite/OffsiteStore.h"
#include "platform/Tls.h"

namespace mirevo {

// A refusal: a final reply outside the accepted codes. The message is the reply's code and
// text on one line (FtpReply::messageText); the connection stays as usable as it was
// before the command.
class FtpRefusal : public StoreRefusal {
 public:
  FtpRefusal(int code, const std::string& message) : StoreRefusal(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The off-site store over plain FTP (RFC 959) with passive data connections.
// Synchronous: every call blocks until its exchange is over, and raises mirevo::Error on
// failure. A refusal by the server raises FtpRefusal with the reply's text
// (FtpReply::messageText); failures below the replies carry the texts of the socket layer
// and these:
//   "Not connected."                  an operation without an open connection
//   "Connection closed gracefully."   the server closed the control connection
//   "Read timed out."                 no whole reply, or no listing data, within
//                                     replyTimeoutSeconds
//   "Write timed out."                a send that moved no byte for replyTimeoutSeconds
//   "Host name is empty."             no host configured
//   "Cannot open file \"<path>\"."    the local file of a store
// and with TLS, those of the TLS layer ("TLS handshake failed: ...", "Certificate verify
// failed: ...", "Certificate fingerprint mismatch: ...") and
//   "TLS refused by the store: <reply>"   "AUTH TLS" not accepted (nothing else was sent)
//
// Bounds: each reply waits at most replyTimeoutSeconds; so does a listing's data
// connection for its next bytes, and a send for its next byte moved. Connecting lasts as
// long as the operating system's own attempt.
class FtpClient final : public OffsiteStore {
 public:
  // Largest piece of a file handed to the data connection at once.
  static constexpr std::size_t kPieceBytes = 32768;

  explicit FtpClient(TransferListener* listener = nullptr);
  ~FtpClient() override;
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  // Opens the control connection and logs in: greeting, ("AUTH TLS" and the handshake),
  // "HOST", "USER"/"PASS", ("PBSZ 0", "PROT P"), "FEAT", the UTF-8 options, "TYPE I",
  // "SYST", "TYPE I". From "HOST" on, a failure sends "QUIT" (when the connection is still
  // open) before it is raised.
  void Connect(const StoreAccount& account) override;
  // True while the control connection is open and the server has not closed it.
  // Sends nothing.
  bool Connected() const override;

  // "CWD " + name; an empty name makes the login folder current again. It sends "CWD "
  // with an empty argument, which most stores take for their home folder; a store that
  // refuses it (5xx) is asked "PWD" once per login, and from then on the path it gave
  // stands in for the empty argument.
  void ChangeDir(const std::string& name) override;
  // Names-only listing of the current folder ("NLST"); the lines replace the list's
  // content in the order received. A 450 answer gives an empty listing.
  void List(std::vector<std::string>& lines) override;
  // "MKD " + name.
  void MakeDir(const std::string& name) override;
  // Stores the local file under the remote name, streamed in pieces of kPieceBytes.
  // A file that cannot be opened fails before anything is sent. A failure that leaves the
  // store's reply to "STOR" unread (a cut connection, a time-out, an unreadable file)
  // closes the control connection too, since its next reply could be that late one.
  void Put(const std::string& localPath, const std::string& remoteName) override;
  // As Put, streamed from the source in pieces of kPieceBytes.
  void PutStream(const std::string& remoteName, std::int64_t size, const Source& source) override;
  // True when the last Put failed after its "STOR" went out and the store had not refused
  // it at once: the store may keep part of the file under the remote name.
  bool lastStoreMayHaveLeftData() const override { return storeMayHaveLeftData_; }
  // "SIZE " + name (RFC 3659, section 4): the stored file's size in bytes. Asked in the
  // binary type that the client keeps outside listings, in which the size is the count of
  // bytes as stored (4.1). Nullopt when the store does not know the command (500, 502);
  // any other final reply raises FtpRefusal, and a 213 without a plain number raises
  // mirevo::Error.
  std::optional<std::int64_t> Size(const std::string& name) override;
  // Fetches the stored file: "RETR " + name, after "REST " + offset (RFC 3659, section 5)
  // when offset is above 0, so that a cut download goes on where it stopped. Each piece
  // goes to sink as it arrives; returns the number of bytes received. A data connection
  // that brings nothing for the reply time-out fails with "Read timed out."; a refusal
  // raises FtpRefusal and leaves the connection usable; any other failure closes it, as
  // Put does.
  std::int64_t Get(const std::string& name,
                   const std::function<void(const char* data, std::size_t size)>& sink,
                   std::int64_t offset = 0) override;
  // "DELE " + name.
  void Delete(const std::string& name) override;
  // Sends "QUIT" when connected, reads its reply only if it comes within 100 ms, and
  // closes the connection. Never raises.
  void Disconnect() noexcept override;

  // The encoding of names in force (UTF-8 once the server has accepted it at login).
  FtpTextEncoding textEncoding() const { return encoding_; }

 private:
  void openControl();
  void login();
  void negotiateUtf8();
  void closeControl() noexcept;

  void send(const std::string& line);
  FtpReply readReply(int timeoutMilliseconds);
  FtpReply readReply();
  FtpReply expect(std::initializer_list<int> accepted);
  FtpReply command(const std::string& line, std::initializer_list<int> accepted);
  [[noreturn]] void refuse(const FtpReply& reply) const;

  std::string line(const char* verb) const;
  std::string line(const char* verb, const std::string& argument) const;

  void secureControl();
  // The data connection protected as the control connection is (after the store's 1xx).
  void secureData(Channel& data);
  Channel openPassive();
  // Reads the data connection to its end, each piece to sink, telling the listener;
  // returns the byte count. Raises "Read timed out." when nothing comes for the reply
  // time-out.
  std::int64_t receiveData(Channel& data,
                           const std::function<void(const char*, std::size_t)>& sink);
  void store(const std::string& remoteName, std::int64_t size, const Source& source);
  void storeData(std::int64_t size, const Source& source, const FtpDataAddress& address);

  TransferListener* listener_;
  StoreAccount account_;
  Channel control_;
  std::unique_ptr<TlsClient> tls_;  // the store's trust, while account_.tls
  FtpReplyParser parser_;
  FtpTextEncoding encoding_ = FtpTextEncoding::Latin1;
  // The login folder's path, asked with "PWD" when the store refused the empty "CWD ".
  std::optional<std::string> loginFolder_;
  // Whether a "CWD" into another folder has succeeded since the login; "PWD" would then
  // no longer name the login folder.
  bool leftLoginFolder_ = false;
  bool storeMayHaveLeftData_ = false;
};

}  // namespace mirevo
