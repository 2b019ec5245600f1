// The whole backup run against the standard tools, from one database and in one sitting:
//
//   dump alone  mysqldump > /dev/null, the same options: the floor of any run
//   product     the window's "Forçar Backup": dump, pack, upload to the FTP store, record,
//               report
//   sequential  mysqldump > file; zip -6; curl -T to the same store
//   streamed    mysqldump | pigz -6 -p 2 -K > file; curl -T to the same store
//   packer      our ZIP writer alone on the product's dump file, against pigz -6 -p 2 -K
//               and against zlib's level 6 on one thread (gzip -6), for the CPU per GiB
//
// It prints each one's wall and CPU time (the process's and its children's), the ratios,
// the archive sizes, the product's peak memory and how late a 10 ms timer on the window's
// thread fired while the product ran (the program's window, TForm3, on Qt's offscreen
// platform: the run works on a thread of its own while the window's thread carries out
// what it shows).
//
//   bench_run [--size-mib N] [--runs N] [--streamed-only] [--workdir DIR] [--db-dir DIR]
//   bench_run --generated-mib N [--workdir DIR]
//   bench_run --window-runs N [--size-mib N | --generated-mib N] [--workdir DIR]
//
// The first form dumps a business database of about N MiB (default 1024) from a private
// MariaDB whose data folder (default WORKDIR/mariadb) is kept for the next time
// (bench/business-db.sh makes it). The second runs the product alone with a dump tool that
// generates N MiB of dump text, for the memory of a dump of any size. The third presses
// "Forçar Backup" N times in one window, one run after the other, and prints the window
// process's peak memory after each, for memory that a run leaves behind.
// Each measured command is a process of its own (the product: this program with
// --product), so its peak memory is its own.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "ChildRun.h"
#include "app/TForm3.h"
#include "backup/ZipWriter.h"
#include "support/HttpTestServer.h"
#include "support/PyFtpServer.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using mirevo::bench::ChildRun;
using mirevo::bench::RunChild;

namespace {

constexpr const char* kCompany = "Padaria_São_João";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Spit(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Runs a shell command line and gives its standard output.
std::string Capture(const std::string& command) {
  std::string out;
  mirevo::test::RunCommand(command, &out);
  return out;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// ---- the product, in a process of its own ----

// This process's peak resident memory so far, in KiB (VmHWM in /proc/self/status).
long PeakKiBSoFar() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Opens the program's window on Qt's offscreen platform in the program folder and presses
// "Forçar Backup" as the operator does, `presses` times, each once the run before has
// ended. While a run is under way, a 10 ms timer on the window's thread notes how late it
// fires each time. The window's boxes are answered at once and their texts noted. Writes
// its figures to DIR/bench-figures.txt: a line per run, then the first run's steps.
int ProductRun(const std::string& folder, int presses) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "bench_run";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  std::vector<std::string> boxes;
  QTimer boxWatch;
  boxWatch.setInterval(20);
  QObject::connect(&boxWatch, &QTimer::timeout, [&boxes] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      boxes.push_back(box->text().toStdString());
      box->done(QMessageBox::Ok);
    }
  });
  boxWatch.start();

