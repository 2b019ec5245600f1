#include "offsite/FtpClient.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>

#include "core/Error.h"
#include "core/Text.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace mirevo {

namespace {

// The server has ended the control connection (closed or reset it). Connect tells this
// apart from other failures when it answers "HOST".
class ConnectionLost : public Error {
 public:
  using Error::Error;
};

constexpr int kQuitReplyMilliseconds = 100;

// The reply time-out in milliseconds; a setting outside one second to one day is held
// within it, so that no wait is unbounded.
int ReplyMilliseconds(const StoreAccount& s) {
  return std::clamp(s.replyTimeoutSeconds, 1, 86400) * 1000;
}

// A reply's code for "service not available, closing control connection" (RFC 959, 4.2).
constexpr int kServiceNotAvailable = 421;

}  // namespace

FtpClient::FtpClient(TransferListener* listener) : listener_(listener) {}

FtpClient::~FtpClient() { Disconnect(); }

bool FtpClient::Connected() const { return control_.isOpen() && !control_.peerHasClosed(); }

std::string FtpClient::line(const char* verb) const { return FtpCommandLine(verb, encoding_); }

std::string FtpClient::line(const char* verb, const std::string& argument) const {
  return FtpCommandLine(verb, argument, encoding_);
}

void FtpClient::closeControl() noexcept {
  control_.close();
  parser_.reset();
  encoding_ = FtpTextEncoding::Latin1;
  loginFolder_.reset();
  leftLoginFolder_ = false;
}

void FtpClient::send(const std::string& commandLine) {
  if (!control_.isOpen()) throw Error(kNotConnected);
  try {
    control_.sendAll(commandLine);
  } catch (const Error& e) {
    if (!control_.peerHasClosed()) throw;
    closeControl();
    throw ConnectionLost(e.what());
  }
}

FtpReply FtpClient::readReply(int timeoutMilliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  std::string buffer(4096, '\0');
  for (;;) {
    if (auto reply = parser_.next()) {
      if (reply->code == kServiceNotAvailable) {
        // The server is closing: the command fails at once, without "QUIT".
        const std::string text = reply->messageText(encoding_);
        closeControl();
        throw Error(text);
      }
      return std::move(*reply);
    }
    if (!control_.isOpen()) throw Error(kNotConnected);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw Error("Read timed out.");
    std::optional<std::size_t> n;
    try {
      n = control_.receive(buffer.data(), buffer.size(), static_cast<int>(left));
    } catch (const Error& e) {
      closeControl();
      throw ConnectionLost(e.what());
    }
    if (!n) throw Error("Read timed out.");
    if (*n == 0) {
      closeControl();
      throw ConnectionLost("Connection closed gracefully.");
    }
    parser_.feed(std::string_view(buffer.data(), *n));
  }
}

FtpReply FtpClient::readReply() { return readReply(ReplyMilliseconds(account_)); }

void FtpClient::refuse(const FtpReply& reply) const {
  throw FtpRefusal(reply.code, reply.messageText(encoding_));
}

FtpReply FtpClient::expect(std::initializer_list<int> accepted) {
  FtpReply reply = readReply();
  if (accepted.size() != 0 && !reply.isOneOf(accepted)) refuse(reply);
  return reply;
}

FtpReply FtpClient::command(const std::string& commandLine, std::initializer_list<int> accepted) {
  send(commandLine);
  return expect(accepted);
}

void FtpClient::Connect(const StoreAccount& account) {
  if (account.host.empty()) throw Error("Host name is empty.");
  if (control_.isOpen()) {
    if (Connected()) throw Error("Already connected.");
    closeControl();
  }
  account_ = account;
  // The store's trust is read before any connection: a malformed pin or an unreadable
  // authorities file sends nothing.
  tls_.reset();
  if (account_.tls)
    tls_ = std::make_unique<TlsClient>(
        TlsTrust{account_.host, account_.caFile, account_.fingerprint});
  bool sendHost = true;
  for (;;) {
    openControl();
    try {
      if (sendHost) {
        // RFC 7151: names the virtual host before the login. Any reply will do; a server
        // that hangs up on the unknown command gets a second attempt without it.
        const std::string hostLine = line("HOST", account_.host);
        try {
          command(hostLine, {});
        } catch (const ConnectionLost&) {
          sendHost = false;
          continue;
        }
      }
      login();
      return;
    } catch (...) {
      Disconnect();
      throw;
    }
  }
}

