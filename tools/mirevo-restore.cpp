// The maker's tool for bringing a copy back.
//
//   mirevo-restore list --deploy <deploy.ini> --empresa <trade name or company folder>
//       the copies of the company on the store, newest first, with date and size.
//   mirevo-restore check <copy> [--identity <file>] [--deploy <deploy.ini>] [--out <file.sql>]
//       reads the copy from start to end and proves it whole: the decryption of every
//       chunk (a .age copy, with the maker's age identity), every CRC-32 and size of the
//       ZIP, and a dump that ends with the dump tool's completion line.
//   mirevo-restore load <copy> --database <new> [--host H] [--port P] [--user U]
//                       [--password-stdin] [--replace] [--client <mariadb>] [--identity F]
//                       [--deploy F] [--out <file.sql>]
//       everything check does, streamed into a new database through the MariaDB/MySQL
//       client, with its progress, then the restored tables and their rows.
//
// <copy> is a local file or store:<company folder>/<name>, where the name may be "latest",
// fetched with the store settings of deploy.ini (FTPS included). Nothing is written to the
// disk unless --out asks for the dump: it streams through memory. The password of the
// database comes from the standard input (--password-stdin), never from the command line,
// and reaches the client the way the dump tool gets its own.
// Exit code 0 when all holds; 1 and the reason otherwise; 2 for a wrong command line.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <filesystem>

#include "platform/Paths.h"
#define MIREVO_ISATTY _isatty
#define MIREVO_FILENO _fileno
#else
#include <unistd.h>
#define MIREVO_ISATTY isatty
#define MIREVO_FILENO fileno
#endif

#include "backup/Age.h"
#include "backup/DumpTool.h"
#include "backup/Restore.h"
#include "backup/ZipReader.h"
#include "core/Error.h"
#include "db/Database.h"
#include "db/History.h"
#include "offsite/OffsiteStore.h"
#include "platform/FileStreams.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "settings/Deploy.h"

namespace {

using mirevo::Error;
using SteadyClock = std::chrono::steady_clock;

int Usage() {
  std::cerr
      << "uso: mirevo-restore list --deploy <deploy.ini> --empresa <nome fantasia ou pasta>\n"
         "     mirevo-restore check <cópia> [--identity <arquivo>] [--deploy <deploy.ini>] "
         "[--out <arquivo.sql>]\n"
         "     mirevo-restore load <cópia> --database <banco novo> [--host H] [--port P] "
         "[--user U]\n"
         "                         [--password-stdin] [--replace] [--client <mariadb>] "
         "[--identity <arquivo>]\n"
         "                         [--deploy <deploy.ini>] [--out <arquivo.sql>]\n"
         "  <cópia>: um arquivo, ou store:<pasta da empresa>/<nome> (latest: a mais nova)\n";
  return 2;
}

struct Options {
  std::string command;
  std::string copy;
  std::optional<std::string> identity;
  std::string deploy = "deploy.ini";
  std::string empresa;
  std::string host = "127.0.0.1";
  std::string port = "3306";
  std::string user = "root";
  std::string database;
  bool passwordStdin = false;
  bool replace = false;
  std::string out;
  std::string client;
};

// "1,5 MiB": sizes as the technician reads them.
std::string Mebibytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  std::string s = text;
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

// "1.234.567": whole numbers with the thousands marked.
std::string Grouped(std::uint64_t value) {
  std::string digits = std::to_string(value);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<std::size_t>(i), ".");
  return digits;
}

