/*
 * Tests the activity log that AppContext::AddLog fills and that ActivityLog loads and saves. A
 * fixture builds an AppContext over a recording window, a fake clock fixed at one moment and a
 * temporary folder, so every line carries the same time stamp. The tests compare the shown lines,
 * the lines kept in memory and the exact bytes of a save. They also cover the encoding a loaded
 * file brings with it and what a failed save leaves behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/Error.h"
#include "db/Database.h"
#include "platform/Files.h"
#include "state/ActivityLog.h"
#include "state/AppContext.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::FakeClock;
using test::ReadFile;
using test::RecordingWindow;
using test::TempDir;
using test::WriteFile;

struct LogFixture : ::testing::Test {
  TempDir dir;
  RecordingWindow window;
  FakeClock clock;
  Database db;
  AppContext ctx{window, clock, db, dir.path()};
  LogFixture() {
    ctx.vdir = dir.path();
    // The fixed time gives every line the same day/month/year hour:minute:second stamp.
    clock.set(FakeClock::At(2024, 3, 5, 22, 0, 1));
  }
};

// A line is formed and shown; no line saves the file by its text (the backup run saves it
// at its end), and the save writes every line in the legacy code page.
TEST_F(LogFixture, AddLogFormsTheLineAndTheSaveWritesEveryLine) {
  ctx.AddLog("INICIO BACKUP");
  ctx.AddLog("fim backup");
  ctx.AddLog("Não foi possível: ação — “日本”");
  ctx.AddLog("FIM BACKUP");
  // Adding lines writes no log file by itself.
  EXPECT_FALSE(FileExists(dir.file(kActivityLogFileName)));
  ASSERT_EQ(window.logLines.size(), 4u);
  EXPECT_EQ(window.logLines[0], "05/03/2024 22:00:01 - INICIO BACKUP");
  EXPECT_EQ(window.logLines[2], "05/03/2024 22:00:01 - Não foi possível: ação — “日本”");
  EXPECT_EQ(ctx.log.lines(), window.logLines);
  ctx.log.save(dir.file("backup.log"));
  // In the legacy code page each line ends in CR LF, and characters the code page lacks, such as
  // the two ideographs, are written as '?'.
  EXPECT_EQ(ReadFile(dir.file("backup.log")),
            "05/03/2024 22:00:01 - INICIO BACKUP\r\n"
            "05/03/2024 22:00:01 - fim backup\r\n"
            "05/03/2024 22:00:01 - N\xE3o foi poss\xEDvel: a\xE7\xE3o \x97 \x93??\x94\r\n"
            "05/03/2024 22:00:01 - FIM BACKUP\r\n");
}

TEST_F(LogFixture, LoadingKeepsTheFilesEncodingForLaterSaves) {
  // A file that starts with a byte-order mark is saved again with the same mark and encoding. A
  // file without one, whether it has LF, a lone CR or no final break, is saved in the legacy code
  // page with CR LF after every line. An empty file stays empty.
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
    std::string savedPrefix;  // the next save starts with these bytes
  } cases[] = {
      {"\xEF\xBB\xBF"
       "a\xC3\xA7\xC3\xA3o\r\nb\r\n",
       {"ação", "b"},
       "\xEF\xBB\xBF"
       "a\xC3\xA7"},
      {std::string("\xFF\xFE"
                   "a\0\r\0\n\0",
                   8),
       {"a"},
       std::string("\xFF\xFE"
                   "a\0",
                   4)},
      {std::string("\xFE\xFF"
                   "\0a\0\n",
                   6),
       {"a"},
       std::string("\xFE\xFF\0a", 4)},
      {"x\ny\n\nz", {"x", "y", "", "z"}, "x\r\ny\r\n\r\nz\r\n"},
      {"S\xE3o\r", {"São"}, "S\xE3o\r\n"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    WriteFile(dir.file("backup.log"), c.bytes);
    ActivityLog log;
    log.load(dir.file("backup.log"));
    EXPECT_EQ(log.lines(), c.lines);
    log.save(dir.file("backup.log"));
    EXPECT_EQ(ReadFile(dir.file("backup.log")).substr(0, c.savedPrefix.size()), c.savedPrefix);
  }
}

TEST_F(LogFixture, AFailedSaveRaisesAndLeavesTheOldFileWhole) {
  WriteFile(dir.file("backup.log"), "antigo\r\n");
  ctx.AddLog("INICIO BACKUP");
  // The folder does not exist, so the save raises, and the old file beside it is untouched.
  EXPECT_THROW(ctx.log.save(dir.file("naoexiste/backup.log")), Error);
  EXPECT_EQ(ReadFile(dir.file("backup.log")), "antigo\r\n");

  // A read-only backup.log is not replaced behind its back.
  ::chmod(dir.file("backup.log").c_str(), 0444);
  // A read-only log is refused with the system's reason rather than replaced.
  EXPECT_EQ(test::ErrorOf([&] { ctx.log.save(dir.file("backup.log")); }),
            "Cannot create file \"" + dir.file("backup.log") + "\". Permission denied");
  EXPECT_EQ(ReadFile(dir.file("backup.log")), "antigo\r\n");
}

}  // namespace
}  // namespace mirevo
