#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "db/Database.h"
#include "frontend/Session.h"
#include "platform/Files.h"
#include "state/ActivityLog.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::TempDir;

// Built from the program folder alone: the database's built-in parameters take deploy.ini's
// prefix, and the folder is the one the operations use.
TEST(Session, IsBuiltFromTheProgramFolder) {
  TempDir dir;
  test::WriteFile(dir.file("deploy.ini"), test::TestDeployIni());
  test::RecordingWindow window;
  test::FakeClock clock;
  Session session(window, {dir.path(), &clock});
  EXPECT_EQ(session.folder(), dir.path());
  EXPECT_EQ(&session.context().clock, &clock);
  EXPECT_EQ(&session.context().window, &window);
  const auto& params = session.context().database.params();
  EXPECT_NE(
      std::find(params.begin(), params.end(), std::string("Password=") + test::kTestPasswordPrefix),
      params.end());

  // A folder given without its separator gets the system's.
  const std::string bareFolder = dir.path().substr(0, dir.path().size() - 1);
  Session bare(window, {bareFolder, &clock});
  EXPECT_EQ(bare.folder(), bareFolder + PathSeparator());

  // The store and the web client are the session's: each run gets the same ones.
  BackupServices first = session.services(7);
  BackupServices second = session.services();
  EXPECT_EQ(&first.store, &second.store);
  EXPECT_EQ(&first.web, &second.web);
  EXPECT_EQ(first.pauseMilliseconds, 7);
}

// A malformed deploy.ini does not stop the session: the operation that needs it tells.
TEST(Session, AMalformedDeployIniIsLeftToTheOperations) {
  TempDir dir;
  test::WriteFile(dir.file("deploy.ini"), "[database]\r\npwd_digits=12x\r\n");
  test::RecordingWindow window;
  std::unique_ptr<Session> session;
  EXPECT_NO_THROW(session = std::make_unique<Session>(window, Session::Options{dir.path()}));
  EXPECT_EQ(session->context().database.params()[1], "Password=");
}

// One rule for every front end: the file's lines and its encoding are the log's; no file
// is no log; the saves keep the loaded encoding.
TEST(Session, LoadsTheActivityLogWithItsEncoding) {
  TempDir dir;
  test::RecordingWindow window;
  Session session(window, Session::Options{dir.path()});
  EXPECT_FALSE(session.loadActivityLog());
  EXPECT_TRUE(session.context().log.lines().empty());

  const std::string bytes = ActivityLog::Encode({"linha um", "Conexão"}, LogEncoding::Utf16LeBom);
  test::WriteFile(dir.file("backup.log"), bytes);
  EXPECT_TRUE(session.loadActivityLog());
  EXPECT_EQ(session.context().log.lines(), (std::vector<std::string>{"linha um", "Conexão"}));
  EXPECT_EQ(session.context().log.encoding(), LogEncoding::Utf16LeBom);
  session.context().log.save(dir.file("backup.log"));
  EXPECT_EQ(test::ReadFile(dir.file("backup.log")), bytes);
}

}  // namespace
}  // namespace mirevo
