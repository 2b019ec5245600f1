// Uploads one large file into a real FTP server on loopback (pyftpdlib, started here) with
// our upload (EnviarBackup: login, listing, folder, store, quit) and with `curl -T` to the
// same server, and prints wall time, throughput, peak memory and sizes of both, with the
// ratios.
//
//   bench_upload [--size-mib N] [--input FILE] [--runs N]
//
// Without --input, a file of N MiB (default 1024) of pseudo-random bytes is made in a
// temporary folder of the test run. The two uploaders take turns (--runs rounds, default
// 2, stored files removed between rounds) and the best time of each is printed, so that
// neither pays alone for the disk writing back the other's copy. Peak memory: ours is
// this program's own maximum resident size (getrusage), read after the uploads; curl's
// is the child's (wait4), the largest of its runs.
//
// Then the protections, each against our plain upload to the same kind of store: the copy
// encrypted to an age recipient on its way (same pyftpdlib store), and the upload over
// explicit FTPS to pyftpdlib's TLS handler.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ChildRun.h"
#include "core/Error.h"
#include "db/Database.h"
#include "backup/EncryptedCopy.h"
#include "offsite/Upload.h"
#include "state/AppContext.h"
#include "support/FtpsStore.h"
#include "support/HttpTestServer.h"
#include "support/PyFtpServer.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Counts what the window is shown instead of keeping it, so that the memory figure is the
// upload's own.
class CountingWindow : public mirevo::test::RecordingWindow {
 public:
  void setStatus(const std::string& text) override {
    ++statusCount;
    lastStatus = text;
  }
  void setProgress(int percent) override { lastProgress = percent; }
  long statusCount = 0;
  std::string lastStatus;
  int lastProgress = -1;
};

long PeakKiBSelf() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void MakeInput(const std::string& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t written = 0; written < bytes;) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    const std::uint64_t n = std::min<std::uint64_t>(bytes - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool SameContent(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
  }
}

struct Figures {
  double seconds = 0;
  long peakKiB = 0;
  std::uintmax_t storedBytes = 0;
  bool identical = false;
  int status = -1;
};

Figures RunCurl(const std::string& input, const std::string& url, const std::string& netrc) {
  const mirevo::bench::ChildRun run = mirevo::bench::RunChild(
      {"curl", "-sS", "--disable-epsv", "--netrc-file", netrc, "-T", input, url});
  Figures f;
  f.seconds = run.wallSeconds;
  f.peakKiB = run.peakKiB;
  f.status = run.status;
  return f;
}

