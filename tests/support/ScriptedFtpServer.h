#pragma once

#include <initializer_list>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Socket.h"

namespace mirevo::test {

class ScriptedFtpServer;

// Command lines as they must appear on the wire.
inline std::vector<std::string> Wire(std::initializer_list<std::string> lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l + "\r\n");
  return out;
}

// One control connection of the scripted peer, as its handlers see it.
class FtpPeerSession {
 public:
  FtpPeerSession(ScriptedFtpServer& server, TcpSocket control);

  // Sends a reply; the text may hold several lines separated by "\r\n" and gets the last
  // line end added.
  void reply(std::string_view text);
  // Sends the reply and ends the connection in the same segment, so that the client sees
  // the reply and the close together.
  void replyAndClose(std::string_view text);
  // Ends the connection without a word.
  void close();
  bool closed() const { return !control_.isOpen(); }

  // Passive data: listens on a free loopback port and answers 227 naming it (with the
  // given address text in place of 127,0,0,1 when asked).
  void openPassive(const std::string& addressText = "127,0,0,1");
  // The client's data connection (waits at most 5 s); raises when none came.
  TcpSocket acceptData();
  // Everything the client sends until it closes the data connection (at most 30 s), or
  // only up to limit bytes.
  static std::string receiveAll(TcpSocket& data, std::size_t limit = SIZE_MAX);

  ScriptedFtpServer& server;

 private:
  friend class ScriptedFtpServer;
  TcpSocket control_;
  std::unique_ptr<TcpListener> passive_;
};

// An FTP peer inside the test process, on loopback, on its own thread. It answers like a
// small, well-behaved store unless told otherwise, and records every command line byte
// for byte (with its line end). Connections are served one after another; every wait is
// bounded, and the destructor stops the thread within a fraction of a second.
class ScriptedFtpServer {
 public:
  using Handler = std::function<void(FtpPeerSession&, const std::string& argument)>;

  ScriptedFtpServer();
  ~ScriptedFtpServer();
  ScriptedFtpServer(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

  int port() const { return listener_.port(); }

  // The greeting sent on every new connection ("220 ..." unless set; empty: none).
  void setGreeting(std::string text);
  // Answers the verb (upper case) with a fixed reply, replacing the default.
  void answer(const std::string& verb, std::string text);
  // Answers the verb with a handler that runs on the server's thread; the argument is the
  // bytes after the first blank.
  void on(const std::string& verb, Handler handler);
  // The data that "NLST" sends (bytes as they go on the wire).
  void setListing(std::string bytes);

  // Waits (at most 5 s) until every connection accepted so far has ended.
  void waitUntilIdle();
  // Every command line received so far, in order, bytes as received with the line end.
  std::vector<std::string> commands() const;
  // The files that "STOR" received: argument bytes -> content ("RETR" gives them back).
  std::map<std::string, std::string> stored() const;
  int connections() const;

 private:
  friend class FtpPeerSession;
  void run();
  void serve(TcpSocket control);
  void defaultAnswer(FtpPeerSession& s, const std::string& verb, const std::string& argument);

  TcpListener listener_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::string greeting_ = "220 Scripted FTP peer ready.";
  std::map<std::string, Handler> handlers_;
  std::string listing_;
  std::vector<std::string> commands_;
  std::map<std::string, std::string> stored_;
  int accepted_ = 0;
  int ended_ = 0;
  std::thread thread_;
};

}  // namespace mirevo::test
