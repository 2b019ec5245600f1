#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/WindowPort.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "support/HostProgram.h"

namespace mirevo::test {

// A fresh folder under the test run's folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // With a trailing separator.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// Keeps a file or folder from being changed while it lives, as another program holding
// a file open, or a folder without write rights, would: no entry of the folder can be
// added, deleted or renamed, and the file itself can be neither deleted nor replaced
// (a file inside the folder can still be written). It uses the immutable flag where the
// process may set it (root on ext4 and the like), else, for a folder, mode 0555; on
// Windows a file is held open without sharing. held() is false where neither works; the
// test is skipped then.
class Unchangeable {
 public:
  explicit Unchangeable(const std::string& path);
  ~Unchangeable();
  Unchangeable(const Unchangeable&) = delete;
  Unchangeable& operator=(const Unchangeable&) = delete;
  bool held() const { return immutable_ || modeChanged_; }

 private:
  std::string path_;
  bool immutable_ = false;
  bool modeChanged_ = false;
  unsigned mode_ = 0;
  void* handle_ = nullptr;  // Windows: the file held open
};

// A clock that tests set by hand.
class FakeClock final : public Clock {
 public:
  LocalDateTime now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  std::int64_t steadyMilliseconds() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return steady_;
  }
  // The wall clock is set, as an operator or a time service sets it: no time passes.
  void set(const LocalDateTime& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = t;
  }
  // Time passes until the wall clock reads t (not earlier than now).
  void passTo(const LocalDateTime& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto instant = [](const LocalDateTime& x) {
      return x.dayNumber() * 86400000 + x.millisecondsOfDay();
    };
    steady_ += instant(t) - instant(now_);
    now_ = t;
  }
  static LocalDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    return LocalDateTime{y, mo, d, h, mi, s, ms};
  }

 private:
  mutable std::mutex mutex_;
  LocalDateTime now_{2024, 3, 5, 2, 15, 0, 0};
  std::int64_t steady_ = 0;
};

// A window that records what the operations show.
class RecordingWindow : public WindowPort {
 public:
  void setStatus(const std::string& text) override;
  void setProgress(int percent) override;
  void clearLog() override;
  void appendLog(const std::string& line) override;
  void replaceLog(const std::vector<std::string>& lines) override;
  void setLastBackup(const std::string& date, const std::string& time) override;
  std::string lastBackupDate() const override;
  std::string lastBackupTime() const override;
  void setBackupAlert(const std::string& notice) override;
  void setHistory(const std::vector<HistoryRow>& rows) override;
  void setCompanyLabel(const std::string& text) override;
  void setCaption(const std::string& text) override;
  void setFirstColumnWidth(int pixels) override;
  bool backupEnabled() const override;
  void setBackupEnabled(bool checked) override;
  bool alertEnabled() const override;
  void setAlertEnabled(bool checked) override;
  std::string scheduledTimeText() const override;
  void setScheduledTimeText(const std::string& text) override;
  void showInfo(const std::string& text) override;
  void processMessages() override;
  void closeWindow() override;

  // What was shown, in order.
  mutable std::mutex mutex;
  std::vector<std::string> statuses;   // every status text
  std::vector<int> progress;           // every progress position
  std::vector<std::string> logLines;   // the log list as it stands
  std::vector<std::string> infoBoxes;  // every information box
  std::vector<HistoryRow> history;
  std::vector<std::string> alerts;  // every seven-day alert notice, empty when taken away
  std::string date = "Data", time = "Hora";
  std::string company = "Label2";
  std::string caption = "Sistema de backup";
  int firstColumnWidth = 0;
  bool enabled = false, alert = false;
  std::string timeText = "  :  ";
  int messagePumps = 0;
  bool closed = false;
};

// The test run's private MariaDB server.
struct TestServer {
  static int Port();
  static std::string RootPassword();
};

// The deploy.ini that the tests use: its password pieces, with pwd "12", give the test
// server's root password.
std::string TestDeployIni(const std::string& extra = "");
constexpr const char* kTestPasswordPrefix = "Qz4#Lm";
constexpr const char* kTestPwdDigits = "7391820465";

// A direct connection to the test server, for preparing and inspecting databases.
class SqlSession {
 public:
  explicit SqlSession(const std::string& database = "");
  ~SqlSession();
  SqlSession(const SqlSession&) = delete;
  SqlSession& operator=(const SqlSession&) = delete;
  void exec(const std::string& sql);
  // All rows of a query; NULL values are std::nullopt.
  std::vector<std::vector<std::optional<std::string>>> query(const std::string& sql);
  std::optional<std::string> scalar(const std::string& sql);

 private:
  void* mysql_;
};

// Creates (anew) a business database with the tables backup and mestre00 and one
// company row; returns its name.
std::string CreateBusinessDatabase(const std::string& name,
                                   const std::string& tradeName = "Padaria São João",
                                   bool withAlertColumn = true);

// The dump tool as it ships: Debian's /usr/bin/mysqldump on Linux; on Windows the
// stand-in of tests/windows/mysqldump.cpp, built as mysqldump.exe, which has the machine's
// mysqldump make the dump.
std::string ShippedDumpTool();

// A request that runs the test probe (tests/probe/probe.cpp) with the given commands, its
// output into outputFile, hidden.
ProcessRequest ProbeRequest(const std::vector<std::string>& commands,
                            const std::string& outputFile);

// True once the process with this id has ended (or is an ended child that nobody has
// reaped yet); polls at most about ten seconds.
bool EventuallyGone(const std::string& pid);
// Puts the shipped dump tool into the folder under the file name it ships with and returns
// its path.
std::string InstallDumpTool(const std::string& folder);
// Puts into the program folder a dump tool that writes at least `dumpBytes` bytes of dump,
// then `complaint` on its error output, and ends with `exitCode` (no single quote in the
// complaint). Returns the names of the files it put there.
std::vector<std::string> InstallFailingDumpTool(const std::string& folder, std::size_t dumpBytes,
                                                const std::string& complaint, int exitCode);

// Writes dravo.ini into the folder for the test server and the given database.
void WriteDravoIni(const std::string& folder, const std::string& database,
                   const std::string& extraServidor = "", const std::string& backupSection = "");

}  // namespace mirevo::test

namespace mirevo::test {
inline void RemoveFileOrIgnore(const std::string& path) { RemoveFile(path); }

// The operator's message of the error that the action raises; empty when it raises none.
inline std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace mirevo::test
