/*
 * Runs FtpClient against a ScriptedFtpServer on the loopback address and checks two things: what
 * the client reports, and the exact command lines the server logged. Each test scripts replies per
 * verb. answer gives a fixed reply, and on installs a handler that can open a data connection,
 * close, or stay silent. The test then connects with SettingsFor, makes its calls and disconnects.
 * It waits until the server is idle before reading the log, so the log is complete. kLogin is the
 * exchange a default login produces, and Concat appends whatever commands a test adds after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/Error.h"
#include "offsite/FtpClient.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::ErrorOf;
using test::Wire;

using test::FtpPeerSession;
using test::ScriptedFtpServer;
using Lines = std::vector<std::string>;

// Goes out in the PASS command. Each login case also checks that no error text contains it, so a
// failure report does not echo the password.
constexpr const char* kPassword = "pw-16-characters";

// a is taken by value, so the result is a fresh list holding a's lines followed by b's. Nested
// calls build the longer expected logs.
Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Points the account at the scripted server's loopback port. Tests that wait on a silent server
// pass a replyTimeoutSeconds of 1, so they fail in about a second rather than five.
StoreAccount SettingsFor(const ScriptedFtpServer& server, int replyTimeoutSeconds = 5) {
  StoreAccount s;
  s.host = "127.0.0.1";
  s.port = server.port();
  s.user = "backup";
  s.password = kPassword;
  s.replyTimeoutSeconds = replyTimeoutSeconds;
  return s;
}

const Lines kLogin = Wire({"HOST 127.0.0.1", "USER backup", std::string("PASS ") + kPassword,
                           "FEAT", "TYPE I", "SYST", "TYPE I"});

// Runs f and returns the message of the Error it raised ("" when none).
// ---- login ----

struct LoginCase {
  const char* name;
  std::function<void(ScriptedFtpServer&)> script;
  Lines commands;     // the whole exchange, with the QUIT of a later Disconnect when connected
  std::string error;  // "" when the connect succeeds
  // 2 only when the client must open a second control connection, as after the server closes on
  // HOST.
  int connections = 1;
};

class LoginTest : public ::testing::TestWithParam<LoginCase> {};

// Whether Connect raised an error decides Connected. Disconnect runs in every case, so the log
// shows whether a QUIT reached the server.
TEST_P(LoginTest, FollowsTheExchange) {
  const LoginCase& c = GetParam();
  ScriptedFtpServer server;
  c.script(server);
  FtpClient ftp;
  const std::string error = ErrorOf([&] { ftp.Connect(SettingsFor(server)); });
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(ftp.Connected(), c.error.empty());
  ftp.Disconnect();  // what the failure path does: sends QUIT only when still open
  EXPECT_FALSE(ftp.Connected());
  // Reading the log only once the server is idle keeps the final QUIT from racing the comparison.
  server.waitUntilIdle();
  EXPECT_EQ(server.commands(), c.commands);
  EXPECT_EQ(server.connections(), c.connections);
  EXPECT_EQ(error.find(kPassword), std::string::npos);
}

// A script that leaves every default reply in place.
const auto kNothing = [](ScriptedFtpServer&) {};

// The name field becomes each case's test name. In these cases a 230 or 232 to USER skips PASS. A
// refusal gets a QUIT before the error, while a failed greeting or a 421 gets no QUIT at all.
INSTANTIATE_TEST_SUITE_P(
    Variants, LoginTest,
    ::testing::Values(
        LoginCase{"PasswordThen230", kNothing, Concat(kLogin, Wire({"QUIT"})), ""},
        LoginCase{"UserAlone230",
                  [](ScriptedFtpServer& s) { s.answer("USER", "230 No password needed."); },
                  Wire({"HOST 127.0.0.1", "USER backup", "FEAT", "TYPE I", "SYST", "TYPE I",
                        "QUIT"}),
                  ""},
        LoginCase{"UserAlone232",
                  [](ScriptedFtpServer& s) { s.answer("USER", "232 Logged in, authorized."); },
                  Wire({"HOST 127.0.0.1", "USER backup", "FEAT", "TYPE I", "SYST", "TYPE I",
                        "QUIT"}),
                  ""},
        LoginCase{"AccountNeededFails",
                  [](ScriptedFtpServer& s) { s.answer("PASS", "332 Need account for login."); },
                  Wire({"HOST 127.0.0.1", "USER backup", std::string("PASS ") + kPassword,
                        "QUIT"}),
                  "332 Need account for login."},
        LoginCase{"WrongPasswordQuitsThenFails",
                  [](ScriptedFtpServer& s) { s.answer("PASS", "530 Login incorrect."); },
                  Wire({"HOST 127.0.0.1", "USER backup", std::string("PASS ") + kPassword,
                        "QUIT"}),
                  "530 Login incorrect."},
        LoginCase{"UserRefusedQuitsThenFails",
                  [](ScriptedFtpServer& s) {
                    // A multi-line reply. The error joins its lines with single spaces and drops
                    // the repeated code and the dash, so these three lines become "530 Not
                    // allowed. Go away. Bye.".
                    s.answer("USER", "530-Not allowed.\r\n Go away.\r\n530 Bye.");
                  },
                  Wire({"HOST 127.0.0.1", "USER backup", "QUIT"}),
                  "530 Not allowed. Go away. Bye."},
        LoginCase{"PreliminaryGreetingThen220",
                  [](ScriptedFtpServer& s) {
                    // A 1xx greeting is preliminary: the client reads on to the 220 and then logs
                    // in as usual.
                    s.setGreeting("120 Ready in a moment.\r\n220-Welcome\r\n220 Ready.");
                  },
                  Concat(kLogin, Wire({"QUIT"})), ""},
        LoginCase{"GreetingOtherThan220FailsWithoutQuit",
                  [](ScriptedFtpServer& s) { s.setGreeting("554 Not today."); }, {},
                  "554 Not today."},
        LoginCase{"PreliminaryGreetingThenRefusalFails",
                  [](ScriptedFtpServer& s) { s.setGreeting("120 Wait.\r\n530 No."); }, {},
                  "530 No."},
        LoginCase{"ServiceNotAvailableGreeting",
                  [](ScriptedFtpServer& s) { s.setGreeting("421 Too many users."); }, {},
                  "421 Too many users."},
        LoginCase{"ServerClosingOnHostGetsASecondAttemptWithoutHost",
                  [](ScriptedFtpServer& s) {
                    // The second connection's login starts at USER. So the expected log is the
                    // first connection's HOST, then kLogin without its first line, then QUIT.
                    s.on("HOST", [](FtpPeerSession& p, const std::string&) { p.close(); });
                  },
                  Concat(Wire({"HOST 127.0.0.1"}),
                         Concat(Lines(kLogin.begin() + 1, kLogin.end()), Wire({"QUIT"}))),
                  "", 2},
        LoginCase{"ServiceNotAvailableToUserClosesWithoutQuit",
                  [](ScriptedFtpServer& s) {
                    // The connection is closed along with the 421, so no QUIT follows even though
                    // Disconnect runs afterwards.
                    s.on("USER", [](FtpPeerSession& p, const std::string&) {
                      p.replyAndClose("421 Service not available, closing control connection.");
                    });
                  },
                  Wire({"HOST 127.0.0.1", "USER backup"}),
                  "421 Service not available, closing control connection."},
        LoginCase{"DropDuringLogin",
                  [](ScriptedFtpServer& s) {
                    // Dropping the connection on PASS yields the socket's closed error rather than
                    // a reply text, and no QUIT is sent.
                    s.on("PASS", [](FtpPeerSession& p, const std::string&) { p.close(); });
                  },
                  Wire({"HOST 127.0.0.1", "USER backup", std::string("PASS ") + kPassword}),
                  "Connection closed gracefully."},
        LoginCase{"TypeRefused",
                  [](ScriptedFtpServer& s) { s.answer("TYPE", "504 Type not implemented."); },
                  Wire({"HOST 127.0.0.1", "USER backup", std::string("PASS ") + kPassword,
                        "FEAT", "TYPE I", "QUIT"}),
                  "504 Type not implemented."},
        LoginCase{"AnyReplyToHostFeatAndSyst",
                  [](ScriptedFtpServer& s) {
                    // Replies to HOST, FEAT and SYST are read but their codes are not checked.
                    // Even a 5xx to each leaves the login to finish normally.
                    s.answer("HOST", "530 Please login with USER and PASS.");
                    s.answer("FEAT", "500 FEAT not understood.");
                    s.answer("SYST", "502 Not implemented.");
                  },
                  Concat(kLogin, Wire({"QUIT"})), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- UTF-8 negotiation ----

struct EncodingCase {
  const char* name;
  // The reply to FEAT. Its code is not checked, since a 221 list still leads to OPTS. UTF8 counts
  // in either case, but only as a line of a multi-line list: the single line "211 UTF8" does not
  // count.
  std::string feat;
  std::string optsOn;    // reply to "OPTS UTF8 ON"
  std::string optsNlst;  // reply to "OPTS UTF-8 NLST"
  Lines opts;            // OPTS lines expected between FEAT and TYPE I
  // Whether the client ends up sending names as UTF-8 rather than Latin-1.
  bool utf8;
};

class EncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingTest, NamesGoOutInTheEncodingTheServerAccepted) {
  const EncodingCase& c = GetParam();
  ScriptedFtpServer server;
  server.answer("FEAT", c.feat);
  // One handler answers both OPTS forms, chosen by argument. "UTF8 ON" is asked first, and "UTF-8
  // NLST" only when the first was not accepted.
  server.on("OPTS", [&c](FtpPeerSession& p, const std::string& arg) {
    p.reply(arg == "UTF8 ON" ? c.optsOn : c.optsNlst);
  });
  FtpClient ftp;
  ftp.Connect(SettingsFor(server));
  EXPECT_EQ(ftp.textEncoding(), c.utf8 ? FtpTextEncoding::Utf8 : FtpTextEncoding::Latin1);
  // A name with a non-ASCII letter shows on the wire which encoding the client chose.
  ftp.MakeDir("A\xC3\xA7ougue/");  // "Açougue/"
  ftp.Disconnect();
  server.waitUntilIdle();

  Lines expected =
      Wire({"HOST 127.0.0.1", "USER backup", std::string("PASS ") + kPassword, "FEAT"});
  expected = Concat(expected, c.opts);
  expected = Concat(expected, Wire({"TYPE I", "SYST", "TYPE I"}));
  // The same letter goes out as two UTF-8 bytes or as one Latin-1 byte. These raw lines end in CR
  // LF, like the Wire lines beside them in the same log.
  expected.push_back(c.utf8 ? "MKD A\xC3\xA7ougue/\r\n" : "MKD A\xE7ougue/\r\n");
  expected.push_back("QUIT\r\n");
  EXPECT_EQ(server.commands(), expected);
}

// Any 2xx to OPTS UTF8 ON switches to UTF-8. The older OPTS UTF-8 NLST switches only on 200, so
// the 202 in the last case leaves Latin-1 in force.
INSTANTIATE_TEST_SUITE_P(
    Feat, EncodingTest,
    ::testing::Values(
        EncodingCase{
            "NoUtf8Feature", "211-Features:\r\n SIZE\r\n211 End", "200 OK", "200 OK", {}, false},
        EncodingCase{"SingleLineFeat", "211 UTF8", "200 OK", "200 OK", {}, false},
        EncodingCase{"OptsUtf8OnAccepted", "211-Features:\r\n MDTM\r\n UTF8\r\n211 End",
                     "200 UTF8 set to on", "500 no", Wire({"OPTS UTF8 ON"}), true},
        EncodingCase{"AnyTwoHundredSwitches", "211-Features:\r\n UTF8\r\n211 End",
                     "202 Already in UTF8 mode.", "500 no", Wire({"OPTS UTF8 ON"}), true},
        EncodingCase{"LowerCaseFeatureAndOlderOption", "211-Ext:\r\n utf8\r\n211 End",
                     "501 Invalid argument.", "200 OK", Wire({"OPTS UTF8 ON", "OPTS UTF-8 NLST"}),
                     true},
        EncodingCase{"BothRefused", "211-Ext:\r\n UTF8\r\n211 End", "504 Unknown command",
                     "504 Unknown command", Wire({"OPTS UTF8 ON", "OPTS UTF-8 NLST"}), false},
        EncodingCase{"OlderOptionNeeds200", "221-Ext:\r\n UTF8\r\n221 End", "501 no", "202 Fine",
                     Wire({"OPTS UTF8 ON", "OPTS UTF-8 NLST"}), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Keeps a data connection open without a word until the client gives up on it (at most 3 s).
void WaitForTheClientToGiveUp(TcpSocket& data) {
  // 60 reads of 50 ms bound the wait at about 3 s. Any result from receive, including the
  // connection's end, stops the loop, and so does an Error. A read that times out with nothing
  // simply goes round again.
  for (int i = 0; i < 60; ++i) {
    try {
      char c;
      if (data.receive(&c, 1, 50)) break;
    } catch (const Error&) {
      break;
    }
  }
}

TEST(FtpClientListing, IsDecodedInTheEncodingInForce) {
  struct Case {
    bool utf8;
    std::string bytes;
    Lines lines;
  };
  // In Latin-1 mode a high byte is turned into its UTF-8 form. In UTF-8 mode a byte that is not
  // valid UTF-8 becomes the three bytes of the replacement character.
  const std::vector<Case> cases = {
      {false, "A\xE7ougue\r\nb\r\n", {"A\xC3\xA7ougue", "b"}},
      {true, "A\xC3\xA7ougue\r\nb\r\n", {"A\xC3\xA7ougue", "b"}},
      {true, "A\xE7ougue\r\n", {"A\xEF\xBF\xBDougue"}},
      // Line ends: CR LF, lone LF, lone CR; inner empty lines stay; no trimming.
      {false, "a\r\n\r\nb\nc\r d \r\n", {"a", "", "b", "c", " d "}},
      {false, "", {}},
  };
  for (const auto& c : cases) {
    ScriptedFtpServer server;
    if (c.utf8) {
      server.answer("FEAT", "211-Features:\r\n UTF8\r\n211 End");
      server.answer("OPTS", "200 OK");
    }
    server.setListing(c.bytes);
    FtpClient ftp;
    ftp.Connect(SettingsFor(server));
    // The stale entry shows that List replaces the vector's contents rather than appending to
    // them.
    Lines lines = {"stale line"};
    ftp.List(lines);
    EXPECT_EQ(lines, c.lines);
    ftp.Disconnect();
  }
}

TEST(FtpClientListing, A450AnswerIsAnEmptyListing) {
  ScriptedFtpServer server;
  server.answer("NLST", "450 No files found.");
  FtpClient ftp;
  ftp.Connect(SettingsFor(server));
  Lines lines = {"stale"};
  ftp.List(lines);
  EXPECT_TRUE(lines.empty());
  ftp.Disconnect();
  server.waitUntilIdle();
  EXPECT_EQ(server.commands(), Concat(kLogin, Wire({"TYPE A", "PASV", "NLST", "TYPE I", "QUIT"})));
}

TEST(FtpClientListing, AListingThatStopsSendingTimesOut) {
  // The store sends a little and then keeps the data connection open without a word.
  ScriptedFtpServer server;
  // Sends one line, then holds the data connection silent until the client gives up. The 226 only
  // comes after that.
  server.on("NLST", [](FtpPeerSession& p, const std::string&) {
    TcpSocket data = p.acceptData();
    p.reply("150 Here comes the directory listing.");
    data.sendAll("Padaria\r\n");
    WaitForTheClientToGiveUp(data);
    data.close();
    p.reply("226 Directory send OK.");
  });
  FtpClient ftp;
  // The one-second reply time-out also bounds the wait for data on the listing connection.
  ftp.Connect(SettingsFor(server, 1));
  Lines lines;
  // The line already received does not rescue the listing: the silence after it ends List with the
  // time-out error.
  EXPECT_EQ(ErrorOf([&] { ftp.List(lines); }), "Read timed out.");
  ftp.Disconnect();
}

// A download asks "REST" before "RETR" when it goes on from an offset, and one whose data
// connection stops bringing bytes fails after the reply time-out and closes the control
// connection, whose late reply could otherwise answer the next command.
TEST(FtpClientRetrieve, RestBeforeRetrAndAStalledTransferTimesOut) {
  ScriptedFtpServer server;
  // The handler replies 350 to REST before RETR goes out.
  server.answer("REST", "350 Restarting at 100. Send STORE or RETRIEVE to initiate transfer.");
  server.on("RETR", [](FtpPeerSession& p, const std::string&) {
    TcpSocket data = p.acceptData();
    p.reply("150 Opening BINARY mode data connection.");
    data.sendAll("PK\x03\x04");
    WaitForTheClientToGiveUp(data);
    data.close();
    p.reply("226 Transfer complete.");
  });
  FtpClient ftp;
  ftp.Connect(SettingsFor(server, 1));
  std::string got;
  EXPECT_EQ(ErrorOf([&] {
              // The third argument is the resume offset and becomes "REST 100". The callback
              // receives each piece of data as it arrives.
              ftp.Get(
                  "Padaria/BD_2024_03_05_021500.zip",
                  [&got](const char* d, std::size_t n) { got.append(d, n); }, 100);
            }),
            "Read timed out.");
  // Bytes that came before the stall still reach the callback.
  EXPECT_EQ(got, std::string("PK\x03\x04"));
  // The client drops the control connection after the stall, so the log below ends without a QUIT.
  EXPECT_FALSE(ftp.Connected());
  server.waitUntilIdle();
  EXPECT_EQ(server.commands(),
            Concat(kLogin, Wire({"PASV", "REST 100", "RETR Padaria/BD_2024_03_05_021500.zip"})));
}

// ---- the login folder ----

TEST(FtpClientHome, AStoreThatRefusesTheEmptyCwdIsAskedPwdOncePerLogin) {
  struct Case {
    const char* name;
    std::string emptyCwdReply;
    std::function<void(FtpClient&)> calls;
    Lines commands;     // after the login, before QUIT
    std::string error;  // of the last call
  };
  // Accepted: the store takes the empty CWD, so it is sent as is each time. RefusedThenKept: the
  // first refusal makes the client ask PWD once and send the quoted path for this and each later
  // empty CWD. After a CWD elsewhere, or on the 450, PWD is not asked and the refusal becomes the
  // error.
  const std::vector<Case> cases = {
      {"Accepted", "250 OK. Current directory is /home/u",
       [](FtpClient& f) {
         f.ChangeDir("");
         f.ChangeDir("sub/");
         f.ChangeDir("");
       },
       Wire({"CWD ", "CWD sub/", "CWD "}), ""},
      {"RefusedThenKept", "550 Failed to change directory.",
       [](FtpClient& f) {
         f.ChangeDir("");
         f.ChangeDir("sub/");
         f.ChangeDir("");
       },
       Wire({"CWD ", "PWD", "CWD /home/u", "CWD sub/", "CWD /home/u"}), ""},
      {"RefusedAfterLeavingTheLoginFolder", "501 Invalid number of parameters",
       [](FtpClient& f) {
         f.ChangeDir("sub/");
         f.ChangeDir("");
       },
       Wire({"CWD sub/", "CWD "}), "501 Invalid number of parameters"},
      {"TransientRefusal", "450 Busy.", [](FtpClient& f) { f.ChangeDir(""); }, Wire({"CWD "}),
       "450 Busy."},
  };
  for (const auto& c : cases) {
    ScriptedFtpServer server;
    const std::string reply = c.emptyCwdReply;
    // Only the empty argument gets the case's reply; any other folder is accepted.
    server.on("CWD", [reply](FtpPeerSession& p, const std::string& a) {
      p.reply(a.empty() ? reply : "250 Directory successfully changed.");
    });
    server.answer("PWD", "257 \"/home/u\" is the current directory");
    FtpClient ftp;
    ftp.Connect(SettingsFor(server));
    EXPECT_EQ(ErrorOf([&] { c.calls(ftp); }), c.error) << c.name;
    ftp.Disconnect();
    // A new login asks again.
    ftp.Connect(SettingsFor(server));
    ftp.Disconnect();
    server.waitUntilIdle();
    EXPECT_EQ(server.commands(), Concat(Concat(Concat(kLogin, c.commands), Wire({"QUIT"})),
                                        Concat(kLogin, Wire({"QUIT"}))))
        << c.name;
  }
}

// ---- refusals and failures ----

TEST(FtpClientErrors, ARefusalCarriesTheRepliesText) {
  ScriptedFtpServer server;
  server.answer("CWD", "550 Permission denied");
  // The continuation line's leading blanks are dropped when the lines are joined. The result is
  // "550 Cannot create: quota exceeded Sorry.".
  server.answer("MKD", "550-Cannot create:\r\n   quota exceeded\r\n550 Sorry.");
  FtpClient ftp;
  ftp.Connect(SettingsFor(server));
  EXPECT_EQ(ErrorOf([&] { ftp.ChangeDir(""); }), "550 Permission denied");
  EXPECT_EQ(ErrorOf([&] { ftp.MakeDir("x/"); }), "550 Cannot create: quota exceeded Sorry.");
  // Refusals leave the control connection open for the next command.
  EXPECT_TRUE(ftp.Connected());
  ftp.Disconnect();
  server.waitUntilIdle();
  // The refused empty "CWD " asked where home is; a store that cannot say gets its refusal.
  EXPECT_EQ(server.commands(), Concat(kLogin, Wire({"CWD ", "PWD", "MKD x/", "QUIT"})));
}

TEST(FtpClientErrors, AcceptedRepliesPerOperation) {
  struct Case {
    const char* verb;
    std::string reply;
    bool accepted;
    std::function<void(FtpClient&)> call;
  };
  const auto cwd = [](FtpClient& f) { f.ChangeDir("d"); };
  const auto mkd = [](FtpClient& f) { f.MakeDir("d"); };
  const auto dele = [](FtpClient& f) { f.Delete("d"); };
  // CWD accepts 200, 250 and 257. Of the codes tried, MKD accepts only 257, and DELE accepts 200,
  // 250 and 257. Another 2xx still fails, such as 226 for CWD or 250 for MKD.
  const std::vector<Case> cases = {
      {"CWD", "200 ok", true, cwd},   {"CWD", "250 ok", true, cwd},
      {"CWD", "257 ok", true, cwd},   {"CWD", "226 no", false, cwd},
      {"CWD", "501 no", false, cwd},  {"MKD", "257 ok", true, mkd},
      {"MKD", "250 no", false, mkd},  {"MKD", "550 File exists.", false, mkd},
      {"DELE", "200 ok", true, dele}, {"DELE", "250 ok", true, dele},
      {"DELE", "257 ok", true, dele}, {"DELE", "550 no", false, dele},
  };
  for (const auto& c : cases) {
    ScriptedFtpServer server;
    server.answer(c.verb, c.reply);
    FtpClient ftp;
    ftp.Connect(SettingsFor(server));
    const std::string error = ErrorOf([&] { c.call(ftp); });
    EXPECT_EQ(error.empty(), c.accepted) << c.verb << " " << c.reply;
    ftp.Disconnect();
  }
}

TEST(FtpClientErrors, ServiceNotAvailableClosesWithoutQuit) {
  ScriptedFtpServer server;
  // The 421 comes with a closed connection. The client treats the connection as gone: the next
  // call fails with "Not connected.", and Disconnect sends no QUIT.
  server.on("CWD", [](FtpPeerSession& p, const std::string&) { p.replyAndClose("421 Timeout."); });
  FtpClient ftp;
  ftp.Connect(SettingsFor(server));
  EXPECT_EQ(ErrorOf([&] { ftp.ChangeDir(""); }), "421 Timeout.");
  EXPECT_FALSE(ftp.Connected());
  EXPECT_EQ(ErrorOf([&] { ftp.ChangeDir(""); }), "Not connected.");
  ftp.Disconnect();
  server.waitUntilIdle();
  EXPECT_EQ(server.commands(), Concat(kLogin, Wire({"CWD "})));
}

TEST(FtpClientErrors, A421ThatTheServerKeepsOpenIsClosedByTheClient) {
  ScriptedFtpServer server;
  // Here the server keeps its socket open after the 421, yet the client closes its side and sends
  // nothing more.
  server.answer("MKD", "421 Shutting down.");
  FtpClient ftp;
  ftp.Connect(SettingsFor(server));
  EXPECT_EQ(ErrorOf([&] { ftp.MakeDir("x"); }), "421 Shutting down.");
  EXPECT_FALSE(ftp.Connected());
  ftp.Disconnect();
  server.waitUntilIdle();
  EXPECT_EQ(server.commands(), Concat(kLogin, Wire({"MKD x"})));
}

TEST(FtpClientErrors, ASilentServerTimesOutThenGetsQuit) {
  ScriptedFtpServer server;
  // Never replies. The read times out after one second, but unlike after a 421 the client still
  // counts as connected, so Disconnect sends QUIT.
  server.on("CWD", [](FtpPeerSession&, const std::string&) {});  // never answers
  FtpClient ftp;
  ftp.Connect(SettingsFor(server, 1));
  EXPECT_EQ(ErrorOf([&] { ftp.ChangeDir(""); }), "Read timed out.");
  EXPECT_TRUE(ftp.Connected());
  ftp.Disconnect();
  server.waitUntilIdle();
  EXPECT_EQ(server.commands(), Concat(kLogin, Wire({"CWD ", "QUIT"})));
}

TEST(FtpClientErrors, ASilentServerDuringLoginTimesOutAndGetsQuit) {
  ScriptedFtpServer server;
  // Silence on FEAT during login. Connect sends a QUIT, then fails with the time-out and leaves
  // the client disconnected.
  server.on("FEAT", [](FtpPeerSession&, const std::string&) {});
  FtpClient ftp;
  EXPECT_EQ(ErrorOf([&] { ftp.Connect(SettingsFor(server, 1)); }), "Read timed out.");
  EXPECT_FALSE(ftp.Connected());
  server.waitUntilIdle();
  EXPECT_EQ(server.commands(), Wire({"HOST 127.0.0.1", "USER backup",
                                     std::string("PASS ") + kPassword, "FEAT", "QUIT"}));
}

TEST(FtpClientErrors, ASilentOrGarbledGreetingFailsWithoutQuit) {
  for (const auto& [greeting, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "Read timed out."}, {"Hello there", "Invalid FTP reply."}}) {
    ScriptedFtpServer server;
    server.setGreeting(greeting);
    FtpClient ftp;
    EXPECT_EQ(ErrorOf([&] { ftp.Connect(SettingsFor(server, 1)); }), error);
    EXPECT_FALSE(ftp.Connected());
    ftp.Disconnect();
    server.waitUntilIdle();
    EXPECT_TRUE(server.commands().empty());
  }
}

TEST(FtpClientErrors, LineBreaksInNamesAreRefusedBeforeAnythingIsSent) {
  test::TempDir dir;
  test::WriteFile(dir.file("a.zip"), "data");
  ScriptedFtpServer server;
  FtpClient ftp;
  ftp.Connect(SettingsFor(server));
  // A CR or LF in a name would add a second command on the control connection. The client throws
  // before writing anything, and the connection stays usable.
  EXPECT_THROW(ftp.ChangeDir("x\r\nDELE y"), Error);
  EXPECT_THROW(ftp.MakeDir("a\nb"), Error);
  EXPECT_THROW(ftp.Delete("a\rb"), Error);
  EXPECT_THROW(ftp.Put(dir.file("a.zip"), "p\r\nDELE q"), Error);
  EXPECT_TRUE(ftp.Connected());
  ftp.Disconnect();
  server.waitUntilIdle();
  EXPECT_EQ(server.commands(), Concat(kLogin, Wire({"QUIT"})));

  // A password or user with a line break never reaches the wire either.
  ScriptedFtpServer second;
  StoreAccount s = SettingsFor(second);
  // The line break is caught after USER has gone out: the client sends QUIT instead of PASS, and
  // Connect throws.
  s.password = "pw\r\nDELE x";
  EXPECT_THROW(ftp.Connect(s), Error);
  second.waitUntilIdle();
  EXPECT_EQ(second.commands(), Wire({"HOST 127.0.0.1", "USER backup", "QUIT"}));
}

TEST(FtpClientErrors, AFileThatCannotBeOpenedFailsBeforeAnythingIsSent) {
  test::TempDir dir;
  ScriptedFtpServer server;
  FtpClient ftp;
  ftp.Connect(SettingsFor(server));
  const std::string missing = dir.file("missing.zip");
  // Put opens the local file before PASV or STOR, so a missing file leaves only the login and QUIT
  // in the log.
  EXPECT_EQ(ErrorOf([&] { ftp.Put(missing, "x.zip"); }), "Cannot open file \"" + missing + "\".");
  ftp.Disconnect();
  server.waitUntilIdle();
  EXPECT_EQ(server.commands(), Concat(kLogin, Wire({"QUIT"})));
}

TEST(FtpClientErrors, OperationsWithoutConnectionAndLowLevelFailures) {
  FtpClient ftp;
  EXPECT_FALSE(ftp.Connected());
  Lines lines;
  EXPECT_EQ(ErrorOf([&] { ftp.ChangeDir(""); }), "Not connected.");
  EXPECT_EQ(ErrorOf([&] { ftp.List(lines); }), "Not connected.");
  ftp.Disconnect();  // harmless when closed

  // With no host Connect fails before any lookup. A name that does not resolve fails with the name
  // in the message.
  StoreAccount s;
  s.user = "u";
  EXPECT_EQ(ErrorOf([&] { ftp.Connect(s); }), "Host name is empty.");
  s.host = "no-such-host.invalid";
  EXPECT_EQ(ErrorOf([&] { ftp.Connect(s); }), "Host not found: no-such-host.invalid");

  int freePort;
  {
    // Binding port 0 gets a free port from the system. The listener is closed when the block ends,
    // so nothing listens there and the later connect is refused.
    TcpListener probe(0);
    freePort = probe.port();
  }
  s.host = "127.0.0.1";
  s.port = freePort;
  EXPECT_EQ(ErrorOf([&] { ftp.Connect(s); }), "Connection refused.");
  EXPECT_FALSE(ftp.Connected());
}

TEST(FtpClientErrors, PassiveDataPortThatRefusesFailsTheListing) {
  ScriptedFtpServer server;
  int freePort;
  {
    TcpListener probe(0);
    freePort = probe.port();
  }
  server.on("PASV", [freePort](FtpPeerSession& p, const std::string&) {
    // The port travels as two numbers, high byte then low: 50000 becomes 195,80, since 195 × 256 +
    // 80 = 50000.
    p.reply("227 Entering Passive Mode (127,0,0,1," + std::to_string(freePort / 256) + "," +
            std::to_string(freePort % 256) + ")");
  });
  FtpClient ftp;
  ftp.Connect(SettingsFor(server));
  Lines lines;
  // A refused data connection fails only the listing; the control connection stays open.
  EXPECT_EQ(ErrorOf([&] { ftp.List(lines); }), "Connection refused.");
  EXPECT_TRUE(ftp.Connected());
  ftp.Disconnect();
}

TEST(FtpClientErrors, StoreRefusedAfterItsDataPortClosedReportsTheRefusal) {
  test::TempDir dir;
  test::WriteFile(dir.file("a.zip"), "data");
  ScriptedFtpServer server;
  int freePort;
  {
    TcpListener probe(0);
    freePort = probe.port();
  }
  server.on("PASV", [freePort](FtpPeerSession& p, const std::string&) {
    p.reply("227 Entering Passive Mode (127,0,0,1," + std::to_string(freePort / 256) + "," +
            std::to_string(freePort % 256) + ")");
  });
  // The error is this 553 reply, not the refused data connection.
  server.answer("STOR", "553 Could not create file.");
  FtpClient ftp;
  ftp.Connect(SettingsFor(server));
  EXPECT_EQ(ErrorOf([&] { ftp.Put(dir.file("a.zip"), "d/a.zip"); }), "553 Could not create file.");
  ftp.Disconnect();
}

TEST(FtpClientStore, SendsStorBeforeTheDataConnectionAndTheWholeFile) {
  test::TempDir dir;
  std::string content(300000, '\0');
  // Varied bytes including zeros, so a transfer that altered, reordered or cut them would not
  // match.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919u) >> 3);
  test::WriteFile(dir.file("a.zip"), content);

  ScriptedFtpServer server;
  bool storBeforeData = false;
  // storBeforeData ends true only when the handler ran for STOR and the bytes received equal the
  // file exactly.
  server.on("STOR", [&](FtpPeerSession& p, const std::string&) {
    // STOR has arrived; the data connection must come now, not before.
    TcpSocket data = p.acceptData();
    storBeforeData = true;
    p.reply("150 Ok to send data.");
    const std::string got = FtpPeerSession::receiveAll(data);
    storBeforeData = storBeforeData && got == content;
    data.close();
    p.reply("226-File successfully transferred\r\n226 0.002 seconds");
  });
  // Records the listener's calls: a begin with the mode and total size, each running byte count,
  // and an end.
  struct Events : TransferListener {
    std::vector<std::string> seen;
    void workBegin(WorkMode m, std::int64_t n) override {
      seen.push_back(std::string(m == WorkMode::Write ? "W" : "R") + " begin " + std::to_string(n));
    }
    void work(WorkMode, std::int64_t n) override { seen.push_back(std::to_string(n)); }
    void workEnd(WorkMode) override { seen.push_back("end"); }
  } events;
  FtpClient ftp(&events);
  ftp.Connect(SettingsFor(server));
  ftp.Put(dir.file("a.zip"), "Padaria/BD_x.zip");
  ftp.Disconnect();
  server.waitUntilIdle();
  EXPECT_TRUE(storBeforeData);
  EXPECT_EQ(server.commands(), Concat(kLogin, Wire({"PASV", "STOR Padaria/BD_x.zip", "QUIT"})));
  // Pieces of 32768 bytes: 9 whole ones and the rest.
  Lines expected = {"W begin 300000"};
  // 300000 = 9 × 32768 + 5088. The nine full pieces report 32768 up to 294912, and the last piece
  // reports the total.
  for (int i = 1; i <= 9; ++i) expected.push_back(std::to_string(i * 32768));
  expected.push_back("300000");
  expected.push_back("end");
  EXPECT_EQ(events.seen, expected);
}

TEST(FtpClientStore, RefusedStoreAndRefusedEndFailWithTheirTexts) {
  test::TempDir dir;
  test::WriteFile(dir.file("a.zip"), std::string(1000, 'z'));
  {
    ScriptedFtpServer server;
    // Refuses STOR with 550 even after accepting the data connection. Put fails with that text and
    // stays connected.
    server.on("STOR", [](FtpPeerSession& p, const std::string&) {
      TcpSocket data = p.acceptData();
      p.reply("550 Permission denied");
    });
    FtpClient ftp;
    ftp.Connect(SettingsFor(server));
    EXPECT_EQ(ErrorOf([&] { ftp.Put(dir.file("a.zip"), "x"); }), "550 Permission denied");
    EXPECT_TRUE(ftp.Connected());
    ftp.Disconnect();
  }
  {
    ScriptedFtpServer server;
    server.on("STOR", [](FtpPeerSession& p, const std::string&) {
      TcpSocket data = p.acceptData();
      // A 125 opening reply is taken like 150. The refusal then arrives as the final reply, after
      // the data.
      p.reply("125 Data connection already open.");
      FtpPeerSession::receiveAll(data);
      p.reply("452 Insufficient storage space.");
    });
    FtpClient ftp;
    ftp.Connect(SettingsFor(server));
    EXPECT_EQ(ErrorOf([&] { ftp.Put(dir.file("a.zip"), "x"); }), "452 Insufficient storage space.");
    ftp.Disconnect();
  }
}

TEST(FtpClientStore, ADropMidTransferFailsWithoutHanging) {
  test::TempDir dir;
  // 8 MiB is far more than the 40000 bytes the server reads. So the client is still sending when
  // the data connection is aborted and the control connection closed.
  test::WriteFile(dir.file("big.zip"), std::string(8 * 1024 * 1024, 'b'));
  ScriptedFtpServer server;
  server.on("STOR", [](FtpPeerSession& p, const std::string&) {
    TcpSocket data = p.acceptData();
    p.reply("150 Ok to send data.");
    FtpPeerSession::receiveAll(data, 40000);
    data.abort();
    p.close();
  });
  struct Ends : TransferListener {
    int ends = 0;
    void workBegin(WorkMode, std::int64_t) override {}
    void work(WorkMode, std::int64_t) override {}
    void workEnd(WorkMode) override { ++ends; }
  } events;
  FtpClient ftp(&events);
  ftp.Connect(SettingsFor(server));
  const std::string error = ErrorOf([&] { ftp.Put(dir.file("big.zip"), "x"); });
  EXPECT_TRUE(error == "Connection reset by peer." || error == "Connection closed gracefully.")
      << error;
  EXPECT_EQ(events.ends, 0);  // a cut transfer does not end as a success
  // After the drop the client counts as disconnected, so the log has no QUIT.
  EXPECT_FALSE(ftp.Connected());
  ftp.Disconnect();
  server.waitUntilIdle();
  EXPECT_EQ(server.commands(), Concat(kLogin, Wire({"PASV", "STOR x"})));
}

TEST(FtpClientStore, AStoreThatStopsReadingFailsOneTimeOutAfterTheLastByteMoved) {
  // The store takes what fits into the connection's buffers and then reads nothing for
  // one and a half time-outs. Every byte moved before that pause; the send must fail
  // within the pause rather than wait a whole time-out again for each partial send.
  test::TempDir dir;
  // 16 MiB cannot fit in the socket buffers during the server's 1.5 s pause. With a 1 s time-out,
  // the send must fail inside that pause.
  test::WriteFile(dir.file("big.zip"), std::string(16 * 1024 * 1024, 'b'));
  ScriptedFtpServer server;
  server.on("STOR", [](FtpPeerSession& p, const std::string&) {
    TcpSocket data = p.acceptData();
    p.reply("150 Ok to send data.");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    FtpPeerSession::receiveAll(data);
    p.reply("226 Transfer complete.");
  });
  FtpClient ftp;
  ftp.Connect(SettingsFor(server, 1));
  EXPECT_EQ(ErrorOf([&] { ftp.Put(dir.file("big.zip"), "x"); }), "Write timed out.");
  // STOR went out and bytes were sent, so the client reports that a partial file may remain on the
  // store.
  EXPECT_TRUE(ftp.lastStoreMayHaveLeftData());
  // Its reply to "STOR" is still to come: the control connection is not used again.
  EXPECT_FALSE(ftp.Connected());
  ftp.Disconnect();
  server.waitUntilIdle();
  EXPECT_EQ(server.commands(), Concat(kLogin, Wire({"PASV", "STOR x"})));
}

TEST(FtpClientStore, ATransferCutShortEndsTheDataConnectionWithAReset) {
  // The store must not take a cut-off file for a whole one: an orderly end of the data
  // connection means "the file is complete" (RFC 959, 3.4).
  test::TempDir dir;
  test::WriteFile(dir.file("a.zip"), std::string(500000, 'a'));
  ScriptedFtpServer server;
  std::atomic<int> ending{0};  // 1: orderly end, 2: reset
  server.on("STOR", [&ending](FtpPeerSession& p, const std::string&) {
    TcpSocket data = p.acceptData();
    p.reply("150 Ok to send data.");
    std::string buffer(65536, '\0');
    // Up to 200 reads of 50 ms each. A zero-byte read is an orderly end (1), an Error is a reset
    // (2).
    for (int i = 0; i < 200; ++i) {
      try {
        const auto n = data.receive(buffer.data(), buffer.size(), 50);
        if (n && *n == 0) {
          ending = 1;
          break;
        }
      } catch (const Error&) {
        ending = 2;
        break;
      }
    }
    p.reply("226 Transfer complete.");
  });
  struct Failing : TransferListener {
    void workBegin(WorkMode, std::int64_t) override {}
    // Throwing once past 100000 bytes cuts the upload mid-file. Put's error is then the listener's
    // own message.
    void work(WorkMode, std::int64_t soFar) override {
      if (soFar > 100000) throw Error("window gone");
    }
    void workEnd(WorkMode) override {}
  } failing;
  FtpClient ftp(&failing);
  ftp.Connect(SettingsFor(server));
  EXPECT_EQ(ErrorOf([&] { ftp.Put(dir.file("a.zip"), "x"); }), "window gone");
  ftp.Disconnect();
  server.waitUntilIdle();
  // Wine closes a socket in order even with a zero linger time, as Windows does not.
  EXPECT_EQ(ending.load(), test::UnderWine() ? 1 : 2);
}

TEST(FtpClientStore, AFolderIsNoFileToStore) {
  test::TempDir dir;
  ScriptedFtpServer server;
  FtpClient ftp;
  ftp.Connect(SettingsFor(server));
  // A folder cannot be opened as the file to store. It gets the same message as a missing file,
  // and nothing is sent.
  EXPECT_EQ(ErrorOf([&] { ftp.Put(dir.path(), "x"); }), "Cannot open file \"" + dir.path() + "\".");
  ftp.Disconnect();
  server.waitUntilIdle();
  EXPECT_EQ(server.commands(), Concat(kLogin, Wire({"QUIT"})));
}

TEST(FtpClientDisconnect, ReadsTheQuitReplyOnlyBriefly) {
  ScriptedFtpServer server;
  server.on("QUIT", [](FtpPeerSession&, const std::string&) {});  // never answers
  FtpClient ftp;
  // The 30 s reply time-out would make an ordinary wait obvious. Disconnect returns without it
  // because the QUIT reply gets only a short wait.
  ftp.Connect(SettingsFor(server, 30));
  ftp.Disconnect();  // would take 30 s if it waited for a normal reply
  EXPECT_FALSE(ftp.Connected());
  server.waitUntilIdle();
  EXPECT_EQ(server.commands(), Concat(kLogin, Wire({"QUIT"})));
}

TEST(FtpClientDisconnect, SendsNothingToAServerThatHasGone) {
  ScriptedFtpServer server;
  // A 2xx followed by a close still ends the connection. Connected turns false, and Disconnect
  // sends no QUIT.
  server.on("CWD", [](FtpPeerSession& p, const std::string&) { p.replyAndClose("250 Bye."); });
  FtpClient ftp;
  ftp.Connect(SettingsFor(server));
  ftp.ChangeDir("");
  EXPECT_FALSE(ftp.Connected());
  ftp.Disconnect();
  server.waitUntilIdle();
  EXPECT_EQ(server.commands(), Concat(kLogin, Wire({"CWD "})));
  // The client can connect again afterwards.
  ftp.Connect(SettingsFor(server));
  EXPECT_TRUE(ftp.Connected());
  ftp.Disconnect();
}

}  // namespace
}  // namespace mirevo