// The progress of reading the copy: bytes of the copy, percent, speed and time left, on
// the error output: one line rewritten on a terminal, a line every few seconds elsewhere.
class Progress {
 public:
  Progress(const char* action, std::uint64_t total)
      : action_(action), total_(total), terminal_(MIREVO_ISATTY(MIREVO_FILENO(stderr)) != 0) {}
  void add(std::size_t bytes) { done_ += bytes; }
  void show(bool last = false) {
    const auto now = SteadyClock::now();
    if (!last && now - shown_ < (terminal_ ? std::chrono::milliseconds(500) : std::chrono::seconds(5)))
      return;
    shown_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double done = static_cast<double>(done_.load());
    std::string line = std::string(action_) + ": " + Mebibytes(done);
    if (total_ > 0) {
      line += " de " + Mebibytes(static_cast<double>(total_)) + " (" +
              std::to_string(static_cast<int>(100.0 * done / static_cast<double>(total_))) + "%)";
    }
    if (seconds > 0.2) {
      const double speed = done / seconds;
      line += ", " + Mebibytes(speed) + "/s";
      if (total_ > 0 && speed > 0 && !last) {
        const long left = static_cast<long>((static_cast<double>(total_) - done) / speed + 0.5);
        char text[64];
        std::snprintf(text, sizeof text, ", faltam %ld:%02ld", left / 60, left % 60);
        line += text;
      }
    }
    if (terminal_)
      std::cerr << "\r" << line << "    " << (last ? "\n" : "") << std::flush;
    else
      std::cerr << line << "\n" << std::flush;
  }

 private:
  const char* action_;
  std::uint64_t total_;
  bool terminal_;
  std::atomic<std::uint64_t> done_{0};
  SteadyClock::time_point start_ = SteadyClock::now();
  SteadyClock::time_point shown_ = SteadyClock::now();
};

// Hears nothing: the restore shows its own progress.
class QuietListener final : public mirevo::TransferListener {
 public:
  void workBegin(mirevo::WorkMode, std::int64_t) override {}
  void work(mirevo::WorkMode, std::int64_t) override {}
  void workEnd(mirevo::WorkMode) override {}
};

// The store of deploy.ini, logged in.
struct StoreSession {
  QuietListener listener;
  std::unique_ptr<mirevo::OffsiteStore> store = mirevo::MakeOffsiteStore(&listener);
  mirevo::StoreAccount account;

  explicit StoreSession(const std::string& deployPath) {
    if (!mirevo::FileExists(deployPath))
      throw Error("Arquivo de configuração não encontrado: " + deployPath);
    account = mirevo::StoreAccountFrom(mirevo::DeploySettings::LoadFile(deployPath));
    connect();
  }
  ~StoreSession() { store->Disconnect(); }
  void connect() { store->Connect(account); }
  // The company folder made current; a folder the store does not have is named.
  void enter(const std::string& folder) {
    store->ChangeDir("");
    try {
      store->ChangeDir(folder);
    } catch (const mirevo::StoreRefusal&) {
      throw Error("A pasta \"" + folder + "\" não existe no servidor.");
    }
  }
  std::vector<mirevo::StoredCopy> copies() {
    std::vector<std::string> lines;
    store->List(lines);
    return mirevo::StoredCopies(lines);
  }
};

// Where the copy's bytes come from, counted as they are read.
class CopySource {
 public:
  virtual ~CopySource() = default;
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  // The copy's size; 0 when unknown.
  virtual std::uint64_t size() const = 0;
  virtual const std::string& name() const = 0;
};

class LocalCopy final : public CopySource {
 public:
  explicit LocalCopy(const std::string& path) : file_(path), size_(mirevo::FileSize(path)) {}
  std::size_t read(char* buffer, std::size_t size) override { return file_.read(buffer, size); }
  std::uint64_t size() const override { return size_ > 0 ? static_cast<std::uint64_t>(size_) : 0; }
  const std::string& name() const override { return file_.path(); }

 private:
  mirevo::InputFile file_;
  long long size_;
};

