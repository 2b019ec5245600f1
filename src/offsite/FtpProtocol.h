#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The pieces of the FTP control protocol that need no network: command lines, replies,
// the text encoding of names and the passive-mode address. The client in FtpClient.h
// puts them on a socket; tests run them on memory.
namespace mirevo {

// Text encoding of commands, replies and listings on one control connection.
enum class FtpTextEncoding {
  // Before the server has accepted UTF-8: a character below 256 is the one byte of its
  // code, any other character is sent as "?", and each byte received is the character
  // of the same code.
  Latin1,
  // After the server has accepted "OPTS UTF8 ON" (RFC 2640, 3.2) or "OPTS UTF-8 NLST".
  Utf8,
};

// Program text (UTF-8) to the bytes on the wire, and back.
std::string EncodeFtpText(std::string_view text, FtpTextEncoding encoding);
std::string DecodeFtpText(std::string_view bytes, FtpTextEncoding encoding);

// One command line (RFC 959, 4.1: a command is a Telnet string ended by CRLF), with the
// argument in the connection's encoding. Every command of the client is built here.
// With an argument, the verb and the argument are joined by one blank even when the
// argument is empty ("CWD " + ""). Raises, so that nothing is sent, when the argument
// holds CR or LF: such a name would smuggle a second command onto the connection.
std::string FtpCommandLine(std::string_view verb, FtpTextEncoding encoding);
std::string FtpCommandLine(std::string_view verb, std::string_view argument,
                           FtpTextEncoding encoding);

// One reply of the control connection: its code and its lines as received (bytes,
// without the line ends).
struct FtpReply {
  int code = 0;
  std::vector<std::string> lines;

  bool isOneOf(std::initializer_list<int> codes) const;
  // The reply as an error message, on one line as the operator reads it in a box, a
  // history row or the activity log: the code, then the text of every line without its
  // leading code and the character after it, blanks around each line dropped, the lines
  // joined by a blank, decoded with the given encoding. "550 Permission denied" gives
  // "550 Permission denied"; "530-Not allowed.", " Go away.", "530 Bye." give
  // "530 Not allowed. Go away. Bye."
  std::string messageText(FtpTextEncoding encoding) const;
  // The features of a "FEAT" reply (RFC 2389, 3.2): the first word of every line
  // between the first and the last; empty unless the code is 211 or 221.
  std::vector<std::string> features() const;
  // The path of a "257" reply (RFC 959, Appendix II): the bytes between the first double
  // quote and its closing one, with every doubled quote inside taken as one; nullopt for
  // another code or a reply without a quoted path.
  std::optional<std::string> quotedPath() const;
};

// Reads replies from the bytes of a control connection as they arrive (RFC 959, 4.2):
// "ddd text" is a whole reply; "ddd-text" opens one that ends with the first later line
// that begins with the same code and a blank. Lines end with CR LF; a lone LF is taken
// as well.
class FtpReplyParser {
 public:
  // Longest line and longest reply taken before the reply is refused, so that a
  // misbehaving peer cannot fill the memory.
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  static constexpr std::size_t kMaxReplyLines = 10000;

  // Adds received bytes.
  void feed(std::string_view bytes);
  // The next complete reply, if the bytes fed so far hold one. Raises for a reply that
  // does not begin with a three-digit code or exceeds the limits above.
  std::optional<FtpReply> next();
  // Forgets everything fed (a new connection).
  void reset();
  // Bytes fed that no reply returned by next() has taken.
  bool hasPendingBytes() const { return !buffer_.empty() || partial_.has_value(); }

 private:
  std::optional<std::string> takeLine();
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line end
  std::optional<FtpReply> partial_;
};

// The data address of a "227" reply (RFC 959, 4.1.2, PASV: "h1,h2,h3,h4,p1,p2").
struct FtpDataAddress {
  std::string host;
  int port = 0;
};

// True for the loopback, private and link-local ranges: 127/8, 10/8, 172.16/12,
// 192.168/16 and 169.254/16.
bool IsPrivateIPv4(std::string_view address);

// Reads the address from the reply's first line: the text between "(" and ")", or
// without "(" the text after the last blank. A server behind address translation often
// names its private address; when it does while the control connection's peer is not
// private, the peer's address is taken with the given port. Raises for a malformed text.
FtpDataAddress PassiveDataAddress(std::string_view firstLine, const std::string& controlPeer);

}  // namespace mirevo
