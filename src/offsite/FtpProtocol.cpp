/*
 * Turns program text into FTP control-connection bytes and back without touching a network: names
 * are encoded or decoded per connection encoding, commands become CRLF lines, arriving bytes
 * become replies, finished replies yield messages, features and quoted paths, and a 227 line
 * yields a data address. FtpReplyParser keeps the bytes fed so far in buffer_, and next() cuts
 * whole lines out through takeLine. A multi-line reply that has not ended waits in partial_
 * between calls, so callers feed bytes and then call next() until it returns nullopt. The other
 * functions only read a finished FtpReply or one reply line.
 */
#include "offsite/FtpProtocol.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/Error.h"
#include "core/Text.h"

namespace mirevo {

std::string EncodeFtpText(std::string_view text, FtpTextEncoding encoding) {
  return encoding == FtpTextEncoding::Utf8 ? std::string(text) : Utf8ToLatin1(text);
}

// In Latin1 every byte maps to the character of the same code, so decoding cannot fail in either
// encoding.
std::string DecodeFtpText(std::string_view bytes, FtpTextEncoding encoding) {
  // Invalid UTF-8 from the server becomes U+FFFD, so that the program's texts stay valid.
  return encoding == FtpTextEncoding::Utf8 ? EncodeUtf8(DecodeUtf8(bytes)) : Latin1ToUtf8(bytes);
}

std::string FtpCommandLine(std::string_view verb, FtpTextEncoding) {
  std::string line(verb);
  line += "\r\n";
  return line;
}

std::string FtpCommandLine(std::string_view verb, std::string_view argument,
                           FtpTextEncoding encoding) {
  // The argument is not echoed: it may be the password.
  if (argument.find_first_of("\r\n") != std::string_view::npos)
    throw Error("Line break in FTP command argument refused.");
  std::string line(verb);
  line += ' ';
  line += EncodeFtpText(argument, encoding);
  line += "\r\n";
  return line;
}

bool FtpReply::isOneOf(std::initializer_list<int> codes) const {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

namespace {

// Compares the first three characters with the code's decimal text; codes from LeadingCode are at
// least 100, so the text is always three digits, e.g. 530 gives "530".
bool BeginsWithCode(std::string_view line, int code) {
  const std::string digits = std::to_string(code);
  return line.size() >= 3 && line.substr(0, 3) == digits;
}

std::optional<int> LeadingCode(std::string_view line) {
  if (line.size() < 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i)
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  // Refusing "000" to "099" keeps every code at three significant digits, which BeginsWithCode
  // relies on.
  if (code < 100) return std::nullopt;
  return code;
}

}  // namespace

std::string FtpReply::messageText(FtpTextEncoding encoding) const {
  std::string text = std::to_string(code);
  for (const std::string& line : lines) {
    std::string_view rest = line;
    // Only a line that begins with the reply's code loses its prefix, e.g. "530-Not allowed."
    // becomes "Not allowed.", while " Go away." keeps its text and is trimmed below; for a bare
    // "530" the min drops just the three digits.
    if (BeginsWithCode(rest, code)) rest.remove_prefix(std::min<std::size_t>(4, rest.size()));
    std::string decoded = DecodeFtpText(rest, encoding);
    // One line of text: a stray line break inside a line (a lone CR) reads as a blank.
    std::replace_if(
        decoded.begin(), decoded.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    const auto first = decoded.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const auto last = decoded.find_last_not_of(' ');
    text += ' ';
    text.append(decoded, first, last - first + 1);
  }
  return text;
}

std::vector<std::string> FtpReply::features() const {
  std::vector<std::string> names;
  // A FEAT list sits between an opening and a closing line, so fewer than three lines hold no
  // feature; "211-Features:", " SIZE", " UTF8", "211 End" gives SIZE and UTF8.
  if ((code != 211 && code != 221) || lines.size() < 3) return names;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    const auto begin = line.find_first_not_of(' ');
    if (begin == std::string_view::npos) continue;
    line.remove_prefix(begin);
    // Without a blank, find gives npos and the whole rest is taken; " REST STREAM" gives "REST".
    names.emplace_back(line.substr(0, line.find(' ')));
  }
  return names;
}

std::optional<std::string> FtpReply::quotedPath() const {
  if (code != 257 || lines.empty()) return std::nullopt;
  const std::string& line = lines.front();
  std::size_t i = line.find('"');
  if (i == std::string::npos) return std::nullopt;
  std::string path;
  // Example: 257 "/a""b" created yields /a"b, because the doubled quote is taken as one and the
  // next lone quote ends the path.
  for (++i; i < line.size(); ++i) {
    if (line[i] != '"') {
      path += line[i];
    } else if (i + 1 < line.size() && line[i + 1] == '"') {
      path += '"';
      ++i;
    } else {
      return path;
    }
  }
  return std::nullopt;  // no closing quote
}

void FtpReplyParser::feed(std::string_view bytes) { buffer_.append(bytes); }

void FtpReplyParser::reset() {
  buffer_.clear();
  scanned_ = 0;
  partial_.reset();
}

std::optional<std::string> FtpReplyParser::takeLine() {
  // The search resumes where the last failed one stopped, so repeated feeds of a long partial line
  // are not rescanned from the start.
  const auto end = buffer_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = buffer_.size();
    // Checked before any line end arrives too, so a peer that never sends LF raises instead of
    // growing the buffer without bound.
    if (buffer_.size() > kMaxLineBytes) throw Error("FTP reply line too long.");
    return std::nullopt;
  }
  std::string line = buffer_.substr(0, end);
  // Only one CR before the LF is dropped; a lone LF ends a line as well.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  buffer_.erase(0, end + 1);
  scanned_ = 0;
  if (line.size() > kMaxLineBytes) throw Error("FTP reply line too long.");
  return line;
}

std::optional<FtpReply> FtpReplyParser::next() {
  while (auto line = takeLine()) {
    if (!partial_) {
      const auto code = LeadingCode(*line);
      if (!code) throw Error("Invalid FTP reply.");
      FtpReply reply;
      reply.code = *code;
      // A fourth character '-' opens a multi-line reply; "ddd" alone or "ddd text" is a whole
      // reply.
      const bool opensMultiLine = line->size() > 3 && (*line)[3] == '-';
      reply.lines.push_back(std::move(*line));
      if (!opensMultiLine) return reply;
      partial_ = std::move(reply);
      continue;
    }
    // RFC 959, 4.2: the last line begins with the same code followed by a blank.
    const bool last =
        BeginsWithCode(*line, partial_->code) && (line->size() == 3 || (*line)[3] == ' ');
    partial_->lines.push_back(std::move(*line));
    if (last) {
      FtpReply reply = std::move(*partial_);
      partial_.reset();
      return reply;
    }
    if (partial_->lines.size() > kMaxReplyLines) throw Error("FTP reply too long.");
  }
  return std::nullopt;
}

namespace {

// Four decimal numbers 0 to 255 separated by dots.
std::optional<std::array<int, 4>> ParseDottedQuad(std::string_view text) {
  std::array<int, 4> parts{};
  for (std::size_t i = 0; i < 4; ++i) {
    int value = -1;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // from_chars takes no sign or blank, so text such as "+1" or " 1" fails; "256" parses and is
    // rejected by the range check.
    if (ec != std::errc() || ptr == begin || value < 0 || value > 255) return std::nullopt;
    parts[i] = value;
    text.remove_prefix(static_cast<std::size_t>(ptr - begin));
    if (i < 3) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return parts;
}

}  // namespace

bool IsPrivateIPv4(std::string_view address) {
  const auto q = ParseDottedQuad(address);
  if (!q) return false;
  const auto& a = *q;
  return a[0] == 127 || a[0] == 10 || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 172 && a[1] >= 16 && a[1] <= 31);
}

FtpDataAddress PassiveDataAddress(std::string_view firstLine, const std::string& controlPeer) {
  std::string_view text = firstLine;
  // "227 Entering Passive Mode (192,168,1,5,19,137)" leaves "192,168,1,5,19,137"; without "(",
  // only the text after the last blank is parsed.
  if (const auto open = text.find('('); open != std::string_view::npos) {
    text.remove_prefix(open + 1);
    text = text.substr(0, text.find(')'));
  } else if (const auto blank = text.rfind(' '); blank != std::string_view::npos) {
    text.remove_prefix(blank + 1);
  }

  int numbers[6] = {};
  std::string_view rest = text;
  for (int i = 0; i < 6; ++i) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    int value = -1;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || ptr == rest.data() || value < 0 || value > 255)
      throw Error("Invalid passive mode reply: " + std::string(firstLine));
    numbers[i] = value;
    rest.remove_prefix(static_cast<std::size_t>(ptr - rest.data()));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (i < 5) {
      if (rest.empty() || rest.front() != ',')
        throw Error("Invalid passive mode reply: " + std::string(firstLine));
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty()) throw Error("Invalid passive mode reply: " + std::string(firstLine));

  FtpDataAddress address;
  address.host = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
                 std::to_string(numbers[2]) + "." + std::to_string(numbers[3]);
  // The port is p1 × 256 + p2; 19,137 gives 5001.
  address.port = numbers[4] * 256 + numbers[5];
  // A control peer that is not a dotted quad counts as not private, so it also replaces a private
  // host; an empty peer keeps the host from the reply.
  if (IsPrivateIPv4(address.host) && !controlPeer.empty() && !IsPrivateIPv4(controlPeer))
    address.host = controlPeer;
  return address;
}

}  // namespace mirevo