// A stored copy, downloaded on a thread of its own while it is read, through a bounded
// queue (memory stays flat). A download cut short resumes where it stopped (REST), on a
// new connection, a few times.
class StoreCopy final : public CopySource {
 public:
  StoreCopy(const std::string& deployPath, const mirevo::CopyLocation& location)
      : session_(deployPath), folder_(location.folder) {
    session_.enter(folder_);
    name_ = location.name;
    if (name_ == "latest") {
      const auto copies = session_.copies();
      if (copies.empty()) throw Error("A pasta \"" + folder_ + "\" não tem cópias.");
      name_ = copies.front().name;
    }
    shown_ = "store:" + folder_ + "/" + name_;
    std::optional<std::int64_t> size;
    try {
      size = session_.store->Size(name_);
    } catch (const mirevo::StoreRefusal&) {
      throw Error("A cópia \"" + name_ + "\" não existe na pasta \"" + folder_ + "\" do servidor.");
    }
    size_ = size && *size > 0 ? static_cast<std::uint64_t>(*size) : 0;
    thread_ = std::thread([this] { download(); });
  }
  ~StoreCopy() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  std::size_t read(char* buffer, std::size_t size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !pieces_.empty() || ended_; });
    if (pieces_.empty()) {
      if (failure_) std::rethrow_exception(failure_);
      return 0;
    }
    std::string& piece = pieces_.front();
    const std::size_t n = std::min(size, piece.size() - pieceAt_);
    std::memcpy(buffer, piece.data() + pieceAt_, n);
    pieceAt_ += n;
    queued_ -= n;
    if (pieceAt_ == piece.size()) {
      pieces_.pop_front();
      pieceAt_ = 0;
    }
    changed_.notify_all();
    return n;
  }
  std::uint64_t size() const override { return size_; }
  const std::string& name() const override { return shown_; }

 private:
  struct Cancelled {};
  static constexpr std::size_t kQueueBytes = 8 * 1024 * 1024;
  static constexpr int kResumes = 3;

  void download() {
    std::int64_t received = 0;
    auto sink = [&](const char* data, std::size_t size) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return queued_ < kQueueBytes || cancelled_; });
      if (cancelled_) throw Cancelled{};
      pieces_.emplace_back(data, size);
      queued_ += size;
      received += static_cast<std::int64_t>(size);
      changed_.notify_all();
    };
    std::exception_ptr failure;
    for (int attempt = 0;; ++attempt) {
      try {
        if (attempt > 0) {
          session_.store->Disconnect();
          session_.connect();
          session_.enter(folder_);
        }
        session_.store->Get(name_, sink, received);
        break;
      } catch (const Cancelled&) {
        break;
      } catch (const mirevo::StoreRefusal&) {
        failure = std::current_exception();
        break;
      } catch (const std::exception&) {
        failure = std::current_exception();
        if (attempt >= kResumes || (size_ > 0 && static_cast<std::uint64_t>(received) >= size_)) break;
        std::cerr << "\nmirevo-restore: a transferência foi interrompida; retomando em "
                  << Grouped(static_cast<std::uint64_t>(received)) << " bytes\n";
        failure = nullptr;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = failure;
    ended_ = true;
    changed_.notify_all();
  }

  StoreSession session_;
  std::string folder_, name_, shown_;
  std::uint64_t size_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;
  std::size_t pieceAt_ = 0;
  std::size_t queued_ = 0;
  bool cancelled_ = false;
  bool ended_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

std::unique_ptr<CopySource> OpenCopy(const Options& options) {
  const mirevo::CopyLocation location = mirevo::ParseCopyLocation(options.copy);
  if (location.onStore) return std::make_unique<StoreCopy>(options.deploy, location);
  return std::make_unique<LocalCopy>(location.path);
}

// The end of the dump: the last line that the dump tool writes when it has written all.
class DumpTail {
 public:
  void add(const char* data, std::size_t size) {
    tail_.append(data, size);
    if (tail_.size() > 4096) tail_.erase(0, tail_.size() - 512);
  }
  std::string lastLine() const {
    std::string text = tail_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::size_t cut = text.rfind('\n');
    return cut == std::string::npos ? text : text.substr(cut + 1);
  }

 private:
  std::string tail_;
};

// The copy read whole: decrypted when it is an age file, the one ZIP entry inflated into
// sink with its CRC-32 and sizes checked, the dump's completion line checked at the end.
class CopyReader {
 public:
  CopyReader(CopySource& source, const std::optional<std::string>& identityFile,
             Progress& progress)
      : source_(source), progress_(progress) {
    headSize_ = fill(head_, sizeof head_);
    encrypted_ = std::string(head_, headSize_).rfind("age-encryption.org/v1", 0) == 0;
    if (!encrypted_) return;
    if (!identityFile) throw Error("A cópia é criptografada: informe --identity.");
    std::string identityText;
    if (!mirevo::ReadWholeFile(*identityFile, identityText))
      throw Error("Não foi possível ler o arquivo de identidade " + *identityFile + ".");
    const auto identities = mirevo::ReadAgeIdentities(identityText);
    std::fill(identityText.begin(), identityText.end(), '\0');
    // The header is read here: a wrong identity is refused before anything else is done.
    age_ = std::make_unique<mirevo::AgeReader>(
        identities, [this](void* buffer, std::size_t size) { return raw(static_cast<char*>(buffer), size); });
  }

  bool encrypted() const { return encrypted_; }

  // Reads the whole copy into sink; raises Error with the reason when anything is wrong.
  mirevo::ZipEntryContents readAll(const std::function<void(const char*, std::size_t)>& sink) {
    DumpTail tail;
    const auto entries = mirevo::ReadZipStream(
        [this](void* buffer, std::size_t size) {
          return age_ ? age_->read(buffer, size) : raw(static_cast<char*>(buffer), size);
        },
        [&](const std::string&, const char* data, std::size_t size) {
          tail.add(data, size);
          sink(data, size);
        });
    if (entries.size() != 1)
      throw Error("A cópia tem " + std::to_string(entries.size()) +
                  " entradas; uma cópia tem exatamente uma.");
    lastLine_ = tail.lastLine();
    if (lastLine_.rfind("-- Dump completed", 0) != 0)
      throw Error("O dump \"" + entries[0].name +
                  "\" não termina com a linha de conclusão do mysqldump: ele foi interrompido.");
    return entries[0];
  }
  const std::string& lastLine() const { return lastLine_; }

 private:
  std::size_t fill(char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const std::size_t n = source_.read(buffer + got, size - got);
      if (n == 0) break;
      got += n;
    }
    return got;
  }
  // The copy's bytes: the ones read to tell its kind first.
  std::size_t raw(char* buffer, std::size_t size) {
    std::size_t n;
    if (headAt_ < headSize_) {
      n = std::min(size, headSize_ - headAt_);
      std::memcpy(buffer, head_ + headAt_, n);
      headAt_ += n;
    } else {
      n = source_.read(buffer, size);
    }
    progress_.add(n);
    return n;
  }

  CopySource& source_;
  Progress& progress_;
  char head_[32] = {};
  std::size_t headSize_ = 0, headAt_ = 0;
  bool encrypted_ = false;
  std::unique_ptr<mirevo::AgeReader> age_;
  std::string lastLine_;
};

