/*
 * Tests EnviarBackup against scripted FTP peers: the exact command sequence of an upload, how the
 * home listing decides whether "MKD" is sent, the folder name's encoding, how failures leave the
 * connection, the stored-size check with deletion of a bad copy, and the progress handlers behind
 * the window. Each test builds a Window, whose FtpClient reports transfer events through
 * WindowProgress into the AppContext, runs an upload against a ScriptedFtpServer or
 * ReplayedFtpStore, waits for the peer to go idle and then compares the commands it received and
 * the files it stored. The last test covers StoreAccountFrom, which turns deploy settings into the
 * account the upload connects with.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/Error.h"
#include "db/Database.h"
#include "offsite/Upload.h"
#include "settings/Deploy.h"
#include "state/AppContext.h"
#include "support/ReplayedFtpStore.h"
#include "support/ScriptedFtpServer.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::ErrorOf;
using test::Wire;

using test::FtpPeerSession;
using test::ScriptedFtpServer;
using Lines = std::vector<std::string>;

// The name every upload stores under; the expected exchanges rebuild it inside their "STOR",
// "SIZE" and "DELE" lines.
constexpr const char* kStoredName = "BD_2024_03_05_021500.zip";

// The window's state for the upload: a recording window and the shared fields.
struct Window {
  // Members are built in declaration order: ctx needs dir, window, clock and database, progress
  // needs ctx, and ftp needs progress, so reordering these fields would hand out references to
  // objects not yet built.
  test::TempDir dir;
  test::RecordingWindow window;
  test::FakeClock clock;
  Database database;
  AppContext ctx{window, clock, database, dir.path()};
  WindowProgress progress{ctx};
  FtpClient ftp{&progress};

  // Always writes "archive.zip", so a second call replaces the file that the next upload sends.
  std::string archive(std::size_t size) {
    std::string content(size, '\0');
    // A fixed pattern rather than random bytes, so a failure reproduces; for example i = 1 gives
    // (131 + 7) >> 2 = 34, and the cast keeps only the low byte of larger values.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131u + 7u) >> 2);
    test::WriteFile(dir.file("archive.zip"), content);
    return content;
  }
};

// The host, user and password here are the ones UploadExchange expects in "HOST", "USER" and
// "PASS".
StoreAccount SettingsFor(const ScriptedFtpServer& server, int replyTimeoutSeconds = 5) {
  StoreAccount s;
  s.host = "127.0.0.1";
  s.port = server.port();
  s.user = "backup";
  s.password = "pw-16-characters";
  s.replyTimeoutSeconds = replyTimeoutSeconds;
  return s;
}

// The exchange of one upload, from the connect to "QUIT", for a store whose "FEAT"
// offers no UTF-8.
Lines UploadExchange(const std::string& vfant, bool withMkd) {
  // "CWD " with an empty argument goes back to the login folder; "TYPE A" switches to ASCII for
  // the "NLST" listing, and "TYPE I" with a second "CWD " come back before the folder is made or
  // the archive stored.
  Lines l = Wire({"HOST 127.0.0.1", "USER backup", "PASS pw-16-characters", "FEAT", "TYPE I",
                  "SYST", "TYPE I", "CWD ", "TYPE A", "PASV", "NLST", "TYPE I", "CWD "});
  // Built by hand with the CRLF ending that Wire gives the other lines; the folder name carries a
  // trailing slash on the wire.
  if (withMkd) l.push_back("MKD " + vfant + "/\r\n");
  const std::string remote = vfant + "/" + kStoredName;
  for (const auto& x : Wire({"PASV", "STOR " + remote, "SIZE " + remote, "QUIT"})) l.push_back(x);
  return l;
}

// script prepares the peer before the upload; mkd says whether the listing should fail to show the
// folder, so that "MKD" is expected.
struct ExchangeCase {
  const char* name;
  std::function<void(ScriptedFtpServer&)> script;
  bool mkd;
};

class UploadExchangeTest : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(UploadExchangeTest, FollowsTheTable) {
  const ExchangeCase& c = GetParam();
  ScriptedFtpServer server;
  c.script(server);
  Window w;
  const std::string content = w.archive(70000);
  // A stale entry: the check at the end shows the upload replaces ListBox1 with the new listing
  // instead of appending to it.
  w.ctx.ListBox1 = {"left from before"};
  EnviarBackup(w.ctx, w.ftp, SettingsFor(server), w.dir.file("archive.zip"), "Padaria",
               kStoredName);
  EXPECT_FALSE(w.ftp.Connected());
  server.waitUntilIdle();
  EXPECT_EQ(server.commands(), UploadExchange("Padaria", c.mkd));
  const auto stored = server.stored();
  // Exactly one stored file under the folder-qualified name, so the copy went into the folder and
  // not the home.
  ASSERT_EQ(stored.count(std::string("Padaria/") + kStoredName), 1u);
  EXPECT_EQ(stored.at(std::string("Padaria/") + kStoredName), content);
  EXPECT_EQ(std::find(w.ctx.ListBox1.begin(), w.ctx.ListBox1.end(), "left from before"),
            w.ctx.ListBox1.end());
}

// The folder counts as listed only on an exact whole line: a bare LF ending or a last line without
// any ending still matches, while another case, a trailing blank or a "./" prefix does not; a 450
// to "NLST" is treated like an empty home, so "MKD" follows.
INSTANTIATE_TEST_SUITE_P(
    Listing, UploadExchangeTest,
    ::testing::Values(
        ExchangeCase{"FolderListed",
                     [](ScriptedFtpServer& s) { s.setListing("Outra\r\nPadaria\r\nz.zip\r\n"); },
                     false},
        ExchangeCase{"FolderListedTwiceLastLineWithoutEnd",
                     [](ScriptedFtpServer& s) { s.setListing(".\r\n..\r\nPadaria\nPadaria"); },
                     false},
        ExchangeCase{"EmptyHome", [](ScriptedFtpServer& s) { s.setListing(""); }, true},
        ExchangeCase{"NlstAnswered450",
                     [](ScriptedFtpServer& s) { s.answer("NLST", "450 No files found"); }, true},
        ExchangeCase{"OtherFoldersOnly",
                     [](ScriptedFtpServer& s) { s.setListing("Mercado\r\nPadaria2\r\n"); }, true},
        ExchangeCase{"OtherCase", [](ScriptedFtpServer& s) { s.setListing("padaria\r\n"); }, true},
        ExchangeCase{"TrailingBlank", [](ScriptedFtpServer& s) { s.setListing("Padaria \r\n"); },
                     true},
        ExchangeCase{"LeadingDotSlash", [](ScriptedFtpServer& s) { s.setListing("./Padaria\r\n"); },
                     true},
        ExchangeCase{"PreliminaryReply125",
                     [](ScriptedFtpServer& s) {
                       // Accept the data connection first, then send the preliminary 125, the
                       // listing, close the data side, and only then the final 250; the client
                       // must read the listing between the two replies.
                       s.setListing("Padaria\r\n");
                       s.on("NLST", [](FtpPeerSession& p, const std::string&) {
                         TcpSocket data = p.acceptData();
                         p.reply("125 Data connection already open. Transfer starting.");
                         data.sendAll("Padaria\r\n");
                         data.close();
                         p.reply("250 Listing done.");
                       });
                     },
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// Four combinations of whether the store turns UTF-8 on and which encoding its listing uses; "MKD"
// is expected exactly when the two disagree.
TEST(Upload, TheFolderNameTravelsInTheEncodingInForce) {
  // "Açougue": E7 before the store accepts UTF-8, C3 A7 after; the listing is read the same
  // way, so the folder is found again only in the encoding in force.
  const std::string vfant = "A\xC3\xA7ougue";
  struct Case {
    bool utf8;
    std::string listing;
    bool mkd;
  };
  const std::vector<Case> cases = {
      {false, "A\xE7ougue\r\n", false},
      {false, "A\xC3\xA7ougue\r\n", true},
      {true, "A\xC3\xA7ougue\r\n", false},
      {true, "A\xE7ougue\r\n", true},
  };
  for (const auto& c : cases) {
    ScriptedFtpServer server;
    if (c.utf8) {
      // A multi-line "FEAT" reply that names UTF8 makes the client send "OPTS", and the 200 answer
      // puts UTF-8 in force for the rest of the session.
      server.answer("FEAT", "211-Features:\r\n UTF8\r\n211 End");
      server.answer("OPTS", "200 UTF8 set to on");
    }
    server.setListing(c.listing);
    Window w;
    w.archive(10);
    EnviarBackup(w.ctx, w.ftp, SettingsFor(server), w.dir.file("archive.zip"), vfant, kStoredName);
    server.waitUntilIdle();
    // Without UTF-8 the name goes out with the single byte E7; with it, as C3 A7.
    const std::string wireName = c.utf8 ? "A\xC3\xA7ougue" : "A\xE7ougue";
    const Lines cmds = server.commands();
    const bool sentMkd =
        std::find(cmds.begin(), cmds.end(), "MKD " + wireName + "/\r\n") != cmds.end();
    EXPECT_EQ(sentMkd, c.mkd) << "utf8=" << c.utf8 << " listing=" << c.listing;
    // The upload ends with "STOR", "SIZE" and "QUIT", so those are the last three commands
    // whatever came before.
    EXPECT_EQ(cmds[cmds.size() - 3], "STOR " + wireName + "/" + kStoredName + "\r\n");
    EXPECT_EQ(cmds[cmds.size() - 2], "SIZE " + wireName + "/" + kStoredName + "\r\n");
    ASSERT_FALSE(w.ctx.ListBox1.empty());
    // The listing is decoded back with the same encoding, so its first entry reads as the local
    // name only when it matched and no "MKD" was needed.
    EXPECT_EQ(w.ctx.ListBox1[0] == vfant, !c.mkd);
  }
}

TEST(Upload, AStoreThatHangsUpAfterTheLoginFailsWithTheNotConnectedError) {
  ScriptedFtpServer server;
  int types = 0;
  // The second "TYPE I" is answered and then the connection closes; the client learns of it on its
  // next command, which therefore never reaches the peer.
  server.on("TYPE", [&types](FtpPeerSession& p, const std::string&) {
    if (++types == 2)
      p.replyAndClose("200 Type set to I.");
    else
      p.reply("200 Type set to I.");
  });
  Window w;
  w.archive(100);
  EXPECT_EQ(ErrorOf([&] {
              EnviarBackup(w.ctx, w.ftp, SettingsFor(server), w.dir.file("archive.zip"), "Padaria",
                           kStoredName);
            }),
            "Not connected.");
  w.ftp.Disconnect();  // the failure path's disconnect sends nothing
  server.waitUntilIdle();
  EXPECT_EQ(server.commands(), Wire({"HOST 127.0.0.1", "USER backup", "PASS pw-16-characters",
                                     "FEAT", "TYPE I", "SYST", "TYPE I"}));
  EXPECT_TRUE(server.stored().empty());
  // Nothing was written to the status label, because no transfer began before the failure.
  EXPECT_TRUE(w.window.statuses.empty());
}

TEST(Upload, FailuresLeaveTheConnectionAsTheyLeftIt) {
  struct Case {
    const char* name;
    std::function<void(ScriptedFtpServer&)> script;
    std::string error;
    bool stillConnected;
    // stillConnected says whether the client kept the connection after the error; both 421 cases
    // end without "QUIT" because the reply announces a closing connection, while after 530 a
    // "QUIT" is sent and the client still ends disconnected.
    Lines tail;  // the last commands, including the failure path's QUIT when still open
  };
  const std::vector<Case> cases = {
      // A store that refuses the empty "CWD " and cannot name its folder either.
      {"EmptyCwdRefusedAndNoPwd",
       [](ScriptedFtpServer& s) { s.answer("CWD", "501 Invalid number of parameters"); },
       "501 Invalid number of parameters", true, Wire({"TYPE I", "CWD ", "PWD", "QUIT"})},
      // "MKD" refused, then "STOR" refused: the store's word on the store is the one shown.
      {"FolderRefusedAndStoreRefused",
       [](ScriptedFtpServer& s) {
         s.answer("MKD", "550 Create directory operation failed.");
         s.answer("STOR", "553 Could not create file.");
       },
       "553 Could not create file.", true,
       Wire({"MKD Padaria/", "PASV", "STOR Padaria/BD_2024_03_05_021500.zip", "QUIT"})},
      {"ServiceNotAvailableToMkd", [](ScriptedFtpServer& s) { s.answer("MKD", "421 Timeout."); },
       "421 Timeout.", false, Wire({"CWD ", "MKD Padaria/"})},
      {"StoreRefused",
       [](ScriptedFtpServer& s) {
         // The data connection is accepted and left unused, then "STOR" is refused; the socket
         // closes when the handler returns.
         s.on("STOR", [](FtpPeerSession& p, const std::string&) {
           TcpSocket data = p.acceptData();
           p.reply("550 Permission denied");
         });
       },
       "550 Permission denied", true,
       Wire({"PASV", "STOR Padaria/BD_2024_03_05_021500.zip", "QUIT"})},
      {"ServiceNotAvailableToNlst", [](ScriptedFtpServer& s) { s.answer("NLST", "421 Closing."); },
       "421 Closing.", false, Wire({"TYPE A", "PASV", "NLST"})},
      {"WrongPassword", [](ScriptedFtpServer& s) { s.answer("PASS", "530 Login incorrect."); },
       "530 Login incorrect.", false, Wire({"PASS pw-16-characters", "QUIT"})},
  };
  for (const auto& c : cases) {
    ScriptedFtpServer server;
    c.script(server);
    Window w;
    w.archive(100);
    const std::string error = ErrorOf([&] {
      EnviarBackup(w.ctx, w.ftp, SettingsFor(server), w.dir.file("archive.zip"), "Padaria",
                   kStoredName);
    });
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(w.ftp.Connected(), c.stillConnected) << c.name;
    w.ftp.Disconnect();
    server.waitUntilIdle();
    const Lines cmds = server.commands();
    // Guards the iterator arithmetic below from stepping before the start of a short command list.
    ASSERT_GE(cmds.size(), c.tail.size()) << c.name;
    EXPECT_EQ(Lines(cmds.end() - static_cast<std::ptrdiff_t>(c.tail.size()), cmds.end()), c.tail)
        << c.name;
    // No case gets as far as a stored copy.
    EXPECT_TRUE(server.stored().empty()) << c.name;
  }
}

TEST(Upload, ARefusedMkdLeavesTheDecisionToTheStore) {
  // A folder that exists but is not listed as we name it (a store that mangled the name
  // when it made it): "MKD" is refused, and the store goes into the existing folder.
  ScriptedFtpServer server;
  // The bytes EF BF BD are U+FFFD, standing where the store lost a character, so no line of the
  // listing equals "Padaria".
  server.setListing("Padaria_S\xEF\xBF\xBDo\r\n");
  // The refused "MKD" is not fatal: the expected exchange continues to "STOR" exactly as if the
  // folder had been made.
  server.answer("MKD", "550 File exists.");
  Window w;
  const std::string content = w.archive(1000);
  EnviarBackup(w.ctx, w.ftp, SettingsFor(server), w.dir.file("archive.zip"), "Padaria",
               kStoredName);
  server.waitUntilIdle();
  EXPECT_EQ(server.commands(), UploadExchange("Padaria", true));
  EXPECT_EQ(server.stored().at(std::string("Padaria/") + kStoredName), content);
}

// Whether the control connection survives decides how the deletion goes out: after a cut the
// client logs in again (two connections), after a refusal it uses the same one.
TEST(Upload, AStoreThatFailsAfterStorIsAskedToDeleteThatName) {
  const std::string name = std::string("Padaria/") + kStoredName;
  struct Case {
    const char* name;
    std::function<void(FtpPeerSession&, TcpSocket&)> stor;  // after the data connection
    std::string error;
    int connections;  // a lost connection gets a new login for the deletion
  };
  const std::vector<Case> cases = {
      {"ConnectionCutMidTransfer",
       [](FtpPeerSession& p, TcpSocket& data) {
         p.reply("150 Ok to send data.");
         // The peer takes 40000 bytes of the 4 MiB archive, closes the control connection and
         // resets the data connection, so the upload fails mid-transfer.
         FtpPeerSession::receiveAll(data, 40000);
         p.close();
         data.abort();
       },
       "", 2},
      {"FinalReplyRefused",
       [](FtpPeerSession& p, TcpSocket& data) {
         // Here the whole archive arrives before the final reply refuses it, so a full copy may
         // stand on the store.
         p.reply("125 Data connection already open.");
         FtpPeerSession::receiveAll(data);
         p.reply("452 Insufficient storage space.");
       },
       "452 Insufficient storage space.", 1},
  };
  for (const auto& c : cases) {
    ScriptedFtpServer server;
    server.on("STOR", [&c](FtpPeerSession& p, const std::string&) {
      TcpSocket data = p.acceptData();
      c.stor(p, data);
    });
    Window w;
    w.archive(4 * 1024 * 1024);
    const std::string error = ErrorOf([&] {
      EnviarBackup(w.ctx, w.ftp, SettingsFor(server), w.dir.file("archive.zip"), "Padaria",
                   kStoredName);
    });
    // A cut connection fails with the socket layer's own text, which is not fixed, so only the
    // case with the store's reply checks the exact message.
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_FALSE(error.empty()) << c.name;
    w.ftp.Disconnect();
    server.waitUntilIdle();
    EXPECT_EQ(server.connections(), c.connections) << c.name;
    const Lines cmds = server.commands();
    ASSERT_GE(cmds.size(), 2u);
    // Either way the last two commands ask to delete the stored name and then quit.
    EXPECT_EQ(Lines(cmds.end() - 2, cmds.end()), Wire({"DELE " + name, "QUIT"})) << c.name;
  }
}

// The reply to "SIZE" (RFC 3659, 4.2) after the store: 213 with the size compares, 500
// and 502 (a store that does not know the command) leave the check out, any other reply
// or a size other than the archive's fails the upload, and the copy is deleted.
TEST(Upload, TheStoredSizeMustBeTheArchives) {
  // Each case returns one reply to "SIZE" against a 70000-byte archive; the folder is listed, so
  // no "MKD" comes between.
  const std::string remote = std::string("Padaria/") + kStoredName;
  struct Case {
    std::string reply;
    std::string error;  // "" : the upload succeeds
  };
  const std::vector<Case> cases = {
      {"213 70000", ""},
      {"500 Unknown command.", ""},
      {"502 Command not implemented.", ""},
      {"213 69999",
       "O arquivo " + remote + " ficou na nuvem com 69999 bytes, mas o backup tem 70000 bytes"},
      {"213 0",
       "O arquivo " + remote + " ficou na nuvem com 0 bytes, mas o backup tem 70000 bytes"},
      {"550 Could not get file size.", "550 Could not get file size."},
      {"504 Command not implemented for that parameter.",
       "504 Command not implemented for that parameter."},
      {"213 70000 bytes", "Invalid reply to SIZE: 213 70000 bytes"},
      {"213 -70000", "Invalid reply to SIZE: 213 -70000"},
      {"213-70000\r\n213 End", "Invalid reply to SIZE: 213 70000 End"},
  };
  for (const auto& c : cases) {
    ScriptedFtpServer server;
    server.setListing("Padaria\r\n");
    server.answer("SIZE", c.reply);
    Window w;
    w.archive(70000);
    const std::string error = ErrorOf([&] {
      EnviarBackup(w.ctx, w.ftp, SettingsFor(server), w.dir.file("archive.zip"), "Padaria",
                   kStoredName);
    });
    EXPECT_EQ(error, c.error) << c.reply;
    w.ftp.Disconnect();
    server.waitUntilIdle();
    Lines tail = Wire({"STOR " + remote, "SIZE " + remote, "QUIT"});
    // Every failing reply adds a "DELE" of the copy between "SIZE" and "QUIT"; success and the 500
    // or 502 replies end straight after "SIZE".
    if (!c.error.empty())
      tail = Wire({"STOR " + remote, "SIZE " + remote, "DELE " + remote, "QUIT"});
    const Lines cmds = server.commands();
    ASSERT_GE(cmds.size(), tail.size());
    EXPECT_EQ(Lines(cmds.end() - static_cast<std::ptrdiff_t>(tail.size()), cmds.end()), tail)
        << c.reply;
  }
}

// Stores that refuse the empty "CWD ": the path "PWD" gives right after the login stands
// in for it, and two uploads go through.
TEST(Upload, AStoreThatRefusesTheEmptyCwdIsAskedPwdOnce) {
  // Replays of the two stores that refuse the empty "CWD "; only the proftpd replay answers "FEAT"
  // in a way that makes the client send "OPTS UTF8 ON".
  for (const auto kind : {test::FtpServerKind::Vsftpd, test::FtpServerKind::Proftpd}) {
    test::ReplayedFtpStore store(kind);
    const bool proftpd = kind == test::FtpServerKind::Proftpd;
    Window w;
    const std::string first = w.archive(70000);
    EnviarBackup(w.ctx, w.ftp, store.settings(), w.dir.file("archive.zip"), "Padaria", kStoredName);
    store.peer().waitUntilIdle();
    Lines expected = Wire({"HOST 127.0.0.1", "USER backup", "PASS pw-16-characters", "FEAT"});
    if (proftpd) expected.push_back("OPTS UTF8 ON\r\n");
    // After the refused "CWD ", "PWD" names the login folder and "CWD /home/backup" takes the
    // empty argument's place, both before the listing and before the store.
    for (const auto& l : Wire({"TYPE I", "SYST", "TYPE I", "CWD ", "PWD", "CWD /home/backup",
                               "TYPE A", "PASV", "NLST", "TYPE I", "CWD /home/backup",
                               "MKD Padaria/", "PASV", std::string("STOR Padaria/") + kStoredName,
                               std::string("SIZE Padaria/") + kStoredName, "QUIT"}))
      expected.push_back(l);
    EXPECT_EQ(store.peer().commands(), expected) << proftpd;

    // The next run finds the folder: no "MKD", and the second copy beside the first.
    const std::string second = w.archive(500);
    EnviarBackup(w.ctx, w.ftp, store.settings(), w.dir.file("archive.zip"), "Padaria",
                 "BD_2024_03_06_021500.zip");
    const auto files = store.files();
    EXPECT_EQ(files.at(std::string("Padaria/") + kStoredName), first);
    EXPECT_EQ(files.at("Padaria/BD_2024_03_06_021500.zip"), second);
    const Lines cmds = store.peer().commands();
    // Across both runs "MKD" went out once and "PWD" twice, so the folder found by the second
    // listing is not made again, and the login folder is asked again on each new connection.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "MKD Padaria/\r\n"), 1);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "PWD\r\n"), 2);  // once per login
  }
}

// ---- progress display ----

TEST(ProgressDisplay, AnUploadOf100000BytesInPiecesOf32768) {
  // The archive goes out in pieces of 32768 bytes: 32768, 65536 and 98304 of 100000 give 32, 65
  // and 98 percent, truncated, and the last piece gives 100.
  ScriptedFtpServer server;
  server.setListing("Padaria\r\n");
  Window w;
  w.archive(100000);
  EnviarBackup(w.ctx, w.ftp, SettingsFor(server), w.dir.file("archive.zip"), "Padaria",
               kStoredName);
  // The listing comes first: WorkMax is still 0, so it only ends with the success text.
  EXPECT_EQ(w.window.statuses,
            (Lines{"Transferencia realizada com sucesso!", "Transferindo arquivo 32%",
                   "Transferindo arquivo 65%", "Transferindo arquivo 98%",
                   "Transferindo arquivo 100%", "Transferencia realizada com sucesso!"}));
  // Zeros come from the listing's begin and end and from the upload's begin; the last zero is the
  // upload's end.
  EXPECT_EQ(w.window.progress, (std::vector<int>{0, 0, 0, 32, 65, 98, 100, 0}));
  EXPECT_EQ(w.ctx.WorkMax.load(), 100000);
}

TEST(ProgressDisplay, AListingIsMeasuredAgainstTheLastUpload) {
  ScriptedFtpServer server;
  // 5000 bytes of listing against the 2000 bytes that the upload leaves in WorkMax.
  server.setListing(std::string(5000, 'n'));
  Window w;
  w.archive(2000);
  EnviarBackup(w.ctx, w.ftp, SettingsFor(server), w.dir.file("archive.zip"), "Padaria",
               kStoredName);
  ASSERT_EQ(w.ctx.WorkMax.load(), 2000);
  w.window.statuses.clear();
  w.window.progress.clear();

  // A listing of 5000 bytes after an upload of 2000 bytes: 250 computed, 100 shown.
  w.ftp.Connect(SettingsFor(server));
  Lines lines;
  w.ftp.List(lines);
  w.ftp.Disconnect();
  ASSERT_GE(w.window.statuses.size(), 2u);
  EXPECT_EQ(w.window.statuses.back(), "Transferencia realizada com sucesso!");
  EXPECT_EQ(w.window.statuses[w.window.statuses.size() - 2], "Transferindo arquivo 100%");
  // 5000 * 100 / 2000 would give 250, but the bar never goes above 100.
  for (int p : w.window.progress) EXPECT_LE(p, 100);
  EXPECT_EQ(w.window.progress.front(), 0);
  EXPECT_EQ(w.window.progress.back(), 0);
  EXPECT_EQ(w.ctx.WorkMax.load(), 2000);  // a listing never sets it
}

TEST(ProgressDisplay, HandlersFollowThePercentageRule) {
  struct Case {
    std::int64_t workMax;
    std::int64_t soFar;
    std::string status;  // "" when the label must stay as it was
    int bar;             // -1 when the bar must stay as it was
  };
  // Percentages truncate: 3000 of 1000000 shows 0, 2 of 3 shows 66, and 2^40 - 1 of 2^40 shows 99;
  // a WorkMax of zero or below leaves both label and bar untouched.
  const std::vector<Case> cases = {
      {100000, 32768, "Transferindo arquivo 32%", 32},
      {100000, 100000, "Transferindo arquivo 100%", 100},
      {1000000, 3000, "Transferindo arquivo 0%", 0},
      {2000, 5000, "Transferindo arquivo 100%", 100},
      {3, 1, "Transferindo arquivo 33%", 33},
      {3, 2, "Transferindo arquivo 66%", 66},
      // 64-bit: a 5 GiB archive does not overflow.
      {5LL << 30, (5LL << 30) / 2, "Transferindo arquivo 50%", 50},
      {(1LL << 40), (1LL << 40) - 1, "Transferindo arquivo 99%", 99},
      {0, 5000, "", -1},
      {-1, 5000, "", -1},
  };
  for (const auto& c : cases) {
    Window w;
    w.ctx.WorkMax = c.workMax;
    // Work gives the same display whether the bytes are read or written.
    for (WorkMode mode : {WorkMode::Read, WorkMode::Write}) {
      w.window.statuses.clear();
      w.window.progress.clear();
      IdFTP1Work(w.ctx, mode, c.soFar);
      EXPECT_EQ(w.window.statuses, c.status.empty() ? Lines{} : Lines{c.status})
          << c.workMax << " " << c.soFar;
      EXPECT_EQ(w.window.progress, c.bar < 0 ? std::vector<int>{} : std::vector<int>{c.bar});
    }
  }

  Window w;
  w.ctx.WorkMax = 777;
  // A read begin keeps the WorkMax of the last upload, which is why listings are measured against
  // it; a write begin replaces it with the size given.
  IdFTP1WorkBegin(w.ctx, WorkMode::Read, 0);
  EXPECT_EQ(w.ctx.WorkMax.load(), 777);
  IdFTP1WorkBegin(w.ctx, WorkMode::Write, 4096);
  EXPECT_EQ(w.ctx.WorkMax.load(), 4096);
  // Each begin resets the bar to 0 but writes no text; each end, in either mode, writes the
  // success text and zeroes the bar.
  EXPECT_EQ(w.window.progress, (std::vector<int>{0, 0}));
  EXPECT_TRUE(w.window.statuses.empty());
  for (WorkMode mode : {WorkMode::Read, WorkMode::Write}) IdFTP1WorkEnd(w.ctx, mode);
  EXPECT_EQ(w.window.statuses, (Lines{"Transferencia realizada com sucesso!",
                                      "Transferencia realizada com sucesso!"}));
  EXPECT_EQ(w.window.progress, (std::vector<int>{0, 0, 0, 0}));
}

TEST(StoreAccountFromDeploy, TakesTheAccountAndRequiresHostAndUser) {
  DeploySettings d;
  d.ftpHost = "store.example.com";
  d.ftpPort = 2121;
  d.ftpUser = "acme";
  // Leading and trailing spaces must survive, so the password is copied without trimming.
  d.ftpPassword = " sixteen chars! ";
  const StoreAccount s = StoreAccountFrom(d);
  EXPECT_EQ(s.host, "store.example.com");
  EXPECT_EQ(s.port, 2121);
  EXPECT_EQ(s.user, "acme");
  EXPECT_EQ(s.password, " sixteen chars! ");
  // The reply timeout is 60 seconds whatever the deploy settings hold.
  EXPECT_EQ(s.replyTimeoutSeconds, 60);
  d.ftpHost.clear();
  // An empty host or an empty user throws Error instead of producing an account.
  EXPECT_THROW(StoreAccountFrom(d), Error);
  d.ftpHost = "h";
  d.ftpUser.clear();
  EXPECT_THROW(StoreAccountFrom(d), Error);
}

}  // namespace
}  // namespace mirevo