  mirevo::TForm3::Options options;
  options.programFolder = folder;
  options.executablePath = folder + "Mirevo";
  options.pauseMilliseconds = 0;  // the pauses at the end are for the operator's eyes
  mirevo::TForm3 form(options);
  form.show();  // the start-up sequence has ended when this returns
  auto* button = form.findChild<QPushButton*>("BitBtn1");
  auto* status = form.findChild<QLabel*>("Label3");
  if (!button || !status) {
    std::fprintf(stderr, "the window has no BitBtn1 or Label3\n");
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  std::vector<double> lateMs;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setSingleShot(true);
  tick.setInterval(10);
  Clock::time_point armed, start;
  bool started = false;
  int pressed = 0;
  bool allOk = true;
  std::ostringstream figures;
  // The status line's steps of the first run, with the time each was first seen
  // ("Transferindo arquivo N%" counts as one step).
  std::vector<std::pair<double, std::string>> steps;
  std::function<void()> press = [&] {
    lateMs.clear();
    boxes.clear();
    start = armed = Clock::now();
    tick.start();
    QTest::mouseClick(button, Qt::LeftButton);
    started = true;
    ++pressed;
    if (button->isEnabled()) {
      std::fprintf(stderr, "Forçar Backup started nothing\n");
      app.exit(1);
    }
  };
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const Clock::time_point now = Clock::now();
    std::string step = status->text().toStdString();
    if (step.rfind("Transferindo arquivo", 0) == 0) step = "Transferindo arquivo";
    if (pressed == 1 && (steps.empty() || steps.back().second != step))
      steps.emplace_back(std::chrono::duration<double>(now - start).count(), step);
    lateMs.push_back(
        std::max(0.0, std::chrono::duration<double, std::milli>(now - armed).count() - 10.0));
    if (started && button->isEnabled()) {  // the run has ended
      const double seconds = std::chrono::duration<double>(now - start).count();
      // A run that handled older copies on the store ends with its last listing's text.
      const QString text = status->text();
      const bool ok = boxes.empty() && (text == "Backup realizado com sucesso!" ||
                                        text == "Transferencia realizada com sucesso!");
      allOk = allOk && ok;
      std::sort(lateMs.begin(), lateMs.end());
      const double p99 = lateMs.empty() ? 0 : lateMs[lateMs.size() * 99 / 100];
      const double worst = lateMs.empty() ? 0 : lateMs.back();
      figures << "run: " << (ok ? "ok" : "failed") << " " << seconds << " " << p99 << " " << worst
              << " " << PeakKiBSoFar() << " " << lateMs.size() << "\n";
      if (!ok) figures << "status: " << text.toStdString() << "\n";
      for (const std::string& box : boxes) figures << "box: " << box << "\n";
      started = false;
      if (pressed < presses && ok) {
        // The next press a little later, as an operator's would be: the copy's name
        // has the second in it.
        QTimer::singleShot(1100, press);
      } else {
        app.quit();
      }
      return;
    }
    armed = now;
    tick.start();
  });
  QTimer::singleShot(0, press);
  if (app.exec() != 0) return 1;

  for (const auto& [at, step] : steps) figures << "step: " << at << " " << step << "\n";
  Spit(folder + "bench-figures.txt", figures.str());
  return allOk ? 0 : 1;
}

// ---- the comparison ----

struct Row {
  std::string who;
  ChildRun run;
  std::uintmax_t archiveBytes = 0;
};

void PrintRow(const Row& r, double dumpMiB) {
  std::printf("%-40s wall %7.2f s  %7.1f MiB/s  cpu %7.2f s  peak %7.1f MiB  archive %12ju B%s\n",
              r.who.c_str(), r.run.wallSeconds, dumpMiB / r.run.wallSeconds, r.run.cpuSeconds,
              static_cast<double>(r.run.peakKiB) / 1024.0, r.archiveBytes,
              r.run.status == 0 ? "" : "  FAILED");
  std::fflush(stdout);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t half = v.size() / 2;
  return v.size() % 2 ? v[half] : (v[half - 1] + v[half]) / 2;
}

// The newest archive in the store's company folder; removed so that the next run starts
// from the same store.
std::uintmax_t TakeStoredArchive(const std::string& store, bool check) {
  std::uintmax_t size = 0;
  const fs::path folder = fs::path(store) / kCompany;
  if (!fs::exists(folder)) return 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (check && std::system(("unzip -tqq " + Quote(e.path().string())).c_str()) != 0)
      std::printf("unzip -t FAILED for %s\n", e.path().c_str());
    size = fs::file_size(e.path());
    fs::remove(e.path());
  }
  return size;
}

struct Setup {
  std::string self, benchDir, workdir, dbDir;
  std::uint64_t sizeMiB = 1024;
  std::uint64_t generatedMiB = 0;
  int runs = 1;
  int windowRuns = 0;         // presses in one window, the product alone
  bool streamedOnly = false;  // the dump alone, the product and the streamed chain, in turn
};