// The dump asked for with --out: written beside its final name, which it takes only when
// whole; removed otherwise.
class DumpOut {
 public:
  explicit DumpOut(const std::string& path) : path_(path) {
    if (!path.empty())
      file_ = std::make_unique<mirevo::OutputFile>(path + ".part", mirevo::OutputFile::Access::OwnerOnly);
  }
  ~DumpOut() {
    if (file_) file_->remove();
  }
  void write(const char* data, std::size_t size) {
    if (file_) file_->write(data, size);
  }
  void keep() {
    if (!file_) return;
    file_->close();
    if (!mirevo::RenameFile(path_ + ".part", path_))
      throw Error("Não foi possível gravar " + path_ + ".");
    file_.reset();
  }

 private:
  std::string path_;
  std::unique_ptr<mirevo::OutputFile> file_;
};

int Check(const Options& options) {
  const auto source = OpenCopy(options);
  Progress progress("Lendo", source->size());
  CopyReader reader(*source, options.identity, progress);
  DumpOut out(options.out);
  const auto entry = reader.readAll([&](const char* data, std::size_t size) {
    out.write(data, size);
    progress.show();
  });
  out.keep();
  progress.show(true);
  std::cout << source->name() << ": íntegra. " << entry.name << ", " << entry.size << " bytes"
            << (reader.encrypted() ? ", criptografada" : "") << "; " << reader.lastLine() << "\n";
  return 0;
}

