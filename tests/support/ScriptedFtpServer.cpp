/*
 * A small FTP server for tests. One background thread accepts control connections on a free
 * loopback port and serves each session to its end before accepting the next. Each received line
 * is recorded, split into an upper-cased verb and an argument, and passed to the handler
 * registered for that verb, or else to built-in default replies. Data transfers go through a
 * passive listener that PASV opens and the next data command uses up. Handlers, greeting, listing,
 * recorded commands and stored files share one mutex, so tests can configure and inspect the
 * server while it runs.
 */
#include "support/ScriptedFtpServer.h"

#include <chrono>
#include <stdexcept>

#include "core/Error.h"
#include "core/Text.h"

namespace mirevo::test {

namespace {

using Clock = std::chrono::steady_clock;

// Blocking waits are cut into 50 ms slices, so stop requests and deadlines are checked often.
constexpr int kPollMilliseconds = 50;
// A session that receives no bytes for this long is ended.
constexpr auto kIdleSession = std::chrono::seconds(30);
constexpr int kAcceptDataMilliseconds = 5000;
constexpr auto kDataReceive = std::chrono::seconds(30);

}  // namespace

FtpPeerSession::FtpPeerSession(ScriptedFtpServer& owner, TcpSocket control)
    : server(owner), control_(std::move(control)) {}

void FtpPeerSession::reply(std::string_view text) {
  // Once the control socket is closed, later replies are dropped. A send error closes the socket
  // instead of propagating, so handlers can keep replying without checks.
  if (!control_.isOpen()) return;
  try {
    control_.sendAll(std::string(text) + "\r\n");
  } catch (const Error&) {
    control_.close();
  }
}

void FtpPeerSession::replyAndClose(std::string_view text) {
  if (!control_.isOpen()) return;
  try {
    // Send errors are ignored here, because the socket is closed either way.
    control_.sendAllAndFinish(std::string(text) + "\r\n");
  } catch (const Error&) {
  }
  control_.close();
}

void FtpPeerSession::close() { control_.close(); }

void FtpPeerSession::openPassive(const std::string& addressText) {
  // Each PASV replaces any earlier unused passive listener. The port is split into high and low
  // bytes, so port 50000 is sent as "195,80".
  passive_ = std::make_unique<TcpListener>(0);
  const int p = passive_->port();
  reply("227 Entering Passive Mode (" + addressText + "," + std::to_string(p / 256) + "," +
        std::to_string(p % 256) + ").");
}

TcpSocket FtpPeerSession::acceptData() {
  if (!passive_) throw std::runtime_error("no PASV before the data connection");
  auto data = passive_->accept(kAcceptDataMilliseconds);
  // The passive listener serves a single data connection and is dropped whether or not a client
  // connected, so each transfer needs its own PASV.
  passive_.reset();
  if (!data) throw std::runtime_error("the client opened no data connection");
  return std::move(*data);
}

std::string FtpPeerSession::receiveAll(TcpSocket& data, std::size_t limit) {
  std::string bytes;
  std::string buffer(64 * 1024, '\0');
  const auto deadline = Clock::now() + kDataReceive;
  // Stops at limit bytes, at the 30-second deadline, at end of stream (a zero-byte read) or on a
  // receive error. Whatever arrived before that is returned.
  while (bytes.size() < limit && Clock::now() < deadline) {
    const std::size_t want = std::min(buffer.size(), limit - bytes.size());
    std::optional<std::size_t> n;
    try {
      n = data.receive(buffer.data(), want, kPollMilliseconds);
    } catch (const Error&) {
      break;
    }
    // An empty result means the 50 ms wait ended without data, so the loop tries again.
    if (!n) continue;
    if (*n == 0) break;
    bytes.append(buffer.data(), *n);
  }
  return bytes;
}

ScriptedFtpServer::ScriptedFtpServer() : listener_(0) {
  // The listener is bound in the initializer list, before the thread starts accepting.
  thread_ = std::thread([this] { run(); });
}

ScriptedFtpServer::~ScriptedFtpServer() {
  // The session loop also checks stopping_, but the join can still wait for a handler that is busy
  // with a data transfer.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void ScriptedFtpServer::setGreeting(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  greeting_ = std::move(text);
}

void ScriptedFtpServer::answer(const std::string& verb, std::string text) {
  // The text is copied into the handler, so it outlives the caller's string. A later answer() or
  // on() for the same verb replaces this handler.
  on(verb, [text](FtpPeerSession& s, const std::string&) { s.reply(text); });
}

void ScriptedFtpServer::on(const std::string& verb, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[verb] = std::move(handler);
}

void ScriptedFtpServer::setListing(std::string bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  listing_ = std::move(bytes);
}

void ScriptedFtpServer::waitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns after five seconds even if a session is still open, and the caller cannot tell which
  // of the two happened.
  idle_.wait_for(lock, std::chrono::seconds(5), [this] { return ended_ == accepted_; });
}

std::vector<std::string> ScriptedFtpServer::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::map<std::string, std::string> ScriptedFtpServer::stored() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stored_;
}

int ScriptedFtpServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

