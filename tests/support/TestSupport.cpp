/*
 * Gathers the helpers that the tests share: fresh folders under the test run's folder, whole-file
 * reads and writes, a window that records every call under one mutex, and access to the run's
 * private MariaDB server, whose port and root password are read from files in the run folder.
 * SqlSession connects to that server as root over TCP, and CreateBusinessDatabase uses it to build
 * a business database from nothing. The dump-tool helpers put a working or a failing mysqldump
 * into a program folder, WriteDravoIni points that folder at the test server, and EventuallyGone
 * polls the system until a process has ended.
 */
#include "support/TestSupport.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/Paths.h"

namespace mirevo::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const std::string base = std::string(MIREVO_TEST_RUN_DIR) + "/tmp/";
  fs::create_directories(FileSystemPath(base));
  // Seeded once per process from both the random device and the steady clock, so two test programs
  // started together are unlikely to draw the same names; all TempDir objects share it, hence the
  // mutex below.
  static std::mt19937_64 random(
      std::random_device{}() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  static std::mutex randomMutex;
  // A name clash with an existing folder only costs another draw; after 100 clashes the
  // constructor throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "t-";
    {
      std::lock_guard<std::mutex> lock(randomMutex);
      // The draw picks one of the 36 characters by index, e.g. a draw of 37 gives 37 % 36 = 1, the
      // letter 'b'.
      for (int i = 0; i < 8; ++i) name += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    }
    // Created only when new, so parallel test programs never share a folder.
    if (fs::create_directory(FileSystemPath(base + name))) {
      // Kept with a trailing slash, so file(name) is plain concatenation.
      path_ = base + name + "/";
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder under " + base);
}

TempDir::~TempDir() {
#ifdef _WIN32
  // Under Wine a link of the machine looks like the file or folder it names, and deleting
  // it deletes what it names: only the machine's rm removes the link itself (and read-only
  // files). A folder it could not remove stays, named, rather than be deleted through Wine.
  try {
    // Only exit code 0 counts as removed; an exception from RunCommand is swallowed, since a
    // destructor must not throw, and the folder is then reported on stderr instead.
    if (RunCommand("rm -rf '" + path_ + "'") == 0) return;
  } catch (const std::exception&) {
  }
  std::fprintf(stderr, "the test folder %s was not removed\n", path_.c_str());
#else
  std::error_code ec;
  // The error lands in ec and is ignored, so a folder that cannot be removed never makes the
  // destructor throw.
  fs::remove_all(FileSystemPath(path_), ec);
#endif
}

void WriteFile(const std::string& path, const std::string& content) {
  // Binary and truncating, so the content replaces any earlier file byte for byte.
  std::ofstream out(FileSystemPath(path), std::ios::binary | std::ios::trunc);
  out << content;
  // The stream state is checked only after writing, so both a failed open and a failed write end
  // up here.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(FileSystemPath(path), std::ios::binary);
  // A missing file throws; an empty one gives an empty string.
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- RecordingWindow ----

#define LOCKED std::lock_guard<std::mutex> lock(mutex)

// Every member takes the public mutex, so a test thread that locks the same mutex can read the
// recorded fields while an operation writes them on another thread.
void RecordingWindow::setStatus(const std::string& text) {
  LOCKED;
  statuses.push_back(text);
}
void RecordingWindow::setProgress(int percent) {
  LOCKED;
  progress.push_back(percent);
}
void RecordingWindow::clearLog() {
  LOCKED;
  logLines.clear();
}
void RecordingWindow::appendLog(const std::string& line) {
  LOCKED;
  logLines.push_back(line);
}
void RecordingWindow::replaceLog(const std::vector<std::string>& lines) {
  LOCKED;
  logLines = lines;
}
// The two getters below read these back, starting from the initial "Data" and "Hora".
void RecordingWindow::setLastBackup(const std::string& d, const std::string& t) {
  LOCKED;
  date = d;
  time = t;
}
std::string RecordingWindow::lastBackupDate() const {
  LOCKED;
  return date;
}
std::string RecordingWindow::lastBackupTime() const {
  LOCKED;
  return time;
}
void RecordingWindow::setBackupAlert(const std::string& notice) {
  LOCKED;
  alerts.push_back(notice);
}
void RecordingWindow::setHistory(const std::vector<HistoryRow>& rows) {
  LOCKED;
  history = rows;
}
void RecordingWindow::setCompanyLabel(const std::string& text) {
  LOCKED;
  company = text;
}
void RecordingWindow::setCaption(const std::string& text) {
  LOCKED;
  caption = text;
}
void RecordingWindow::setFirstColumnWidth(int pixels) {
  LOCKED;
  firstColumnWidth = pixels;
}
bool RecordingWindow::backupEnabled() const {
  LOCKED;
  return enabled;
}
void RecordingWindow::setBackupEnabled(bool checked) {
  LOCKED;
  enabled = checked;
}
bool RecordingWindow::alertEnabled() const {
  LOCKED;
  return alert;
}
void RecordingWindow::setAlertEnabled(bool checked) {
  LOCKED;
  alert = checked;
}
std::string RecordingWindow::scheduledTimeText() const {
  LOCKED;
  return timeText;
}
void RecordingWindow::setScheduledTimeText(const std::string& text) {
  LOCKED;
  timeText = text;
}
void RecordingWindow::showInfo(const std::string& text) {
  LOCKED;
  infoBoxes.push_back(text);
}
void RecordingWindow::processMessages() {
  LOCKED;
  // Only counts the call; no messages are processed.
  ++messagePumps;
}
void RecordingWindow::closeWindow() {
  LOCKED;
  closed = true;
}

#undef LOCKED

// ---- test server ----

namespace {
std::string ServerFile(const char* name) {
  // The value is the first whitespace-separated token of a file in the run folder's mariadb
  // directory; a missing or empty file throws with a hint to run through ctest.
  const std::string path = std::string(MIREVO_TEST_RUN_DIR) + "/mariadb/" + name;
  std::ifstream in(FileSystemPath(path));
  std::string value;
  if (!(in >> value))
    throw std::runtime_error("the test MariaDB is not running (no " + path +
                             "); run the tests through ctest");
  return value;
}
}  // namespace

// std::stoi throws when the file does not start with a number.
int TestServer::Port() { return std::stoi(ServerFile("port")); }
std::string TestServer::RootPassword() { return ServerFile("root-password"); }

std::string TestDeployIni(const std::string& extra) {
  // The extra text follows the CRLF after pwd_digits, so it starts a new key or section line.
  return std::string("[database]\r\npassword_prefix=") + kTestPasswordPrefix +
         "\r\npwd_digits=" + kTestPwdDigits + "\r\n" + extra;
}

SqlSession::SqlSession(const std::string& database) {
  MYSQL* m = mysql_init(nullptr);
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(m, "127.0.0.1", "root", TestServer::RootPassword().c_str(),
                          database.empty() ? nullptr : database.c_str(),
                          static_cast<unsigned>(TestServer::Port()), nullptr, 0)) {
    std::string err = mysql_error(m);
    // The handle is closed before throwing, because the destructor never runs for an object whose
    // constructor threw.
    mysql_close(m);
    throw std::runtime_error("test connection: " + err);
  }
  // utf8mb4 so that text such as the default trade name with its accented letters goes in and
  // comes back unchanged.
  mysql_set_character_set(m, "utf8mb4");
  mysql_ = m;
}

SqlSession::~SqlSession() { mysql_close(static_cast<MYSQL*>(mysql_)); }

void SqlSession::exec(const std::string& sql) {
  MYSQL* m = static_cast<MYSQL*>(mysql_);
  if (mysql_real_query(m, sql.c_str(), sql.size()) != 0)
    throw std::runtime_error("SQL failed: " + sql + ": " + mysql_error(m));
  // Any result set is fetched and freed at once, since the connection cannot run the next
  // statement while one is pending.
  if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
}

std::vector<std::vector<std::optional<std::string>>> SqlSession::query(const std::string& sql) {
  MYSQL* m = static_cast<MYSQL*>(mysql_);
  if (mysql_real_query(m, sql.c_str(), sql.size()) != 0)
    throw std::runtime_error("SQL failed: " + sql + ": " + mysql_error(m));
  std::vector<std::vector<std::optional<std::string>>> rows;
  MYSQL_RES* r = mysql_store_result(m);
  // A statement without a result set gives no rows.
  if (!r) return rows;
  const unsigned n = mysql_num_fields(r);
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    unsigned long* lengths = mysql_fetch_lengths(r);
    std::vector<std::optional<std::string>> values;
    for (unsigned i = 0; i < n; ++i) {
      if (row[i])
        values.emplace_back(std::string(row[i], lengths[i]));
      else
        values.emplace_back(std::nullopt);
    }
    rows.push_back(std::move(values));
  }
  mysql_free_result(r);
  return rows;
}