int List(const Options& options) {
  if (options.empresa.empty()) return Usage();
  StoreSession session(options.deploy);
  const std::string folder = mirevo::CompanyFolderName(options.empresa);
  session.enter(folder);
  const auto copies = session.copies();
  std::cout << "Cópias de " << folder << " (" << copies.size() << "), da mais nova à mais antiga:\n";
  for (const auto& copy : copies) {
    const auto size = session.store->Size(copy.name);
    std::string sizeText = size ? Grouped(static_cast<std::uint64_t>(*size)) + " bytes" : "?";
    std::cout << "  " << mirevo::StampText(copy.stamp) << "  " << std::string(
                     sizeText.size() < 18 ? 18 - sizeText.size() : 0, ' ')
              << sizeText << "  " << copy.name << (copy.encrypted ? "  (criptografada)" : "")
              << "\n";
  }
  return 0;
}

// The MariaDB/MySQL client: the one named, else "mariadb" or "mysql" beside this tool (as
// the dump tool stands in the program folder), else in the PATH.
std::string FindClient(const std::string& named) {
  if (!named.empty()) {
    if (!mirevo::FileExists(named)) throw Error("Cliente do banco não encontrado: " + named);
    return named;
  }
  std::vector<std::string> folders{mirevo::ExecutableFolder()};
  if (const char* path = std::getenv("PATH")) {
    const char separator =
#ifdef _WIN32
        ';';
#else
        ':';
#endif
    std::string list = path;
    for (std::size_t at = 0; at <= list.size();) {
      const std::size_t end = std::min(list.find(separator, at), list.size());
      std::string folder = list.substr(at, end - at);
      if (!folder.empty()) {
        if (folder.back() != '/' && folder.back() != mirevo::PathSeparator()) folder += mirevo::PathSeparator();
        folders.push_back(folder);
      }
      at = end + 1;
    }
  }
  for (const std::string& folder : folders)
    for (const char* name : {"mariadb", "mysql"}) {
      const std::string candidate = folder + mirevo::ExecutableFileName(name);
      if (mirevo::FileExists(candidate)) return candidate;
    }
  throw Error("Cliente do banco (mariadb ou mysql) não encontrado: informe --client.");
}