void FtpClient::openControl() {
  closeControl();
  control_ = Channel::Connect(account_.host, account_.port);
  control_.setSendTimeout(ReplyMilliseconds(account_));
  try {
    // RFC 959, 5.4: "120" (ready in a few minutes) precedes the real greeting "220".
    FtpReply greeting = readReply();
    if (greeting.code / 100 == 1) greeting = readReply();
    if (greeting.code != 220) refuse(greeting);
    if (account_.tls) secureControl();
  } catch (...) {
    closeControl();
    throw;
  }
}

void FtpClient::secureControl() {
  FtpReply reply = command(line("AUTH", "TLS"), {});
  if (reply.code != 234)
    throw FtpRefusal(reply.code, "TLS refused by the store: " + reply.messageText(encoding_));
  // Whatever came after the 234 in clear would pass for a reply from inside TLS.
  if (parser_.hasPendingBytes()) throw Error("TLS handshake failed: data after the AUTH reply.");
  control_.secure(*tls_, ReplyMilliseconds(account_));
}

void FtpClient::secureData(Channel& data) {
  if (account_.tls) data.secure(*tls_, ReplyMilliseconds(account_), &control_);
}

void FtpClient::login() {
  FtpReply reply = command(line("USER", account_.user), {230, 232, 331});
  if (reply.code == 331) {
    reply = command(line("PASS", account_.password), {230, 332});
    // "332": the server wants an account ("ACCT"), and none is configured.
    if (reply.code == 332) refuse(reply);
  }
  if (account_.tls) {
    // RFC 4217, 9: no buffer for a stream transfer, and every data connection private.
    command(line("PBSZ", "0"), {200});
    command(line("PROT", "P"), {200});
  }

  const FtpReply feat = command(line("FEAT"), {});
  const auto features = feat.features();
  const bool offersUtf8 = std::any_of(features.begin(), features.end(), [](const std::string& f) {
    return EqualsIgnoreCaseAscii(f, "UTF8");
  });
  if (offersUtf8) negotiateUtf8();

  command(line("TYPE", "I"), {200});
  command(line("SYST"), {});
  command(line("TYPE", "I"), {200});
}

void FtpClient::negotiateUtf8() {
  // RFC 2640, 3.2 names "OPTS UTF8 ON"; some servers know only the older "OPTS UTF-8 NLST".
  const FtpReply on = command(line("OPTS", "UTF8 ON"), {});
  if (on.code / 100 == 2) {
    encoding_ = FtpTextEncoding::Utf8;
    return;
  }
  const FtpReply nlst = command(line("OPTS", "UTF-8 NLST"), {});
  if (nlst.code == 200) encoding_ = FtpTextEncoding::Utf8;
}

Channel FtpClient::openPassive() {
  const FtpReply reply = command(line("PASV"), {227});
  const FtpDataAddress address =
      PassiveDataAddress(DecodeFtpText(reply.lines.front(), encoding_), control_.peerAddress());
  Channel data = Channel::Connect(address.host, address.port);
  data.setSendTimeout(ReplyMilliseconds(account_));
  return data;
}

void FtpClient::ChangeDir(const std::string& name) {
  if (name.empty() && loginFolder_) {
    command(line("CWD", *loginFolder_), {200, 250, 257});
    return;
  }
  const FtpReply reply = command(line("CWD", name), {});
  if (reply.isOneOf({200, 250, 257})) {
    if (!name.empty()) leftLoginFolder_ = true;
    return;
  }
  // RFC 959 gives "CWD" no empty form; some stores take it for the home folder, others
  // refuse it (501, 550) and stay where they are. Still in the login folder, "PWD" names
  // it; asked later it would name wherever the session has gone since, so its first
  // answer is kept for the whole login.
  if (!name.empty() || reply.code / 100 != 5 || leftLoginFolder_) refuse(reply);
  const FtpReply pwd = command(line("PWD"), {});
  const std::optional<std::string> path = pwd.quotedPath();
  if (!path || path->empty()) refuse(reply);
  loginFolder_ = DecodeFtpText(*path, encoding_);
  command(line("CWD", *loginFolder_), {200, 250, 257});
}