void ScriptedFtpServer::run() {
  while (!stopping_) {
    std::optional<TcpSocket> control;
    try {
      // An error from the listener ends the thread for good, and no later connection is accepted.
      control = listener_.accept(kPollMilliseconds);
    } catch (const Error&) {
      return;
    }
    if (!control) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // accepted_ is one more than ended_ exactly while a session is being served, which
      // waitUntilIdle relies on.
      ++accepted_;
    }
    serve(std::move(*control));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++ended_;
    }
    idle_.notify_all();
  }
}

void ScriptedFtpServer::serve(TcpSocket control) {
  FtpPeerSession session(*this, std::move(control));
  {
    std::string greeting;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      greeting = greeting_;
    }
    // An empty greeting sends nothing at all.
    if (!greeting.empty()) session.reply(greeting);
  }
  std::string pending;
  std::string buffer(4096, '\0');
  auto lastActivity = Clock::now();
  // The loop ends on stop, on a closed session (QUIT or a failed send), on the idle time-out, at
  // end of stream or on a receive error.
  while (!stopping_ && !session.closed() && Clock::now() - lastActivity < kIdleSession) {
    const auto end = pending.find('\n');
    // More data is read only when no full line is buffered, so several commands that arrive in one
    // read are handled one at a time.
    if (end == std::string::npos) {
      std::optional<std::size_t> n;
      try {
        n = session.control_.receive(buffer.data(), buffer.size(), kPollMilliseconds);
      } catch (const Error&) {
        break;
      }
      if (!n) continue;
      if (*n == 0) break;
      pending.append(buffer.data(), *n);
      lastActivity = Clock::now();
      continue;
    }
    const std::string line = pending.substr(0, end + 1);
    pending.erase(0, end + 1);

    // The line ending is stripped and only the first space splits. "stor a b.zip\r\n" gives verb
    // "STOR" and argument "a b.zip".
    std::string body = line.substr(0, line.size() - 1);
    if (!body.empty() && body.back() == '\r') body.pop_back();
    const auto blank = body.find(' ');
    const std::string verb = UpperAscii(body.substr(0, blank));
    const std::string argument = blank == std::string::npos ? "" : body.substr(blank + 1);

    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The raw line, with its ending, is recorded before the handler runs, so commands() also
      // shows commands whose handler failed.
      commands_.push_back(line);
      // The handler is copied out so that it runs without the mutex held, since handlers and
      // defaultAnswer take it themselves.
      if (auto it = handlers_.find(verb); it != handlers_.end()) handler = it->second;
    }
    try {
      if (handler)
        handler(session, argument);
      else
        defaultAnswer(session, verb, argument);
    } catch (const std::exception&) {
      // A handler whose client misbehaved (no data connection): the session ends, and the
      // test sees the client's error.
      session.close();
    }
  }
}

void ScriptedFtpServer::defaultAnswer(FtpPeerSession& s, const std::string& verb,
                                      const std::string& argument) {
  // The defaults accept any login and any folder change, and report success for MKD and DELE
  // without keeping any folder state.
  if (verb == "USER") return s.reply("331 Password required.");
  if (verb == "PASS") return s.reply("230 Logged in.");
  if (verb == "HOST") return s.reply("500 HOST not understood.");
  if (verb == "FEAT") return s.reply("211-Features:\r\n SIZE\r\n MDTM\r\n211 End");
  if (verb == "OPTS") return s.reply("501 Option not understood.");
  if (verb == "TYPE") return s.reply("200 Type set to " + argument + ".");
  if (verb == "SYST") return s.reply("215 UNIX Type: L8");
  if (verb == "CWD") return s.reply("250 Directory changed.");
  if (verb == "MKD") return s.reply("257 \"" + argument + "\" created.");
  if (verb == "DELE") return s.reply("250 Deleted.");
  if (verb == "PASV") return s.openPassive();
  // Sends the bytes set by setListing exactly as they are, whatever folder the client is in.
  if (verb == "NLST") {
    TcpSocket data = s.acceptData();
    s.reply("150 Here comes the listing.");
    std::string listing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listing = listing_;
    }
    data.sendAll(listing);
    data.close();
    return s.reply("226 Transfer complete.");
  }
  if (verb == "STOR") {
    TcpSocket data = s.acceptData();
    s.reply("150 Ok to send data.");
    std::string content = FtpPeerSession::receiveAll(data);
    data.close();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stored files are keyed by the argument exactly as sent, with no folder resolution. SIZE
      // and RETR look up the same key.
      stored_[argument] = std::move(content);
    }
    return s.reply("226 Transfer complete.");
  }
  if (verb == "SIZE") {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = stored_.find(argument);
    if (it == stored_.end()) return s.reply("550 " + argument + ": No such file or directory.");
    return s.reply("213 " + std::to_string(it->second.size()));
  }
  if (verb == "RETR") {
    std::string content;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = stored_.find(argument);
      // A missing file is refused before any data connection is accepted, so the passive listener
      // stays open until the next PASV or data command.
      if (it == stored_.end()) return s.reply("550 " + argument + ": No such file or directory.");
      content = it->second;
    }
    TcpSocket data = s.acceptData();
    s.reply("150 Opening BINARY mode data connection.");
    data.sendAll(content);
    data.close();
    return s.reply("226 Transfer complete.");
  }
  if (verb == "QUIT") return s.replyAndClose("221 Goodbye.");
  // Any verb not handled above gets a 500 reply.
  s.reply("500 Unknown command.");
}

}  // namespace mirevo::test
