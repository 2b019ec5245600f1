/*
 * Tests the client side of the FTP control connection: a streaming parser that cuts raw bytes into
 * complete coded replies, and accessors that turn a reply into message text, a feature list or a
 * quoted path. It also covers the builder of CRLF-terminated command lines in a chosen text
 * encoding and the reader of the passive-mode data address. Each group feeds literal server text
 * in and compares the result with expected values, and malformed input must raise Error. The
 * parser is used by feeding bytes and then draining next() until it yields nothing, since one feed
 * may hold zero, one or several replies.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/Error.h"
#include "offsite/FtpProtocol.h"

namespace mirevo {
namespace {

using Lines = std::vector<std::string>;

// ---- replies ----

struct ReplyCase {
  const char* name;
  std::string bytes;                           // what arrives, possibly several replies
  std::vector<std::pair<int, Lines>> replies;  // complete replies expected, in order
};

class ReplyParserTest : public ::testing::TestWithParam<ReplyCase> {};

// Each case runs twice with a fresh parser and both runs must give the same replies, so the parser
// has to keep partial lines and an open multi-line reply across feed calls.
TEST_P(ReplyParserTest, SplitsTheStreamIntoReplies) {
  const ReplyCase& c = GetParam();
  // Fed whole, and fed one byte at a time: the result must not depend on how TCP cut it.
  for (bool byteByByte : {false, true}) {
    FtpReplyParser parser;
    std::vector<FtpReply> got;
    if (byteByByte) {
      for (char ch : c.bytes) {
        // Draining after every byte also checks that next() returns nothing until the last line of
        // a reply is complete, rather than emitting a reply early.
        parser.feed(std::string(1, ch));
        while (auto r = parser.next()) got.push_back(*r);
      }
    } else {
      parser.feed(c.bytes);
      while (auto r = parser.next()) got.push_back(*r);
    }
    // ASSERT stops the case on a count mismatch, so the index loop below never reads past either
    // vector.
    ASSERT_EQ(got.size(), c.replies.size()) << (byteByByte ? "byte by byte" : "whole");
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].code, c.replies[i].first);
      EXPECT_EQ(got[i].lines, c.replies[i].second);
    }
  }
}

// A line ends at CRLF or a lone LF. A reply opened by "code-" stays open through lines with other
// codes, and through lines whose code is not followed by a blank. It closes only on its own code
// followed by a blank. Lines are stored without terminators, and bytes above 127 pass through
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Rfc959, ReplyParserTest,
    ::testing::Values(
        ReplyCase{"single", "220 Ready.\r\n", {{220, {"220 Ready."}}}},
        ReplyCase{"code only", "200\r\n", {{200, {"200"}}}},
        ReplyCase{"lone LF", "250 OK\n", {{250, {"250 OK"}}}},
        ReplyCase{"incomplete line waits", "220 Rea", {}},
        ReplyCase{
            "multi-line with foreign middle lines",
            "211-Features:\r\n UTF8\r\n211-not the end\r\n2110 not either\r\n211 End\r\n",
            {{211, {"211-Features:", " UTF8", "211-not the end", "2110 not either", "211 End"}}}},
        ReplyCase{"other code inside a multi-line reply",
                  "220-Welcome\r\n230 inside\r\n220 Ready\r\n",
                  {{220, {"220-Welcome", "230 inside", "220 Ready"}}}},
        ReplyCase{"multi-line not yet ended", "220-Welcome\r\n220-still\r\n", {}},
        ReplyCase{"two replies in one read",
                  "120 Wait.\r\n220 Ready.\r\n",
                  {{120, {"120 Wait."}}, {220, {"220 Ready."}}}},
        ReplyCase{"raw bytes kept", "550 S\xE3o\r\n", {{550, {"550 S\xE3o"}}}}),
    [](const auto& info) {
      // gtest parameter names may only hold letters, digits and underscores, so every other
      // character becomes an underscore; "code only" becomes "code_only".
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(ReplyParser, RefusesALineWithoutCode) {
  // A line must begin with three digits; fewer digits, letters or an empty line make next() throw
  // rather than skip the line.
  for (const char* bytes : {"Hello\r\n", "22 short\r\n", "abc def\r\n", "\r\n"}) {
    FtpReplyParser parser;
    parser.feed(bytes);
    EXPECT_THROW(parser.next(), Error) << bytes;
  }
}

TEST(ReplyParser, RefusesAnEndlessLine) {
  FtpReplyParser parser;
  // With no line end in sight the parser would otherwise wait for more bytes; once a line passes
  // kMaxLineBytes, next() must throw instead of letting the buffer keep growing.
  parser.feed("220 " + std::string(FtpReplyParser::kMaxLineBytes + 10, 'x'));
  EXPECT_THROW(parser.next(), Error);
}

struct MessageCase {
  int code;
  Lines lines;
  FtpTextEncoding encoding;
  std::string message;
};

TEST(ReplyMessage, IsTheCodeAndEveryLinesTextOnOneLine) {
  const std::vector<MessageCase> cases = {
      {550, {"550 Permission denied"}, FtpTextEncoding::Latin1, "550 Permission denied"},
      {530, {"530 Login incorrect."}, FtpTextEncoding::Latin1, "530 Login incorrect."},
      {550, {"550"}, FtpTextEncoding::Latin1, "550"},
      // The character after the code goes, whatever it is; the lines join with one blank,
      // blanks around each line and empty lines dropped; a stray CR is no line break.
      {550,
       {"550-First", "   indented middle", "550-coded middle", "550-", "550 Last "},
       FtpTextEncoding::Latin1,
       "550 First indented middle coded middle Last"},
      {421,
       {"421 Service not available, closing control connection."},
       FtpTextEncoding::Latin1,
       "421 Service not available, closing control connection."},
      {530,
       {"530-Not allowed.\r", " Go away.", "530 Bye."},
       FtpTextEncoding::Latin1,
       "530 Not allowed. Go away. Bye."},
      {550, {"550 S\xE3o"}, FtpTextEncoding::Latin1, "550 S\xC3\xA3o"},
      {550, {"550 S\xC3\xA3o"}, FtpTextEncoding::Utf8, "550 S\xC3\xA3o"},
  };
  // The last two cases show the encoding rule: Latin1 reply text is converted to UTF-8 in the
  // message, while Utf8 text is kept byte for byte.
  for (const auto& c : cases) {
    FtpReply r;
    r.code = c.code;
    r.lines = c.lines;
    EXPECT_EQ(r.messageText(c.encoding), c.message) << c.lines.front();
  }
}

TEST(ReplyFeatures, AreTheFirstWordsOfTheInnerLinesOf211) {
  FtpReply r;
  r.code = 211;
  r.lines = {"211-Extensions supported:", " UTF8", " LANG EN*", "  MLST type*;size*;", "211 End."};
  // Only the first word of each middle line counts, so " LANG EN*" gives "LANG" and extra leading
  // blanks are skipped; the first and last lines of the reply are not features.
  EXPECT_EQ(r.features(), (Lines{"UTF8", "LANG", "MLST"}));
  // With the code changed to 221 the same lines still give three features, whereas 500 below gives
  // none.
  r.code = 221;
  EXPECT_EQ(r.features().size(), 3u);
  r.code = 500;
  EXPECT_TRUE(r.features().empty());
  r.code = 211;
  // A one-line reply has no middle lines and so no features.
  r.lines = {"211 No features."};
  EXPECT_TRUE(r.features().empty());
}

TEST(ReplyQuotedPath, IsTheQuotedTextOfA257WithDoubledQuotesUndone) {
  struct Case {
    int code;
    std::string line;
    std::optional<std::string> path;
  };
  // A doubled quote inside the path stands for one quote. A reply without quotes, an unclosed
  // quote or a code other than 257 gives nullopt, while an empty pair of quotes gives an empty
  // path.
  const std::vector<Case> cases = {
      {257, "257 \"/home/backup/sub\" is the current directory", "/home/backup/sub"},
      {257, "257 \"/\" is the current directory.", "/"},
      {257, "257 \"/a \"\"b\"\"\" - quotes doubled", "/a \"b\""},
      {257, "257 \"/home/S\xE3o\" is your current location", "/home/S\xE3o"},
      {257, "257 \"\" empty", ""},
      {257, "257 /no/quotes", std::nullopt},
      {257, "257 \"/unclosed", std::nullopt},
      {550, "550 \"/x\" refused", std::nullopt},
  };
  for (const auto& c : cases) {
    FtpReply r;
    r.code = c.code;
    r.lines = {c.line};
    EXPECT_EQ(r.quotedPath(), c.path) << c.line;
  }
}

// ---- commands ----

TEST(CommandLine, JoinsVerbAndArgumentWithOneBlankAndEndsWithCrLf) {
  // An empty argument still gets its separating blank, while the overload without an argument
  // writes the verb alone.
  EXPECT_EQ(FtpCommandLine("CWD", "", FtpTextEncoding::Latin1), "CWD \r\n");
  EXPECT_EQ(FtpCommandLine("MKD", "Padaria/", FtpTextEncoding::Latin1), "MKD Padaria/\r\n");
  EXPECT_EQ(FtpCommandLine("NLST", FtpTextEncoding::Utf8), "NLST\r\n");
  // The argument is sent as given, with leading, trailing and doubled blanks kept, since a file
  // name may contain them.
  EXPECT_EQ(FtpCommandLine("STOR", " two  blanks ", FtpTextEncoding::Utf8),
            "STOR  two  blanks \r\n");
}

TEST(CommandLine, EncodesNamesInTheConnectionsEncoding) {
  const std::string name = "A\xC3\xA7ougue \xE2\x82\xAC";  // "Açougue €"
  // Names arrive as UTF-8. On a Latin1 connection they are converted, and the euro sign, which
  // Latin1 lacks, becomes '?'. A Utf8 connection passes the bytes through.
  EXPECT_EQ(FtpCommandLine("MKD", name, FtpTextEncoding::Latin1), "MKD A\xE7ougue ?\r\n");
  EXPECT_EQ(FtpCommandLine("MKD", name, FtpTextEncoding::Utf8), "MKD " + name + "\r\n");
  EXPECT_EQ(DecodeFtpText("A\xE7ougue", FtpTextEncoding::Latin1), "A\xC3\xA7ougue");
  EXPECT_EQ(DecodeFtpText("A\xC3\xA7ougue", FtpTextEncoding::Utf8), "A\xC3\xA7ougue");
  // When decoding as UTF-8, a byte that is not valid UTF-8 is replaced by a three-byte substitute
  // instead of causing a throw.
  EXPECT_EQ(DecodeFtpText("A\xE7ougue", FtpTextEncoding::Utf8), "A\xEF\xBF\xBDougue");
}

TEST(CommandLine, RefusesLineBreaksInsideAnArgument) {
  // A CR or LF in an argument would end the command early and send the rest as a second command,
  // as in the first case; both encodings must refuse every such argument.
  for (const char* arg : {"a\r\nDELE b", "a\nb", "a\rb", "\r", "x\n"}) {
    for (auto enc : {FtpTextEncoding::Latin1, FtpTextEncoding::Utf8}) {
      try {
        FtpCommandLine("CWD", arg, enc);
        ADD_FAILURE() << "accepted a line break";
      } catch (const Error& e) {
        // The argument may be the password: it is never echoed.
        EXPECT_EQ(std::string(e.what()).find(arg), std::string::npos);
      }
    }
  }
}

// ---- passive address ----

struct PassiveCase {
  std::string line;
  std::string peer;
  std::string host;
  int port;
};

TEST(PassiveAddress, ReadsTheSixNumbersAndReplacesPrivateAddressesOfPublicPeers) {
  const std::vector<PassiveCase> cases = {
      {"227 Entering Passive Mode (127,0,0,1,156,178)", "127.0.0.1", "127.0.0.1", 40114},
      {"227 Entering Passive Mode (127,0,0,1,157,21).", "127.0.0.1", "127.0.0.1", 40213},
      {"227 Entering Passive Mode 127,0,0,1,0,21", "127.0.0.1", "127.0.0.1", 21},
      {"227 =(10,1,2,3,4,5)", "10.0.0.9", "10.1.2.3", 1029},
      // A server behind address translation names its private address.
      {"227 (10,1,2,3,4,5)", "203.0.113.7", "203.0.113.7", 1029},
      {"227 (192,168,0,10,4,5)", "203.0.113.7", "203.0.113.7", 1029},
      {"227 (172,16,0,1,4,5)", "203.0.113.7", "203.0.113.7", 1029},
      {"227 (172,31,255,1,4,5)", "203.0.113.7", "203.0.113.7", 1029},
      {"227 (169,254,1,1,4,5)", "203.0.113.7", "203.0.113.7", 1029},
      {"227 (127,0,0,1,4,5)", "203.0.113.7", "203.0.113.7", 1029},
      // Not private: kept.
      {"227 (172,32,0,1,4,5)", "203.0.113.7", "172.32.0.1", 1029},
      {"227 (172,15,0,1,4,5)", "203.0.113.7", "172.15.0.1", 1029},
      {"227 (198,51,100,2,4,5)", "203.0.113.7", "198.51.100.2", 1029},
      {"227 (11,0,0,1,4,5)", "192.168.1.1", "11.0.0.1", 1029},
  };
  for (const auto& c : cases) {
    const FtpDataAddress a = PassiveDataAddress(c.line, c.peer);
    EXPECT_EQ(a.host, c.host) << c.line << " via " << c.peer;
    EXPECT_EQ(a.port, c.port) << c.line;
  }
}

TEST(PassiveAddress, RefusesMalformedReplies) {
  // Fewer or more than six numbers, a host number above 255, a non-digit or no numbers at all must
  // throw rather than give a partial address.
  for (const char* line :
       {"227 Entering Passive Mode", "227 (127,0,0,1,156)", "227 (127,0,0,1,156,178,9)",
        "227 (256,0,0,1,1,1)", "227 (127,0,0,1,1,x)", "227 ()"}) {
    EXPECT_THROW(PassiveDataAddress(line, "127.0.0.1"), Error) << line;
  }
}

// The private cases sit at the edges of the tested ranges, and the public list below holds their
// nearest outside neighbours: 172.15, 172.32, 169.253 and 192.169.
TEST(PassiveAddress, PrivateRanges) {
  for (const char* a : {"127.0.0.1", "10.0.0.0", "10.255.255.255", "169.254.0.1", "192.168.5.5",
                        "172.16.0.0", "172.31.255.255"})
    EXPECT_TRUE(IsPrivateIPv4(a)) << a;
  // Text that is not a four-part dotted address, such as an empty string, a host name or a
  // three-part address, is reported as not private rather than causing a throw.
  for (const char* a : {"8.8.8.8", "172.15.0.1", "172.32.0.1", "169.253.0.1", "192.169.0.1",
                        "11.0.0.1", "", "localhost", "1.2.3"})
    EXPECT_FALSE(IsPrivateIPv4(a)) << a;
}

}  // namespace
}  // namespace mirevo