void FtpClient::MakeDir(const std::string& name) { command(line("MKD", name), {257}); }

void FtpClient::Delete(const std::string& name) { command(line("DELE", name), {200, 250, 257}); }

void FtpClient::List(std::vector<std::string>& lines) {
  command(line("TYPE", "A"), {200});
  Channel data = openPassive();
  // "450": the server has nothing to list; it sends no data and no further reply.
  const FtpReply start = command(line("NLST"), {125, 150, 154, 450});
  std::string bytes;
  if (start.code != 450) {
    secureData(data);
    receiveData(data, [&bytes](const char* d, std::size_t n) { bytes.append(d, n); });
    expect({226, 225, 250});
  }
  data.close();
  command(line("TYPE", "I"), {200});
  lines = SplitLines(DecodeFtpText(bytes, encoding_));
}

void FtpClient::Put(const std::string& localPath, const std::string& remoteName) {
  storeMayHaveLeftData_ = false;
  // Opened for reading only; other programs may still read and write the file.
  std::ifstream file(FileSystemPath(localPath), std::ios::binary);
  if (!FileExists(localPath) || !file) throw Error("Cannot open file \"" + localPath + "\".");
  file.seekg(0, std::ios::end);
  const std::int64_t size = static_cast<std::int64_t>(file.tellg());
  file.seekg(0, std::ios::beg);
  if (size < 0 || !file) throw Error("Cannot read file \"" + localPath + "\".");
  store(remoteName, size, [&](char* buffer, std::size_t capacity) -> std::size_t {
    if (!file) return 0;
    file.read(buffer, static_cast<std::streamsize>(capacity));
    if (file.bad()) throw Error("Cannot read file \"" + localPath + "\".");
    return static_cast<std::size_t>(file.gcount());
  });
}

void FtpClient::PutStream(const std::string& remoteName, std::int64_t size,
                          const Source& source) {
  storeMayHaveLeftData_ = false;
  store(remoteName, size, source);
}

void FtpClient::store(const std::string& remoteName, std::int64_t size, const Source& source) {
  // Built before anything is sent, so that a refused name sends nothing at all.
  const std::string storeLine = line("STOR", remoteName);
  const std::string passiveLine = line("PASV");

  const FtpReply passive = command(passiveLine, {227});
  const FtpDataAddress address =
      PassiveDataAddress(DecodeFtpText(passive.lines.front(), encoding_), control_.peerAddress());
  // The command goes out first, without waiting for its reply, and the data connection
  // follows; the reply is read once the data connection is open.
  send(storeLine);
  storeMayHaveLeftData_ = true;
  try {
    storeData(size, source, address);
    storeMayHaveLeftData_ = false;
  } catch (const FtpRefusal&) {
    throw;  // a whole reply was read: the connection can go on
  } catch (...) {
    closeControl();
    throw;
  }
}