std::string ReadPasswordLine() {
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// The server where the copy is loaded, through the program's own database connection.
class TargetServer {
 public:
  TargetServer(const Options& options, const std::string& password) {
    db_.clearParams();
    db_.addParam("DriverID=MySQL");
    db_.addParam("Server=" + options.host);
    db_.addParam("Port=" + options.port);
    db_.addParam("User_Name=" + options.user);
    db_.addParam("Password=" + password);
    db_.addParam("Database=");
  }
  void execute(const std::string& sql) {
    db_.Query1.setText(sql);
    db_.Query1.execute();
  }
  // A statement once more on a new connection when the first one failed (a long load may
  // outlast the server's idle time-out).
  void executeAgain(const std::string& sql) {
    try {
      execute(sql);
    } catch (const Error&) {
      db_.close();
      execute(sql);
    }
  }
  std::vector<std::pair<std::string, std::string>> tables(const std::string& database) {
    db_.Query1.setText("SHOW FULL TABLES FROM " + mirevo::QuotedIdentifier(database));
    db_.Query1.open();
    std::vector<std::pair<std::string, std::string>> found;
    for (; !db_.Query1.eof(); db_.Query1.next()) {
      // The columns are "Tables_in_<name>" and "Table_type".
      found.emplace_back(db_.Query1.field("Tables_in_" + database).value_or(""),
                         db_.Query1.field("Table_type").value_or(""));
    }
    return found;
  }
  std::uint64_t rows(const std::string& database, const std::string& table) {
    db_.Query1.setText("SELECT COUNT(*) AS n FROM " + mirevo::QuotedIdentifier(database) + "." +
                       mirevo::QuotedIdentifier(table));
    db_.Query1.open();
    return std::stoull(db_.Query1.field("n").value_or("0"));
  }

 private:
  mirevo::Database db_;
};

// What the client is handed at once.
constexpr std::size_t kFeedBytes = 256 * 1024;

int Load(const Options& options) {
  mirevo::CheckNewDatabaseName(options.database);
  const std::string password = options.passwordStdin ? ReadPasswordLine() : std::string();
  const std::string client = FindClient(options.client);
  const auto source = OpenCopy(options);
  Progress progress("Restaurando", source->size());
  // A copy that cannot be read (not a copy, a wrong identity) is refused before the
  // database is touched.
  CopyReader reader(*source, options.identity, progress);

  TargetServer server(options, password);
  const std::string target = mirevo::QuotedIdentifier(options.database);
  if (options.replace) server.execute("DROP DATABASE IF EXISTS " + target);
  try {
    server.execute("CREATE DATABASE " + target);
  } catch (const Error& e) {
    if (std::string(e.what()).find("database exists") != std::string::npos)
      throw Error("O banco " + options.database +
                  " já existe; escolha outro nome ou use --replace para substituí-lo.");
    throw;
  }
  // From here on a failure drops the database made above.
  bool loaded = false;
  struct DropUnlessLoaded {
    TargetServer& server;
    const std::string& target;
    const std::string& name;
    bool& loaded;
    ~DropUnlessLoaded() {
      if (loaded) return;
      try {
        server.executeAgain("DROP DATABASE IF EXISTS " + target);
        std::cerr << "mirevo-restore: o banco " << name << " foi removido: nada ficou pela metade.\n";
      } catch (const std::exception& e) {
        std::cerr << "mirevo-restore: o banco " << name
                  << " ficou incompleto e não pôde ser removido: " << e.what() << "\n";
      }
    }
  } dropUnlessLoaded{server, target, options.database, loaded};

  mirevo::SecretHandoff secret(mirevo::DumpOptionFile(password));
  mirevo::ProcessRequest request;
  request.program = client;
  request.arguments = {mirevo::DumpOptionFileArgument(secret.path()),
                       "--protocol=TCP",
                       "--host=" + options.host,
                       "--port=" + options.port,
                       "--user=" + options.user,
                       "--database=" + options.database};
  request.inheritedDescriptor = secret.inheritedDescriptor();
  request.afterStart = [&secret] { secret.releaseAfterStart(); };
  request.show = mirevo::ShowMode::Hidden;
  DumpOut out(options.out);
  std::atomic<std::uint64_t> fed{0};
  mirevo::ZipEntryContents entry;
  request.input = [&](const mirevo::ProcessRequest::InputWrite& write) {
    // A client that stops early (an SQL error) leaves the copy to be read to its end all
    // the same: a damaged copy is then named as the reason, not the error it caused.
    bool clientGone = false;
    auto give = [&](const char* data, std::size_t size) {
      if (clientGone || size == 0) return;
      try {
        write(data, size);
      } catch (const mirevo::ProgramInputClosed&) {
        clientGone = true;
      }
      fed += size;
    };
    // The dump goes on in large pieces: a write per line would cost the client a read per
    // line as well.
    std::string pending;
    pending.reserve(kFeedBytes);
    mirevo::DumpRetarget retarget(options.database, [&](const char* data, std::size_t size) {
      if (pending.size() + size > kFeedBytes) {
        give(pending.data(), pending.size());
        pending.clear();
      }
      if (size >= kFeedBytes)
        give(data, size);
      else
        pending.append(data, size);
    });
    entry = reader.readAll([&](const char* data, std::size_t size) {
      out.write(data, size);
      retarget.write(data, size);
    });
    retarget.finish();
    give(pending.data(), pending.size());
  };
  bool secretRead = false;
  const mirevo::ProcessOutcome outcome = mirevo::RunProcess(request, [&] {
    // More than the pipe holds has been taken: the client has read its options.
    if (!secretRead && fed > 2u * 1024 * 1024) {
      secret.releaseAfterRead();
      secretRead = true;
    }
    progress.show();
  });
  secret.releaseAfterRead();
  if (!outcome.started || outcome.exitCode != 0) {
    std::string reason = outcome.failure;
    std::string tail = outcome.errorTail;
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    if (!tail.empty()) reason += (reason.empty() ? "" : " ") + tail.substr(tail.rfind('\n') + 1);
    throw Error("O cliente do banco " +
                (outcome.started ? "terminou com o código " + std::to_string(outcome.exitCode)
                                 : std::string("não pôde ser iniciado")) +
                (reason.empty() ? "." : ": " + reason));
  }
  loaded = true;
  progress.show(true);
  out.keep();

  const auto tables = server.tables(options.database);
  std::size_t width = 6;
  for (const auto& t : tables) width = std::max(width, t.first.size());
  std::cout << "Tabela" << std::string(width - 6, ' ') << "        Linhas\n";
  std::uint64_t total = 0;
  std::size_t baseTables = 0;
  for (const auto& [name, type] : tables) {
    std::string count = "(visão)";
    if (type == "BASE TABLE") {
      const std::uint64_t rows = server.rows(options.database, name);
      total += rows;
      ++baseTables;
      count = Grouped(rows);
    }
    std::cout << name << std::string(width - name.size(), ' ')
              << std::string(count.size() < 14 ? 14 - count.size() : 0, ' ') << count << "\n";
  }
  std::cout << "Banco " << options.database << " restaurado de " << source->name() << ": "
            << baseTables << " tabelas, " << Grouped(total) << " linhas ("
            << (reader.encrypted() ? "cópia criptografada, " : "") << entry.name << ", "
            << Grouped(entry.size) << " bytes; " << reader.lastLine() << ").\n";
  return 0;
}

std::optional<Options> ParseOptions(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  Options o;
  o.command = args[0];
  if (o.command != "list" && o.command != "check" && o.command != "load") return std::nullopt;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& target) {
      if (i + 1 >= args.size()) return false;
      target = args[++i];
      return true;
    };
    std::string identity;
    if (a == "--identity") {
      if (!value(identity)) return std::nullopt;
      o.identity = identity;
    } else if (a == "--deploy") {
      if (!value(o.deploy)) return std::nullopt;
    } else if (a == "--empresa" && o.command == "list") {
      if (!value(o.empresa)) return std::nullopt;
    } else if (a == "--out" && o.command != "list") {
      if (!value(o.out)) return std::nullopt;
    } else if (o.command == "load" && (a == "--host" || a == "--port" || a == "--user" ||
                                       a == "--database" || a == "--client")) {
      std::string& target = a == "--host" ? o.host
                            : a == "--port" ? o.port
                            : a == "--user" ? o.user
                            : a == "--database" ? o.database
                                                : o.client;
      if (!value(target)) return std::nullopt;
    } else if (o.command == "load" && a == "--password-stdin") {
      o.passwordStdin = true;
    } else if (o.command == "load" && a == "--replace") {
      o.replace = true;
    } else if (a.rfind("--", 0) != 0 && o.copy.empty() && o.command != "list") {
      o.copy = a;
    } else {
      return std::nullopt;
    }
  }
  if (o.command != "list" && o.copy.empty()) return std::nullopt;
  if (o.command == "load" && o.database.empty()) return std::nullopt;
  return o;
}

}  // namespace

// The arguments in UTF-8 (a company's name has accents; Windows hands main() its own code
// page).
std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  ::SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide && i < count; ++i)
    args.push_back(mirevo::Utf8Path(std::filesystem::path(wide[i])));
  if (wide) ::LocalFree(wide);
  return args;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

int main(int argc, char** argv) {
  const auto options = ParseOptions(Arguments(argc, argv));
  if (!options) return Usage();
  try {
    if (options->command == "list") return List(*options);
    if (options->command == "check") return Check(*options);
    return Load(*options);
  } catch (const std::exception& e) {
    std::cerr << "\nmirevo-restore: " << (options->copy.empty() ? options->empresa : options->copy)
              << ": " << e.what() << "\n";
    return 1;
  }
}