std::optional<std::string> SqlSession::scalar(const std::string& sql) {
  auto rows = query(sql);
  // A query with no rows and a first value that is NULL both give nullopt, so the two cannot be
  // told apart.
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

std::string CreateBusinessDatabase(const std::string& name, const std::string& tradeName,
                                   bool withAlertColumn) {
  // Connected without a database, so DROP and CREATE work whether or not the database exists; the
  // USE after them makes the tables land in it.
  SqlSession s;
  s.exec("DROP DATABASE IF EXISTS `" + name + "`");
  s.exec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4");
  s.exec("USE `" + name + "`");
  s.exec(
      "CREATE TABLE backup (bac_codigo INT AUTO_INCREMENT PRIMARY KEY, bac_data DATE NULL, "
      "bac_hora TIME NULL, bac_computador VARCHAR(30) NULL, bac_arquivo VARCHAR(100) NULL, "
      "bac_status CHAR(1) NULL, bac_mensagem TEXT NULL)");
  s.exec(std::string("CREATE TABLE mestre00 (mes_id VARCHAR(20) NULL, mes_nome_fantasia "
                     "VARCHAR(100) NULL, mes_razao_social VARCHAR(100) NULL") +
         (withAlertColumn ? ", Mes_avisa_backup VARCHAR(1) NULL" : "") + ")");
  // The trade name goes into a single-quoted literal as it stands, so it must hold no single
  // quote.
  s.exec("INSERT INTO mestre00 (mes_id, mes_nome_fantasia, mes_razao_social) VALUES ('abc', '" +
         tradeName + "', 'Empresa de Teste Ltda')");
  return name;
}

std::string ShippedDumpTool() {
#ifdef _WIN32
  return MIREVO_DUMP_STANDIN;
#else
  return "/usr/bin/mysqldump";
#endif
}

std::string InstallDumpTool(const std::string& folder) {
  const std::string shipped = ShippedDumpTool();
  // The tool keeps the shipped file name, e.g. "/usr/bin/mysqldump" gives folder + "mysqldump".
  const std::string tool = folder + Utf8Path(FileSystemPath(shipped).filename());
#ifdef _WIN32
  fs::copy_file(FileSystemPath(shipped), FileSystemPath(tool),
                fs::copy_options::overwrite_existing);
#else
  // A symbolic link throws when the name already exists in the folder.
  fs::create_symlink(shipped, tool);
#endif
  return tool;
}

std::vector<std::string> InstallFailingDumpTool(const std::string& folder, std::size_t dumpBytes,
                                                const std::string& complaint, int exitCode) {
  const std::string tool = ExecutableFileName("mysqldump");
  std::error_code ignored;
  // Any earlier tool is removed first, because copy_file without overwrite throws on an existing
  // file.
  fs::remove(FileSystemPath(folder + tool), ignored);
#ifdef _WIN32
  // The probe program, told what to do by the file beside it.
  fs::copy_file(FileSystemPath(MIREVO_TEST_PROBE), FileSystemPath(folder + tool));
  // Each line of the probe file is a key, a colon and its value, telling the probe what to write
  // and how to end.
  WriteFile(folder + "mysqldump.probe",
            "out:-- partial dump\noutbytes:" + std::to_string(dumpBytes) + "\nerr:" + complaint +
                "\nexit:" + std::to_string(exitCode) + "\n");
  return {tool, "mysqldump.probe"};
#else
  // od writes three bytes of text for each byte it reads.
  WriteFile(folder + tool, "#!/bin/sh\necho '-- partial dump'\nhead -c " +
                               std::to_string(dumpBytes / 2 + 1) + " /dev/urandom | od -x\necho '" +
                               complaint + "' >&2\nexit " + std::to_string(exitCode) + "\n");
  // Mode 0755, so the script can be run as a program.
  fs::permissions(folder + tool, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  return {tool};
#endif
}

void WriteDravoIni(const std::string& folder, const std::string& database,
                   const std::string& extraServidor, const std::string& backupSection) {
  std::string ini =
      "[SERVIDOR]\r\nusuario=root\r\npassword=dravo\r\npwd=12\r\ndatabase=" + database +
      "\r\nnome=127.0.0.1\r\nporta=" + std::to_string(TestServer::Port()) + "\r\n" + extraServidor;
  // The BACKUP section is written only when backupSection has text.
  if (!backupSection.empty()) ini += "[BACKUP]\r\n" + backupSection;
  WriteFile(folder + "dravo.ini", ini);
}

ProcessRequest ProbeRequest(const std::vector<std::string>& commands,
                            const std::string& outputFile) {
  ProcessRequest request;
  request.program = MIREVO_TEST_PROBE;
  request.arguments = commands;
  request.outputFile = outputFile;
  request.show = ShowMode::Hidden;
  return request;
}

// True once the process with this id has ended (or is an ended child that nobody has
// reaped yet); polls at most about ten seconds.
bool EventuallyGone(const std::string& pid) {
  // 1000 rounds of 10 ms sleeps give the roughly ten seconds.
  for (int i = 0; i < 1000; ++i) {
#ifdef _WIN32
    // OpenProcess fails once no process has that id, which counts as ended; std::stoul throws on a
    // pid that is not a number.
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, std::stoul(pid));
    if (!process) return true;
    // A zero timeout only tests whether the process object is already signalled, that is, ended.
    const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    if (ended) return true;
#else
    // Gone once reaped (no entry left) or ended and waiting to be reaped (state Z).
    std::ifstream statFile("/proc/" + pid + "/stat");
    // A missing stat file reads as an empty string, which counts as reaped.
    const std::string stat((std::istreambuf_iterator<char>(statFile)),
                           std::istreambuf_iterator<char>());
    // The state follows the last ')' because the command name in parentheses may itself hold ')'
    // or blanks, e.g. "12 (a) b) Z 1" gives the state "Z" two characters after that parenthesis.
    const auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z"))
      return true;
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace mirevo::test