int Compare(const Setup& s) {
  const std::string program = s.workdir + "/programa/";
  const std::string store = s.workdir + "/store/";
  const std::string webRoot = s.workdir + "/web/";
  const std::string chains = s.workdir + "/chains/";
  for (const std::string& d : {program, store, webRoot, chains}) {
    fs::remove_all(d);
    fs::create_directories(d);
  }

  // With a generated dump the database only answers the run's own queries: 1 MiB will do.
  const std::uint64_t databaseMiB = s.generatedMiB > 0 ? 1 : s.sizeMiB;
  const std::string database = "bench_" + std::to_string(databaseMiB);
  const std::string script = s.benchDir + "/business-db.sh";
  const int port = std::atoi(Capture("bash " + Quote(script) + " start " + Quote(s.dbDir)).c_str());
  if (port <= 0) {
    std::fprintf(stderr, "the private MariaDB did not start (%s)\n", s.dbDir.c_str());
    return 1;
  }
  std::printf("database %s on 127.0.0.1:%d (making it the first time takes a while) ...\n",
              database.c_str(), port);
  std::fflush(stdout);
  if (std::system(("bash " + Quote(script) + " generate " + Quote(s.dbDir) + " " +
                   std::to_string(databaseMiB))
                      .c_str()) != 0)
    return 1;

  mirevo::test::PyFtpServer ftp(store);
  fs::create_directories(webRoot + "erp/servicos/api-backup");
  Spit(webRoot + "erp/servicos/api-backup/index.php", "ok");
  mirevo::test::HttpTestServer web(webRoot);

  Spit(program + "dravo.ini",
       "[SERVIDOR]\r\nusuario=root\r\npassword=dravo\r\npwd=12\r\ndatabase=" + database +
           "\r\nnome=127.0.0.1\r\nporta=" + std::to_string(port) + "\r\n");
  Spit(program + "deploy.ini",
       mirevo::test::TestDeployIni("[ftp]\r\nhost=127.0.0.1\r\nport=" + std::to_string(ftp.port()) +
                                   "\r\nuser=" + mirevo::test::PyFtpServer::kUser +
                                   "\r\npassword=" + mirevo::test::PyFtpServer::kPassword +
                                   "\r\n[service]\r\nreport_url=" + web.baseUrl() + "\r\n"));
  const std::string dumpFile = program + "BD_" + kCompany + ".sql";

  if (s.generatedMiB > 0) {
    // A dump tool that writes N MiB of dump lines from no database at all.
    Spit(program + "mysqldump",
         "#!/bin/sh\nyes \"INSERT INTO \\`vendas\\` VALUES (1,'pão',0.75,'2024-03-05');\" | "
         "head -c " +
             std::to_string(s.generatedMiB << 20) + "\n");
    fs::permissions(program + "mysqldump", fs::perms::owner_all);
  } else {
    fs::create_symlink("/usr/bin/mysqldump", program + "mysqldump");
  }

  Spit(chains + "client.cnf", "[client]\npassword=\"Qz4#Lmdravo73\"\n");
  const std::string dump = "mysqldump --defaults-extra-file=" + Quote(chains + "client.cnf") +
                           " -u root -h 127.0.0.1 --port " + std::to_string(port) +
                           " -c -e --databases " + database;
  const std::string upload = "curl -s -S --user " + std::string(mirevo::test::PyFtpServer::kUser) +
                             ":" + mirevo::test::PyFtpServer::kPassword + " -T ";
  const std::string ftpUrl = " ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/";

  if (s.windowRuns > 0) {
    // One window, one press after the other: its peak memory after each run.
    Row p{"product: " + std::to_string(s.windowRuns) + " runs in one window",
          RunChild({s.self, "--product", program, std::to_string(s.windowRuns)})};
    std::istringstream figures(Slurp(program + "bench-figures.txt"));
    std::string line, peaks;
    int done = 0;
    double worstLate = 0;
    while (std::getline(figures, line)) {
      if (line.rfind("run: ", 0) != 0) continue;
      std::istringstream f(line.substr(5));
      std::string verdict;
      double seconds = 0, p99 = 0, worst = 0;
      long peakKiB = 0;
      f >> verdict >> seconds >> p99 >> worst >> peakKiB;
      if (verdict != "ok") p.run.status = 1;
      ++done;
      worstLate = std::max(worstLate, worst);
      std::printf(
          "  run %2d: %s, %6.2f s, timer late by %.1f ms at worst, window's peak so far "
          "%.1f MiB\n",
          done, verdict.c_str(), seconds, worst, static_cast<double>(peakKiB) / 1024.0);
      peaks += (peaks.empty() ? "" : ", ") + std::to_string(peakKiB / 1024);
    }
    TakeStoredArchive(store, true);
    PrintRow(p, static_cast<double>(fs::file_size(dumpFile)) / (1 << 20));
    std::printf(
        "peak memory after each of %d runs in one window (MiB): %s (goal < 64); the "
        "timer late by %.1f ms at worst (goal < 50)\n",
        done, peaks.c_str(), worstLate);
    if (done != s.windowRuns) p.run.status = 1;
    fs::remove(dumpFile);
    return p.run.status == 0 ? 0 : 1;
  }

  std::vector<double> product, sequential, streamed, packer, pigz, dumpAlone, late99, lateMax;
  std::vector<double> productCpu, dumpCpu, streamedCpu, packerCpu, gzipCpu;
  std::vector<double> pairRatios;  // product / streamed, run by run
  Row last[7];
  double dumpMiB = 0;
  for (int run = 0; run < s.runs; ++run) {
    if (s.generatedMiB == 0) {
      // The floor: the dump tool alone, its output thrown away.
      Row d{"dump alone: mysqldump > /dev/null",
            RunChild({"sh", "-c", "set -e; " + dump + " > /dev/null"})};
      PrintRow(d, dumpMiB > 0 ? dumpMiB : static_cast<double>(s.sizeMiB));
      dumpAlone.push_back(d.run.wallSeconds);
      dumpCpu.push_back(d.run.cpuSeconds);
      last[5] = d;
    }

    Row p{"product: dump, pack, upload", RunChild({s.self, "--product", program, "1"})};
    std::istringstream figures(Slurp(program + "bench-figures.txt"));
    std::string verdict, label;
    double inner = 0, p99 = 0, worst = 0;
    figures >> label >> verdict >> inner >> p99 >> worst;
    if (verdict != "ok") {
      std::printf("the product's run failed:\n%s\n", Slurp(program + "bench-figures.txt").c_str());
      p.run.status = 1;
    }
    p.archiveBytes = TakeStoredArchive(store, run == 0);
    if (p.archiveBytes == 0 && p.run.status == 0) {
      std::printf("the product's run stored no archive\n");
      p.run.status = 1;
    }
    {
      // When each step of the status line began, from the press.
      std::string line, timeline;
      while (std::getline(figures, line))
        if (line.rfind("step: ", 0) == 0) timeline += "  " + line.substr(6) + "\n";
      std::printf("product's steps (seconds from the press):\n%s", timeline.c_str());
    }
    dumpMiB = static_cast<double>(fs::file_size(dumpFile)) / (1 << 20);
    if (run == 0) std::printf("dump: %.1f MiB\n", dumpMiB);
    PrintRow(p, dumpMiB);
    std::printf("%-40s 99th percentile %.1f ms, worst %.1f ms\n",
                "  window's 10 ms timer came late by", p99, worst);
    product.push_back(p.run.wallSeconds);
    productCpu.push_back(p.run.cpuSeconds);
    late99.push_back(p99);
    lateMax.push_back(worst);
    last[0] = p;
    if (s.generatedMiB > 0) continue;

    Row q{"sequential: dump > file; zip -6; curl", {}};
    if (!s.streamedOnly) {
      q.run = RunChild({"sh", "-c",
                        "set -e; cd " + Quote(chains) + "; rm -f seq.zip; " + dump +
                            " > seq.sql; zip -6 -q -j -X seq.zip seq.sql; " + upload + "seq.zip" +
                            ftpUrl});
      q.archiveBytes = fs::exists(chains + "seq.zip") ? fs::file_size(chains + "seq.zip") : 0;
      PrintRow(q, dumpMiB);
      sequential.push_back(q.run.wallSeconds);
      last[1] = q;
    }

    Row r{"streamed: dump | pigz -6 -p 2 -K; curl",
          RunChild({"sh", "-c",
                    "set -e; cd " + Quote(chains) + "; " + dump + " | pigz -6 -p 2 -K > str.zip; " +
                        upload + "str.zip" + ftpUrl})};
    r.archiveBytes = fs::file_size(chains + "str.zip");
    PrintRow(r, dumpMiB);
    streamed.push_back(r.run.wallSeconds);
    streamedCpu.push_back(r.run.cpuSeconds);
    pairRatios.push_back(p.run.wallSeconds / r.run.wallSeconds);
    last[2] = r;

    if (s.streamedOnly) continue;

    Row a{"packer alone: our ZIP writer",
          RunChild({s.self, "--pack", dumpFile, chains + "ours.zip"})};
    a.archiveBytes = fs::file_size(chains + "ours.zip");
    PrintRow(a, dumpMiB);
    packer.push_back(a.run.wallSeconds);
    packerCpu.push_back(a.run.cpuSeconds);
    last[3] = a;

    Row b{"packer alone: pigz -6 -p 2 -K",
          RunChild({"sh", "-c",
                    "pigz -6 -p 2 -K -c " + Quote(dumpFile) + " > " + Quote(chains + "pigz.zip")})};
    b.archiveBytes = fs::file_size(chains + "pigz.zip");
    PrintRow(b, dumpMiB);
    pigz.push_back(b.run.wallSeconds);
    last[4] = b;

    Row g{"packer alone: zlib level 6 (gzip -6)",
          RunChild(
              {"sh", "-c", "gzip -6 -c " + Quote(dumpFile) + " > " + Quote(chains + "gzip.gz")})};
    g.archiveBytes = fs::file_size(chains + "gzip.gz");
    PrintRow(g, dumpMiB);
    gzipCpu.push_back(g.run.cpuSeconds);
    last[6] = g;
    fs::remove(chains + "seq.sql");
  }

  std::printf("\nmedians of %d run(s), dump %.1f MiB:\n", s.runs, dumpMiB);
  std::printf("  product peak memory %.1f MiB (goal < 64)\n",
              static_cast<double>(last[0].run.peakKiB) / 1024.0);
  std::printf(
      "  the window's 10 ms timer during the product's run came late by: 99th percentile "
      "%.1f ms, worst %.1f ms (goal: within 50)\n",
      Median(late99), Median(lateMax));
  if (s.generatedMiB == 0) {
    std::printf(
        "  product / dump alone wall %.3f (goal <= 1.5); cpu: product %.2f s, dump "
        "alone %.2f s, streamed chain %.2f s\n",
        Median(product) / Median(dumpAlone), Median(productCpu), Median(dumpCpu),
        Median(streamedCpu));
    std::printf("  product / streamed wall %.3f (goal <= 0.6)\n",
                Median(product) / Median(streamed));
    std::string each;
    for (double ratio : pairRatios) each += " " + std::to_string(ratio).substr(0, 5);
    std::printf("  product / streamed wall run by run:%s (median %.3f)\n", each.c_str(),
                Median(pairRatios));
  }
  if (s.generatedMiB == 0 && !s.streamedOnly) {
    std::printf("  product / sequential wall %.3f\n", Median(product) / Median(sequential));
    std::printf("  packer / pigz wall %.3f\n", Median(packer) / Median(pigz));
    const double gib = dumpMiB / 1024.0;
    std::printf(
        "  packer cpu per GiB: ours (%s) %.2f s, zlib level 6 %.2f s, ours / zlib %.3f "
        "(goal <= 0.45)\n",
        mirevo::kDeflateCompressor, Median(packerCpu) / gib, Median(gzipCpu) / gib,
        Median(packerCpu) / Median(gzipCpu));
    std::printf(
        "  archive: product / zip -6 %.4f (goal <= 1.0), pigz -K / zip -6 %.4f\n",
        static_cast<double>(last[0].archiveBytes) / static_cast<double>(last[1].archiveBytes),
        static_cast<double>(last[4].archiveBytes) / static_cast<double>(last[1].archiveBytes));
  }
  fs::remove_all(chains);
  fs::remove(dumpFile);
  bool ok = true;
  for (const Row& r : last)
    if (r.run.status != 0 && !r.who.empty()) ok = false;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--product") return ProductRun(args[1], std::stoi(args[2]));
  if (args.size() == 3 && args[0] == "--pack") {
    try {
      mirevo::CompactarArquivo(args[2], args[1]);
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }

  Setup s;
  s.self = fs::canonical("/proc/self/exe").string();
  s.benchDir = MIREVO_BENCH_DIR;
  s.workdir = (fs::temp_directory_path() / "mirevo-bench-run").string();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--size-mib" && i + 1 < args.size())
      s.sizeMiB = std::stoull(args[++i]);
    else if (args[i] == "--generated-mib" && i + 1 < args.size())
      s.generatedMiB = std::stoull(args[++i]);
    else if (args[i] == "--runs" && i + 1 < args.size())
      s.runs = std::max(1, std::stoi(args[++i]));
    else if (args[i] == "--streamed-only")
      s.streamedOnly = true;
    else if (args[i] == "--window-runs" && i + 1 < args.size())
      s.windowRuns = std::max(1, std::stoi(args[++i]));
    else if (args[i] == "--workdir" && i + 1 < args.size())
      s.workdir = args[++i];
    else if (args[i] == "--db-dir" && i + 1 < args.size())
      s.dbDir = args[++i];
    else {
      std::fprintf(stderr,
                   "usage: bench_run [--size-mib N] [--runs N] [--streamed-only] [--workdir DIR]\n"
                   "                 [--db-dir DIR]\n"
                   "       bench_run --generated-mib N [--workdir DIR]\n"
                   "       bench_run --window-runs N [--size-mib N | --generated-mib N]\n");
      return 2;
    }
  }
  if (s.dbDir.empty()) s.dbDir = s.workdir + "/mariadb";
  fs::create_directories(s.workdir);
  return Compare(s);
}