void FtpClient::storeData(std::int64_t size, const Source& source,
                          const FtpDataAddress& address) {
  Channel data;
  try {
    data = Channel::Connect(address.host, address.port);
  } catch (const Error&) {
    // A server that refused the store may have closed its port already: its reply says why.
    const FtpReply reply = readReply();
    if (!reply.isOneOf({110, 125, 150})) {
      storeMayHaveLeftData_ = false;
      refuse(reply);
    }
    throw;
  }
  data.setSendTimeout(ReplyMilliseconds(account_));
  const FtpReply start = readReply();
  if (!start.isOneOf({110, 125, 150})) {
    storeMayHaveLeftData_ = false;  // refused before any data: nothing was created
    refuse(start);
  }
  try {
    secureData(data);
  } catch (...) {
    data.abort();
    throw;
  }

  if (listener_) listener_->workBegin(WorkMode::Write, size);
  try {
    std::string piece(kPieceBytes, '\0');
    std::int64_t sent = 0;
    for (;;) {
      const std::size_t n = source(piece.data(), piece.size());
      if (n == 0) break;
      data.sendAll(std::string_view(piece.data(), n));
      sent += static_cast<std::int64_t>(n);
      if (listener_) listener_->work(WorkMode::Write, sent);
    }
  } catch (...) {
    // A reset, not an orderly end: the store must not take a cut-off file for a whole one.
    data.abort();
    throw;
  }
  // Closing the data connection ends the file on the store (RFC 959, 3.4, stream mode);
  // with TLS its close_notify comes first, so the store can tell the end from a cut.
  data.finish(ReplyMilliseconds(account_));
  if (listener_) listener_->workEnd(WorkMode::Write);
  expect({226, 225, 250});
}

std::int64_t FtpClient::receiveData(Channel& data,
                                    const std::function<void(const char*, std::size_t)>& sink) {
  if (listener_) listener_->workBegin(WorkMode::Read, 0);
  std::string buffer(256 * 1024, '\0');
  std::int64_t received = 0;
  for (;;) {
    // The server ends a listing or a file by closing the data connection (RFC 959, 3.2
    // and 3.4, stream mode); one that sends nothing for the reply time-out has stalled.
    const auto n = data.receive(buffer.data(), buffer.size(), ReplyMilliseconds(account_));
    if (!n) {
      data.abort();
      throw Error("Read timed out.");
    }
    if (*n == 0) break;
    sink(buffer.data(), *n);
    received += static_cast<std::int64_t>(*n);
    if (listener_) listener_->work(WorkMode::Read, received);
  }
  data.close();
  if (listener_) listener_->workEnd(WorkMode::Read);
  return received;
}

std::int64_t FtpClient::Get(const std::string& name,
                            const std::function<void(const char*, std::size_t)>& sink,
                            std::int64_t offset) {
  // Built before anything is sent, so that a refused name sends nothing at all.
  const std::string retrieveLine = line("RETR", name);
  const FtpReply passive = command(line("PASV"), {227});
  const FtpDataAddress address =
      PassiveDataAddress(DecodeFtpText(passive.lines.front(), encoding_), control_.peerAddress());
  if (offset > 0) command(line("REST", std::to_string(offset)), {350});
  std::int64_t received = 0;
  Channel data;
  try {
    data = Channel::Connect(address.host, address.port);
    command(retrieveLine, {110, 125, 150});
    secureData(data);
    received = receiveData(data, sink);
    expect({226, 225, 250});
  } catch (const FtpRefusal&) {
    throw;  // a whole reply was read: the connection can go on
  } catch (...) {
    data.abort();
    closeControl();
    throw;
  }
  return received;
}

std::optional<std::int64_t> FtpClient::Size(const std::string& name) {
  const FtpReply reply = command(line("SIZE", name), {213, 500, 502});
  if (reply.code != 213) return std::nullopt;
  // RFC 3659, 4.2: size-response = "213" SP 1*DIGIT CRLF.
  const std::string& first = reply.lines.front();
  const std::string_view digits =
      first.size() > 4 ? std::string_view(first).substr(4) : std::string_view();
  std::int64_t size = -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (reply.lines.size() != 1 || first[3] != ' ' || digits.empty() || digits[0] == '-' ||
      error != std::errc() || end != digits.data() + digits.size())
    throw Error("Invalid reply to SIZE: " + reply.messageText(encoding_));
  return size;
}

void FtpClient::Disconnect() noexcept {
  if (Connected()) {
    try {
      send(line("QUIT"));
      readReply(kQuitReplyMilliseconds);
    } catch (...) {
      // The connection is closed below whatever the server did.
    }
  }
  closeControl();
}

}  // namespace mirevo