void Print(const char* who, const Figures& f, std::uintmax_t size) {
  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  std::printf("%-26s %10.2f s %10.1f MiB/s %10.1f MiB peak  stored %ju bytes%s\n", who, f.seconds,
              mib / f.seconds, static_cast<double>(f.peakKiB) / 1024.0, f.storedBytes,
              f.identical ? " (identical)" : " (DIFFERENT)");
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t sizeMiB = 1024;
  std::string input;
  int runs = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) {
      sizeMiB = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--input" && i + 1 < argc) {
      input = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--size-mib N] [--input FILE] [--runs N]\n", argv[0]);
      return 2;
    }
  }

  try {
    mirevo::test::TempDir local;
    mirevo::test::TempDir home;
    if (input.empty()) {
      input = local.file("archive.bin");
      MakeInput(input, sizeMiB << 20);
    }
    const std::uintmax_t size = fs::file_size(input);
    mirevo::test::PyFtpServer server(home.path());
    std::printf("file %s: %ju bytes (%.1f MiB); server pyftpdlib on 127.0.0.1:%d\n", input.c_str(),
                size, static_cast<double>(size) / 1048576.0, server.port());
    const long peakBefore = PeakKiBSelf();

    CountingWindow window;
    mirevo::test::FakeClock clock;
    mirevo::Database database;
    mirevo::AppContext ctx(window, clock, database, local.path());
    mirevo::WindowProgress progress(ctx);
    mirevo::FtpClient ftp(&progress);
    const std::string oursStored = home.file("Bench/BD_2024_03_05_021500.zip");
    const std::string curlStored = home.file("Bench/BD_curl.zip");
    const std::string netrc = local.file("netrc");
    {
      std::ofstream n(netrc);
      n << "machine 127.0.0.1 login " << mirevo::test::PyFtpServer::kUser << " password "
        << mirevo::test::PyFtpServer::kPassword << "\n";
    }
    const std::string url =
        "ftp://127.0.0.1:" + std::to_string(server.port()) + "/Bench/BD_curl.zip";

    Figures ours, curl;
    for (int round = 0; round < runs; ++round) {
      std::error_code ec;
      fs::remove(oursStored, ec);
      fs::remove(curlStored, ec);

      // Ours: the whole upload, from connect to quit.
      const auto start = std::chrono::steady_clock::now();
      mirevo::EnviarBackup(ctx, ftp, server.settings(), input, "Bench", "BD_2024_03_05_021500.zip");
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (round == 0 || seconds < ours.seconds) ours.seconds = seconds;
      ours.peakKiB = PeakKiBSelf();
      ours.storedBytes = fs::file_size(oursStored);
      ours.identical = SameContent(input, oursStored);

      // curl: the same file into the same folder of the same server.
      const Figures c = RunCurl(input, url, netrc);
      if (c.status != 0 || !fs::exists(curlStored)) {
        std::fprintf(stderr, "curl failed with status %d\n", c.status);
        return 1;
      }
      if (round == 0 || c.seconds < curl.seconds) curl.seconds = c.seconds;
      curl.peakKiB = std::max(curl.peakKiB, c.peakKiB);
      curl.storedBytes = fs::file_size(curlStored);
      curl.identical = SameContent(input, curlStored);
      std::printf("round %d: ours %.2f s, curl %.2f s\n", round + 1, seconds, c.seconds);
    }

    std::printf("progress: %ld status texts, last \"%s\", bar %d\n", window.statusCount,
                window.lastStatus.c_str(), window.lastProgress);
    std::printf("peak memory of this program before the upload: %.1f MiB\n",
                static_cast<double>(peakBefore) / 1024.0);
    Print("EnviarBackup (ours)", ours, size);
    Print("curl -T", curl, size);
    std::printf("ratio ours/curl: time %.2f, throughput %.2f, peak memory %.2f\n",
                ours.seconds / curl.seconds, curl.seconds / ours.seconds,
                static_cast<double>(ours.peakKiB) / static_cast<double>(curl.peakKiB));

    // The protections.
    std::string out;
    if (mirevo::test::RunCommand("age-keygen -o '" + local.file("key.txt") + "'", &out) != 0)
      throw mirevo::Error("age-keygen failed: " + out);
    const std::string keyText = mirevo::test::ReadFile(local.file("key.txt"));
    const std::size_t at = keyText.find("# public key: ") + 14;
    const auto recipients =
        mirevo::ParseAgeRecipients(keyText.substr(at, keyText.find('\n', at) - at));
    mirevo::test::TempDir tlsHome, tlsWork, certFolder;
    const auto certificates = mirevo::test::MakeTestCertificates(certFolder.path());
    mirevo::test::FtpsStore tlsServer(mirevo::test::FtpsKind::Pyftpdlib, tlsHome.path(),
                                      tlsWork.path(), certificates);
    double encrypted = 0, tls = 0;
    std::uintmax_t encryptedBytes = 0;
    for (int round = 0; round < runs; ++round) {
      std::error_code ec;
      fs::remove(home.file("Bench/BD_2024_03_05_021500.age"), ec);
      fs::remove(tlsHome.file("Bench/BD_2024_03_05_021500.zip"), ec);
      mirevo::AgeCopyEncoder encoder(recipients);
      mirevo::UploadOptions options;
      options.encoder = &encoder;
      auto start = std::chrono::steady_clock::now();
      mirevo::EnviarBackup(ctx, ftp, server.settings(), input, "Bench", "BD_2024_03_05_021500.age",
                           options);
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (round == 0 || seconds < encrypted) encrypted = seconds;
      encryptedBytes = fs::file_size(home.file("Bench/BD_2024_03_05_021500.age"));

      start = std::chrono::steady_clock::now();
      mirevo::EnviarBackup(ctx, ftp, tlsServer.settings(), input, "Bench", "BD_2024_03_05_021500.zip");
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (round == 0 || seconds < tls) tls = seconds;
      if (!SameContent(input, tlsHome.file("Bench/BD_2024_03_05_021500.zip")))
        throw mirevo::Error("the FTPS copy differs from the file");

    }
    std::printf("encrypted upload (age, one recipient): %.2f s, %ju bytes stored (+%ju)\n",
                encrypted, encryptedBytes, encryptedBytes - size);
    std::printf("upload over FTPS to pyftpdlib's TLS handler: %.2f s\n", tls);
    std::printf("ratio encrypted/plain: %.2f; FTPS/plain: %.2f\n", encrypted / ours.seconds,
                tls / ours.seconds);
    return ours.identical && curl.identical ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_upload: %s\n", e.what());
    return 1;
  }
}
