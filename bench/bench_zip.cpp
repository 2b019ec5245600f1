// Packs a dump-sized SQL file with our ZIP writer and with Info-ZIP's `zip -6`, and prints
// wall time, throughput, CPU time, peak memory and archive size of both, with the ratios.
//
//   bench_zip [--size-mib N] [--input FILE] [--workdir DIR] [--runs N]
//             [--block-kib N] [--threads N]   the writer's block size and threads (default:
//                                             the compressor's own and one per processor)
//   bench_zip --zip64 [--size-mib N] [--workdir DIR]
//                                         a sparse file (default 4300 MiB): ZIP64 end to end
//
// Each packer runs as its own process (ours: this program with --pack), so the peak memory
// of each is its own (wait4's resource usage of that child).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "backup/ZipWriter.h"
#include "core/Error.h"

namespace fs = std::filesystem;

namespace {

// One packer run's results: wall and CPU seconds, peak memory in KiB, the archive's size, and the
// child's exit status, which stays -1 until a run fills it in.
struct Figures {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  long peakKiB = 0;
  std::uintmax_t archiveBytes = 0;
  int status = -1;
};

// Runs a packer and waits for it, with its own resource usage.
Figures Run(const std::vector<std::string>& argv, const std::string& archive) {
  std::error_code ec;
  // The old archive goes first, so a packer that fails without writing reports 0 bytes instead of
  // the previous run's size; the error code keeps a missing file from throwing.
  fs::remove(archive, ec);
  const mirevo::bench::ChildRun run = mirevo::bench::RunChild(argv);
  Figures f;
  f.wallSeconds = run.wallSeconds;
  f.cpuSeconds = run.cpuSeconds;
  f.peakKiB = run.peakKiB;
  f.status = run.status;
  // Read only if the packer made the file; a missing archive counts as 0 bytes.
  f.archiveBytes = fs::exists(archive) ? fs::file_size(archive) : 0;
  return f;
}

// A small fast generator with a fixed seed, so every run packs the same text.
class Random {
 public:
  // An xorshift step with shifts 13, 7 and 17: a nonzero state never becomes zero, so the sequence
  // never gets stuck.
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // A value in [0, n) by remainder; n must be above zero, and every caller here passes a constant
  // of at least 4.
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// Text shaped like the dump tool's output with complete, extended INSERT statements:
// long lines of rows with ids, prices, dates, names and free text.
void GenerateDump(const std::string& path, std::uint64_t bytes) {
  static const char* const words[] = {
      "pão",      "queijo",     "café",         "leite",    "açúcar",   "manteiga", "farinha",
      "presunto", "mortadela",  "refrigerante", "água",     "suco",     "biscoito", "bolo",
      "torta",    "salgado",    "coxinha",      "pastel",   "empada",   "rosca",    "sonho",
      "entrega",  "balcão",     "caixa",        "cartão",   "dinheiro", "pix",      "troco",
      "cliente",  "fornecedor", "nota",         "fiscal",   "cupom",    "estoque",  "unidade",
      "quilo",    "pacote",     "fardo",        "garrafa",  "lata",     "promoção", "desconto",
      "Padaria",  "São",        "João",         "Maria",    "José",     "Ana",      "Pedro",
      "Rua",      "Avenida",    "Centro",       "Bairro",   "Norte",    "Sul",      "Ltda",
      "integral", "light",      "tradicional",  "especial", "caseiro",  "artesanal"};
  constexpr std::size_t wordCount = sizeof words / sizeof words[0];
  Random random;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string buffer;
  // Room for two MiB, twice the flush threshold below, so the buffer seldom reallocates between
  // flushes.
  buffer.reserve(2 << 20);
  buffer +=
      "-- MariaDB dump 10.19  Distrib 10.11\n--\n-- Host: 127.0.0.1    Database: dravo\n"
      "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `dravo`;\nUSE `dravo`;\n";
  // Like a real sales table: sequential ids, a few thousand products each with its own
  // description and price, small quantities, times that move forward, notes now and then.
  std::uint64_t written = 0, id = 1, seconds = 0;
  char number[96];
  // written counts only flushed bytes, so the loop ends at the first flush that reaches the
  // target: the file is at least bytes long and overshoots by up to about one flushed chunk plus
  // the trailer.
  while (written < bytes) {
    buffer +=
        "INSERT INTO `vendas_itens` (`vi_id`, `vi_venda`, `vi_produto`, `vi_descricao`, "
        "`vi_quantidade`, `vi_preco`, `vi_data`, `vi_obs`) VALUES ";
    // Each INSERT carries 800 rows, and ids run on across statements; vi_venda is id / 4, so four
    // consecutive rows share a sale (ids 4 to 7 give sale 1).
    for (int row = 0; row < 800; ++row, ++id) {
      const std::uint64_t product = random.below(5000);
      seconds += random.below(40);
      std::snprintf(number, sizeof number, "%s(%llu,%llu,%llu,'", row ? "," : "",
                    static_cast<unsigned long long>(id), static_cast<unsigned long long>(id / 4),
                    static_cast<unsigned long long>(product));
      buffer += number;
      // The description follows from the product, as it would in the product table.
      std::uint64_t p = product * 2654435761ull;
      // 2 to 4 words, picked from successive base-wordCount digits of p shifted right by 7; the
      // product alone decides them, so a product keeps the same description everywhere.
      const int n = 2 + static_cast<int>(p % 3);
      for (int w = 0; w < n; ++w, p /= wordCount) {
        if (w) buffer += ' ';
        buffer += words[(p >> 7) % wordCount];
      }
      // seconds only grows, and months are 28 days: for example, seconds = 100000 gives day 1 + 1
      // % 28 = 2, month 1 + 0 = 1 and the time 03:46:40.
      const std::uint64_t day = 1 + seconds / 86400 % 28, month = 1 + seconds / (86400 * 28) % 12;
      // Quantity 1 to 6, with a three-digit fraction one time in four (.000 otherwise); price 1 +
      // product % 97 with product % 20 * 5 cents, so product 123 gives 27.15.
      std::snprintf(number, sizeof number,
                    "',%llu.%03llu,%llu.%02llu,'2024-%02llu-%02llu %02llu:%02llu:%02llu',",
                    static_cast<unsigned long long>(1 + random.below(6)),
                    static_cast<unsigned long long>(random.below(4) == 0 ? random.below(1000) : 0),
                    static_cast<unsigned long long>(1 + product % 97),
                    static_cast<unsigned long long>(product % 20 * 5),
                    static_cast<unsigned long long>(month), static_cast<unsigned long long>(day),
                    static_cast<unsigned long long>(seconds / 3600 % 24),
                    static_cast<unsigned long long>(seconds / 60 % 60),
                    static_cast<unsigned long long>(seconds % 60));
      buffer += number;
      // Three rows in four have a NULL note; the rest get two random words and a number.
      if (random.below(4) != 0) {
        buffer += "NULL)";
      } else {
        buffer += '\'';
        buffer += words[random.below(wordCount)];
        buffer += ' ';
        buffer += words[random.below(wordCount)];
        buffer += " #";
        buffer += std::to_string(random.below(100000));
        buffer += "')";
      }
    }
    buffer += ";\n";
    // Flushes once the buffer passes 1 MiB; a smaller buffer just takes the next statement.
    if (buffer.size() > (1 << 20)) {
      out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      written += buffer.size();
      buffer.clear();
    }
  }
  // The trailer and whatever is left unflushed are written after the loop; an earlier failed write
  // also shows in the check below, because a stream's error state sticks.
  buffer += "-- Dump completed on 2024-03-05  2:15:00\n";
  out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Throughput is input MiB over wall seconds; the archive's size is also given as a percentage of
// the input, and a nonzero status adds FAILED.
void Print(const char* who, const Figures& f, std::uintmax_t inputBytes) {
  std::printf(
      "%-10s wall %7.2f s  %7.1f MiB/s  cpu %7.2f s  peak %8.1f MiB  archive %12ju B (%.2f%%)%s\n",
      who, f.wallSeconds, static_cast<double>(inputBytes) / (1 << 20) / f.wallSeconds, f.cpuSeconds,
      static_cast<double>(f.peakKiB) / 1024.0, f.archiveBytes,
      100.0 * static_cast<double>(f.archiveBytes) / static_cast<double>(inputBytes),
      f.status == 0 ? "" : "  FAILED");
}

// Only our writer packs here; the archive is then tested by unzip and read by Python's zipfile,
// which prints the first entry's name, sizes and extract version.
int Zip64Case(const std::string& self, const std::string& workdir, std::uint64_t sizeMiB) {
  // Zeros without the disk space: a sparse file.
  const std::string source = workdir + "/BD_grande.sql";
  // The 4300 MiB default is more than the 2^32 - 1 bytes a 32-bit ZIP size field holds, so the
  // entry needs ZIP64.
  const std::uint64_t size = sizeMiB << 20;
  { std::ofstream(source, std::ios::binary | std::ios::trunc); }
  // Growing an empty file sets its length without writing any data, so the zeros take little disk
  // space on a file system that keeps the file sparse.
  fs::resize_file(source, size);
  const std::string archive = workdir + "/BD_grande.zip";
  // Block size and threads are both 0, which the usage text reads as the writer's defaults.
  const Figures ours = Run({self, "--pack", source, archive, "0", "0"}, archive);
  Print("ours", ours, size);

  const auto start = std::chrono::steady_clock::now();
  const int unzip = std::system(("unzip -tqq '" + archive + "'").c_str());
  const double unzipSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("unzip -t: %s in %.2f s\n", unzip == 0 ? "no errors" : "FAILED", unzipSeconds);
  const std::string python =
      "python3 -c 'import zipfile,sys; e=zipfile.ZipFile(sys.argv[1]).infolist()[0]; "
      "print(\"python zipfile:\", e.filename, e.file_size, e.compress_size, e.extract_version)' '" +
      archive + "'";
  // Our printed lines must reach the output before Python's, which writes to the same stream from
  // a child process.
  std::fflush(stdout);
  const int py = std::system(python.c_str());
  fs::remove(source);
  fs::remove(archive);
  return ours.status == 0 && unzip == 0 && py == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Child mode takes exactly --pack, input, archive, block KiB and threads. It runs as its own
  // process so that its resource usage covers only the writer; any exception ends it with status 1
  // and the message.
  if (args.size() == 5 && args[0] == "--pack") {
    try {
      mirevo::ZipWriteOptions options;
      options.blockSize = std::stoul(args[3]) * 1024;
      options.threads = static_cast<unsigned>(std::stoul(args[4]));
      mirevo::ArchiveFile archive(args[2]);
      mirevo::CompactarArquivo(archive, args[1], options);
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }

  // The running executable's own path on Linux, so the benchmark can start itself again as the
  // --pack child.
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::string input, workdir = (fs::temp_directory_path() / "mirevo-bench-zip").string();
  std::uint64_t sizeMiB = 0;
  int runs = 2;
  bool zip64 = false;
  std::string blockKiB = "0", threads = "0";
  // An option that lacks its value, or any unknown word, falls through to the usage line and exit
  // status 2.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--size-mib" && i + 1 < args.size())
      sizeMiB = std::stoull(args[++i]);
    else if (args[i] == "--input" && i + 1 < args.size())
      input = args[++i];
    else if (args[i] == "--workdir" && i + 1 < args.size())
      workdir = args[++i];
    else if (args[i] == "--runs" && i + 1 < args.size())
      runs = std::max(1, std::stoi(args[++i]));
    else if (args[i] == "--zip64")
      zip64 = true;
    else if (args[i] == "--block-kib" && i + 1 < args.size())
      blockKiB = args[++i];
    else if (args[i] == "--threads" && i + 1 < args.size())
      threads = args[++i];
    else {
      std::fprintf(stderr,
                   "usage: bench_zip [--size-mib N] [--input FILE] [--workdir DIR] [--runs N] "
                   "[--block-kib N] [--threads N] | --zip64 [--size-mib N]\n");
      return 2;
    }
  }
  fs::create_directories(workdir);
  // The ZIP64 case ignores --input, --runs, --block-kib and --threads.
  if (zip64) return Zip64Case(self, workdir, sizeMiB ? sizeMiB : 4300);
  if (sizeMiB == 0) sizeMiB = 1024;

  if (input.empty()) {
    input = workdir + "/BD_bench_" + std::to_string(sizeMiB) + "MiB.sql";
    // A generated input is kept in workdir under a name that holds its size, and later runs reuse
    // it; it is made again only when it is missing or shorter than asked.
    if (!fs::exists(input) || fs::file_size(input) < (sizeMiB << 20)) {
      std::printf("generating %s ...\n", input.c_str());
      std::fflush(stdout);
      GenerateDump(input, sizeMiB << 20);
    }
  }
  const std::uintmax_t inputBytes = fs::file_size(input);
  std::printf("input: %s, %.1f MiB; compressor %s, block %s KiB (0: its default, %zu KiB)\n",
              input.c_str(), static_cast<double>(inputBytes) / (1 << 20),
              mirevo::kDeflateCompressor, blockKiB.c_str(),
              mirevo::kDefaultDeflateBlockSize / 1024);

  const std::string oursArchive = workdir + "/ours.zip", zipArchive = workdir + "/zip.zip";
  Figures bestOurs, bestZip;
  for (int run = 0; run < runs; ++run) {
    const Figures ours = Run({self, "--pack", input, oursArchive, blockKiB, threads}, oursArchive);
    Print("ours", ours, inputBytes);
    // -6 sets the compression level, -q keeps it quiet, -j stores the name without its folders and
    // -X leaves out extra file attributes.
    const Figures zip = Run({"zip", "-6", "-q", "-j", "-X", zipArchive, input}, zipArchive);
    Print("zip -6", zip, inputBytes);
    // The best run is the one with the lowest wall time; its CPU time, peak memory and size come
    // with it.
    if (run == 0 || ours.wallSeconds < bestOurs.wallSeconds) bestOurs = ours;
    if (run == 0 || zip.wallSeconds < bestZip.wallSeconds) bestZip = zip;
  }
  // Only our archive is tested, as the last run left it.
  const int check = std::system(("unzip -tqq '" + oursArchive + "'").c_str());
  std::printf("unzip -t of ours: %s\n", check == 0 ? "no errors" : "FAILED");
  // The speed ratio is zip's wall time over ours, so a value above 1 means ours was faster; the
  // size ratio is ours over zip's.
  std::printf(
      "best of %d: speed ours/zip %.2fx (target >= 1), size ours/zip %.4fx (target <= 1.01), "
      "peak ours %.1f MiB (target < 64), zip %.1f MiB\n",
      runs, bestZip.wallSeconds / bestOurs.wallSeconds,
      static_cast<double>(bestOurs.archiveBytes) / static_cast<double>(bestZip.archiveBytes),
      static_cast<double>(bestOurs.peakKiB) / 1024.0,
      static_cast<double>(bestZip.peakKiB) / 1024.0);
  // The archives are removed, but a generated input stays for the next run.
  fs::remove(oursArchive);
  fs::remove(zipArchive);
  return bestOurs.status == 0 && bestZip.status == 0 && check == 0 ? 0 : 1;
}
