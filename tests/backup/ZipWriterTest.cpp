// The backup archive: checked byte by byte against the ZIP format and by tools written
// elsewhere (Info-ZIP's unzip and zipinfo, Python's zipfile and zlib).
#include <gtest/gtest.h>
#include <sys/stat.h>

#ifdef MIREVO_WITH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backup/ZipReader.h"
#include "backup/ZipWriter.h"
#include "core/Error.h"
#include "platform/FileStreams.h"
#include "platform/Files.h"
#include "platform/ThreadPriority.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

// The system's texts for a missing file and a missing folder (errno ENOENT; Windows'
// ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND).
#ifdef _WIN32
const std::string kFileNotFound = FileErrorText(2);
const std::string kFolderNotFound = FileErrorText(3);
#else
// On POSIX a missing file and a missing folder both give ENOENT, so the two expected texts are the
// same.
const std::string kFileNotFound = FileErrorText(ENOENT);
const std::string kFolderNotFound = FileErrorText(ENOENT);
#endif

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunCommand;
using test::TempDir;
using test::WriteFile;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// zipinfo aligns its values with a varying number of blanks.
std::string SingleBlanks(const std::string& text) {
  // Collapses every run of blanks to a single blank, so an expected zipinfo line can be written
  // with single spaces.
  std::string out;
  for (const char c : text)
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  return out;
}

// Little-endian read as ZIP stores its fields. b.at throws std::out_of_range past the end, so a
// too-short archive fails the test instead of reading beyond it; U32 and U64 are built from two
// halves each.
std::uint16_t U16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(at)) |
                                    static_cast<unsigned char>(b.at(at + 1)) << 8);
}
std::uint32_t U32(const std::string& b, std::size_t at) {
  return U16(b, at) | static_cast<std::uint32_t>(U16(b, at + 2)) << 16;
}
std::uint64_t U64(const std::string& b, std::size_t at) {
  return U32(b, at) | static_cast<std::uint64_t>(U32(b, at + 4)) << 32;
}

// The local time as the file system's time stamp.
std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  // tm_isdst = -1 lets mktime decide whether daylight saving applies, so the given wall-clock time
  // is kept in either season.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

void SetModified(const std::string& path, std::time_t when) {
  // A failed ASSERT here only leaves this helper; the calling test goes on.
  ASSERT_TRUE(SetFileModificationTime(path, when));
}

// Text that looks like a dump: INSERT lines of varied numbers and words.
std::string DumpLikeText(std::size_t lines) {
  // Fixed seed for the same text every run. Accented words put multi-byte UTF-8 into the data, and
  // random() % 12 picks one of the twelve words. All rows form one multi-row INSERT.
  std::mt19937 random(20240305);
  const char* words[] = {"pão",     "queijo",  "café",     "leite",   "açúcar", "manteiga",
                         "farinha", "Padaria", "São João", "entrega", "balcão", "caixa"};
  std::string text = "-- dump\nINSERT INTO `itens` (`it_id`, `it_nome`, `it_preco`) VALUES ";
  for (std::size_t i = 0; i < lines; ++i) {
    text += (i ? ",\n(" : "(") + std::to_string(i) + ",'" + words[random() % 12] + " " +
            words[random() % 12] + "'," + std::to_string(random() % 100000) + "." +
            std::to_string(random() % 100) + ")";
  }
  return text + ";\n";
}

// Runs program with python3 -c, each argument wrapped in single quotes, so the programs use double
// quotes inside. Returns the command's output; the exit code goes to rc when one is given.
std::string Python(const std::string& program, const std::vector<std::string>& arguments,
                   int* rc = nullptr) {
  std::string command = "python3 -c '" + program + "'";
  for (const std::string& a : arguments) command += " '" + a + "'";
  std::string output;
  const int code = RunCommand(command, &output);
  if (rc) *rc = code;
  return output;
}

// The offsets of one archive's records, found from its end as a reader finds them.
struct Layout {
  std::size_t central = 0, end = 0;
};

// Assumes an archive without a comment: the classic end record is then the last 22 bytes, and its
// offset 16 holds the 32-bit start of the central directory.
Layout Locate(const std::string& zip) {
  Layout l;
  l.end = zip.size() - 22;
  l.central = U32(zip, l.end + 16);
  return l;
}

// Each test gets a fresh temporary folder; Source writes a file into it and returns its path.
class ZipWriter : public ::testing::Test {
 protected:
  std::string Source(const std::string& name, const std::string& content) {
    const std::string path = dir.file(name);
    WriteFile(path, content);
    return path;
  }
  TempDir dir;
};

TEST_F(ZipWriter, WritesTheHeaderFieldsOfTheFormat) {
  const std::string content = DumpLikeText(2500);  // one block: exactly the compressor's stream
  const std::string source = Source("BD_Padaria.sql", content);
  SetModified(source, LocalTime(2024, 3, 5, 2, 15, 37));
  const std::string archive = dir.file("BD_Padaria_2024_03_05_021500.zip");
  CompactarArquivo(archive, source);

  const std::string zip = ReadFile(archive);
  const std::string name = "BD_Padaria.sql";
  // The CRC-32 is computed independently by Python's zlib over the source file.
  const std::uint32_t crc = static_cast<std::uint32_t>(std::stoul(
      Python("import zlib,sys; print(zlib.crc32(open(sys.argv[1],\"rb\").read()))", {source})));
  // DOS time keeps hours from bit 11, minutes from bit 5 and seconds halved: second 37 is stored
  // as 18, the same as 36/2, so an odd second is lost.
  const std::uint16_t dosTime = (2 << 11) | (15 << 5) | (36 / 2);
  // DOS date keeps years past 1980 from bit 9, the month from bit 5 and the day in the low five
  // bits: year offset 44, month 3, day 5.
  const std::uint16_t dosDate = ((2024 - 1980) << 9) | (3 << 5) | 5;

  // Local header.
  EXPECT_EQ(U32(zip, 0), 0x04034b50u);
  EXPECT_EQ(U16(zip, 4), 20);      // version needed
  EXPECT_EQ(U16(zip, 6), 0x0800);  // UTF-8 name, no data descriptor, no encryption
  EXPECT_EQ(U16(zip, 8), 8);       // Deflate
  EXPECT_EQ(U16(zip, 10), dosTime);
  EXPECT_EQ(U16(zip, 12), dosDate);
  EXPECT_EQ(U32(zip, 14), crc);
  // The compressed size is taken from the archive, then checked against an independent compression
  // below.
  const std::uint32_t compressed = U32(zip, 18);
  EXPECT_EQ(U32(zip, 22), content.size());
  EXPECT_EQ(U16(zip, 26), name.size());
  EXPECT_EQ(U16(zip, 28), 0);  // no extra field
  EXPECT_EQ(zip.substr(30, name.size()), name);
  // The extra field is empty, so the data starts right after the 30 fixed bytes and the name.
  const std::size_t dataStart = 30 + name.size();

  // The data is the raw Deflate stream that the compressor makes at its level: libdeflate's
  // own, or zlib's at level 6 with window 15 and memory level 8.
#ifdef MIREVO_WITH_LIBDEFLATE
  std::string expectedData(content.size() + 1024, '\0');
  // Compresses the same content at kDeflateLevel with libdeflate; the buffer is 1 KiB larger than
  // the input and is cut to the length returned.
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(kDeflateLevel);
  expectedData.resize(libdeflate_deflate_compress(compressor, content.data(), content.size(),
                                                  expectedData.data(), expectedData.size()));
  libdeflate_free_compressor(compressor);
#else
  const std::string expectedData = Python(
      "import zlib,sys; c=zlib.compressobj(6, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY); "
      "sys.stdout.buffer.write(c.compress(open(sys.argv[1],\"rb\").read())+c.flush())",
      {source});
#endif
  EXPECT_EQ(compressed, expectedData.size());
  // The stored bytes must equal the independent stream exactly, not just decompress to the same
  // text.
  EXPECT_TRUE(zip.compare(dataStart, compressed, expectedData) == 0);

  // Central directory header, right after the data.
  const Layout l = Locate(zip);
  // The central directory directly follows the data, so nothing such as a data descriptor sits
  // between them.
  ASSERT_EQ(l.central, dataStart + compressed);
  const std::size_t c = l.central;
  EXPECT_EQ(U32(zip, c), 0x02014b50u);
  EXPECT_EQ(U16(zip, c + 4), 20);  // made by: 2.0 on host 0 (MS-DOS)
  EXPECT_EQ(U16(zip, c + 6), 20);
  EXPECT_EQ(U16(zip, c + 8), 0x0800);
  EXPECT_EQ(U16(zip, c + 10), 8);
  EXPECT_EQ(U16(zip, c + 12), dosTime);
  EXPECT_EQ(U16(zip, c + 14), dosDate);
  EXPECT_EQ(U32(zip, c + 16), crc);
  EXPECT_EQ(U32(zip, c + 20), compressed);
  EXPECT_EQ(U32(zip, c + 24), content.size());
  EXPECT_EQ(U16(zip, c + 28), name.size());
  EXPECT_EQ(U16(zip, c + 30), 0);      // extra
  EXPECT_EQ(U16(zip, c + 32), 0);      // comment
  EXPECT_EQ(U16(zip, c + 34), 0);      // disk
  EXPECT_EQ(U16(zip, c + 36), 0);      // internal attributes
  EXPECT_EQ(U32(zip, c + 38), 0x20u);  // archive
  EXPECT_EQ(U32(zip, c + 42), 0u);     // local header offset
  EXPECT_EQ(zip.substr(c + 46, name.size()), name);

  // End of central directory: the last record, one entry, no comment.
  ASSERT_EQ(l.end, c + 46 + name.size());
  EXPECT_EQ(U32(zip, l.end), 0x06054b50u);
  // Entries on this disk and in total, both 1.
  EXPECT_EQ(U16(zip, l.end + 8), 1);
  EXPECT_EQ(U16(zip, l.end + 10), 1);
  // Offset 12 is the central directory's size, one header of 46 bytes plus the name; offset 20 is
  // the comment length.
  EXPECT_EQ(U32(zip, l.end + 12), 46 + name.size());
  EXPECT_EQ(U16(zip, l.end + 20), 0);
}

TEST_F(ZipWriter, InfoZipAndPythonReadTheArchive) {
  const std::string content = DumpLikeText(20000);
  // A name with non-ASCII letters checks that other tools decode it through the UTF-8 flag.
  const std::string source = Source("BD_Padaria_São_João.sql", content);
  // An even second, so the DOS time holds it exactly and the tools print it unchanged.
  SetModified(source, LocalTime(2023, 12, 31, 23, 59, 58));
  const std::string archive = dir.file("backup.zip");
  CompactarArquivo(archive, source);

  std::string output;
  ASSERT_EQ(RunCommand("unzip -t '" + archive + "'", &output), 0) << output;
  EXPECT_TRUE(Contains(output, "No errors detected")) << output;

  ASSERT_EQ(RunCommand("zipinfo -v '" + archive + "'", &output), 0) << output;
  // Each line is looked up in zipinfo's verbose output after blanks are collapsed.
  for (const char* field : {
           "version of encoding software: 2.0",
           "file system or operating system of origin: MS-DOS, OS/2 or NT FAT",
           "minimum software version required to extract: 2.0",
           "compression method: deflated",
           "compression sub-type (deflation): normal",
           "file security status: not encrypted",
           "extended local header: no",
           "file last modified on (DOS date/time): 2023 Dec 31 23:59:58",
           "MS-DOS file attributes (20 hex): arc",
           "length of extra field: 0 bytes",
           "There is no file comment.",
       })
    EXPECT_TRUE(Contains(SingleBlanks(output), field)) << field << "\n" << output;
  EXPECT_TRUE(Contains(output, "There is no zipfile comment.")) << output;

  int rc = 0;
  output = Python(
      "import zipfile,sys\n"
      "z = zipfile.ZipFile(sys.argv[1]); i = z.infolist()\n"
      "assert len(i) == 1\n"
      "e = i[0]\n"
      "print(e.filename, e.flag_bits, e.compress_type, e.create_system, e.create_version,\n"
      "      e.extract_version, e.external_attr, e.date_time, e.file_size, e.comment, z.comment)\n"
      "assert z.testzip() is None\n"
      "assert z.read(e) == open(sys.argv[2], \"rb\").read()\n",
      {archive, source}, &rc);
  EXPECT_EQ(rc, 0) << output;
  // flag_bits 2048 is the UTF-8 flag 0x0800, compress_type 8 is Deflate, create_system 0 is
  // MS-DOS, versions 20 are 2.0, and external_attr 32 is the archive attribute 0x20.
  EXPECT_EQ(output, "BD_Padaria_São_João.sql 2048 8 0 20 20 32 (2023, 12, 31, 23, 59, 58) " +
                        std::to_string(content.size()) + " b'' b''\n");
}

TEST_F(ZipWriter, DosTimeIsZeroOutsideTheYearsItCanHold) {
  struct Case {
    std::time_t when;
    std::uint16_t time, date;
  };
  // The first day of 1980 encodes as year offset 0, month 1, day 1, not as zero. A moment before
  // 1980 gives zero in both fields. The last second of 2107 is the largest value: year offset 127
  // fills the seven bits and second 59 becomes 29. The first moment of 2108 gives zero again. A
  // leap-day case drops its odd second to 0, leaving 12 << 11.
  const Case cases[] = {
      {LocalTime(1980, 1, 1, 0, 0, 0), 0, (0 << 9) | (1 << 5) | 1},
      {LocalTime(1979, 12, 31, 23, 59, 59), 0, 0},
      {LocalTime(2107, 12, 31, 23, 59, 59), (23 << 11) | (59 << 5) | 29,
       (127 << 9) | (12 << 5) | 31},
      {LocalTime(2108, 1, 1, 0, 0, 0), 0, 0},
      {LocalTime(2024, 2, 29, 12, 0, 1), 12 << 11, (44 << 9) | (2 << 5) | 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.when));
    // The same source and archive names are reused, so each case replaces the previous archive.
    const std::string source = Source("BD_x.sql", "x");
    SetModified(source, c.when);
    CompactarArquivo(dir.file("a.zip"), source);
    const std::string zip = ReadFile(dir.file("a.zip"));
    const Layout l = Locate(zip);
    // The local header's time and date must match the central header's.
    EXPECT_EQ(U16(zip, 10), c.time);
    EXPECT_EQ(U16(zip, 12), c.date);
    EXPECT_EQ(U16(zip, l.central + 12), c.time);
    EXPECT_EQ(U16(zip, l.central + 14), c.date);
  }
}

TEST_F(ZipWriter, EmptyIncompressibleAndReadOnlyFiles) {
  std::mt19937 random(7);
  // One MiB of random bytes that Deflate cannot shrink.
  std::string noise(1 << 20, '\0');
  for (char& ch : noise) ch = static_cast<char>(random());
  struct Case {
    std::string name, content;
    bool readOnly;
    std::uint32_t attributes;
  };
  // 0x20 is the archive attribute; the read-only file also carries 0x01, giving 0x21.
  const Case cases[] = {
      {"BD_vazio.sql", "", false, 0x20},
      {"BD_ruido.sql", noise, false, 0x20},
      {"BD_somente_leitura.sql", "INSERT INTO t VALUES (1);\n", true, 0x21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = Source(c.name, c.content);
    // Leaving only read bits removes write permission, which the archive must report as read-only.
    if (c.readOnly) fs::permissions(source, fs::perms::owner_read | fs::perms::group_read);
    const std::string archive = dir.file(c.name + ".zip");
    CompactarArquivo(archive, source);
    const std::string zip = ReadFile(archive);
    const Layout l = Locate(zip);
    EXPECT_EQ(U32(zip, l.central + 38), c.attributes);
    EXPECT_EQ(U32(zip, 22), c.content.size());
    if (c.content.empty()) {
      EXPECT_EQ(U32(zip, 14), 0u);  // CRC of nothing
      // An empty input still needs one final Deflate block; its header bits and end-of-block code
      // fit in 2 bytes.
      EXPECT_EQ(U32(zip, 18), 2u);  // one empty final block
    }
    std::string output;
    EXPECT_EQ(RunCommand("unzip -t '" + archive + "'", &output), 0) << output;
    // unzip -p writes the entry to its output, which the shell saves to a file so it can be
    // compared byte for byte.
    EXPECT_EQ(RunCommand("unzip -p '" + archive + "' > '" + dir.file("back") + "'", &output), 0);
    EXPECT_TRUE(ReadFile(dir.file("back")) == c.content);
  }
}

TEST_F(ZipWriter, ReplacesAnExistingArchive) {
  const std::string archive = dir.file("BD_x_2024_03_05_021500.zip");
  // A 300000-byte file already holds the archive's name; a result under 300 bytes shows it was
  // replaced, not appended to.
  WriteFile(archive, std::string(300000, 'J'));
  CompactarArquivo(archive, Source("BD_x.sql", "INSERT INTO t VALUES (1);\n"));
  EXPECT_LT(fs::file_size(archive), 300u);
  std::string output;
  EXPECT_EQ(RunCommand("unzip -t '" + archive + "'", &output), 0) << output;
}

#ifndef _WIN32
// The archive holds the whole database in clear: its owner's alone, whatever the umask,
// also when an earlier archive of that name was readable by everyone.
TEST_F(ZipWriter, TheArchiveIsTheOwnersAlone) {
  const std::string fresh = dir.file("novo.zip");
  const std::string earlier = dir.file("antigo.zip");
  WriteFile(earlier, "x");
  ::chmod(earlier.c_str(), 0644);
  const std::string source = Source("BD_x.sql", "INSERT INTO t VALUES (1);\n");
  // With umask 0 nothing is masked away, so the mode comes only from what the writer sets. The
  // earlier umask is restored after both calls.
  const mode_t umask = ::umask(0);
  CompactarArquivo(fresh, source);
  // The second call writes over a file that was 0644, which must also end up 0600.
  CompactarArquivo(earlier, source);
  ::umask(umask);
  for (const std::string& archive : {fresh, earlier}) {
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << archive;
  }
}
#endif

TEST_F(ZipWriter, AMissingSourceRaisesBeforeAnyArchiveExists) {
  const std::string archive = dir.file("BD_x.zip");
  try {
    CompactarArquivo(archive, dir.file("BD_x.sql"));
    FAIL() << "no error";
  } catch (const Error& e) {
    // The message names the source path and carries the system's text for a missing file.
    EXPECT_TRUE(Contains(e.what(), dir.file("BD_x.sql"))) << e.what();
    EXPECT_TRUE(Contains(e.what(), kFileNotFound)) << e.what();
  }
  // The source is checked before the archive is opened, so no empty archive is left.
  EXPECT_FALSE(fs::exists(archive));
}

TEST_F(ZipWriter, AnArchiveThatCannotBeCreatedRaises) {
  const std::string source = Source("BD_x.sql", "INSERT INTO t VALUES (1);\n");
  const std::string archive = dir.file("no-such-folder/BD_x.zip");
  try {
    CompactarArquivo(archive, source);
    FAIL() << "no error";
  } catch (const Error& e) {
    // Exact wording: the quoted path, a period, then the system's text for a missing folder.
    EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + archive + "\". " + kFolderNotFound);
  }
  // The failure must leave the source unchanged.
  EXPECT_EQ(ReadFile(source), "INSERT INTO t VALUES (1);\n");
}

TEST_F(ZipWriter, AFullDiskRaisesAndLeavesNoArchive) {
  // A link to /dev/full: every write fails with "No space left on device", as on a full
  // disk. Removing the partial archive removes the link, never the device.
#ifdef _WIN32
  GTEST_SKIP() << "Wine shows no link to a device, so no full disk can be made here";
#endif
  const std::string archive = dir.file("BD_x.zip");
  // The archive path is a link to /dev/full, so the writer opens the device through it.
  fs::create_symlink("/dev/full", archive);
  try {
    CompactarArquivo(archive, Source("BD_x.sql", DumpLikeText(1000)));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(Contains(e.what(), archive)) << e.what();
    EXPECT_TRUE(Contains(e.what(), "No space left on device")) << e.what();
  }
  // symlink_status checks the link itself; exists on a plain path would follow the link to the
  // device.
  EXPECT_FALSE(fs::exists(fs::symlink_status(archive)));
  EXPECT_TRUE(fs::exists("/dev/full"));
}

// A device that takes the first `limit` bytes and then fails, as a disk that fills up
// during the write.
class FailingArchive final : public ArchiveOutput {
 public:
  // Writes through an ArchiveFile at path and throws once a write would end past limit bytes.
  FailingArchive(const std::string& path, std::uint64_t limit) : file_(path), limit_(limit) {}
  void append(const void* data, std::size_t size) override {
    // append and openGap are checked at the current length, so they fail once the file would grow
    // past the limit.
    check(written_, size);
    file_.append(data, size);
    written_ += size;
  }
  void overwrite(std::uint64_t offset, const void* data, std::size_t size) override {
    // A rewrite is checked at its own offset, so a rewrite of early bytes still succeeds once the
    // end has passed the limit.
    check(offset, size);
    file_.overwrite(offset, data, size);
  }
  void openGap(std::uint64_t offset, std::size_t size) override {
    check(written_, size);
    // The gap grows the file by size, so it counts toward the limit like appended bytes.
    file_.openGap(offset, size);
    written_ += size;
  }
  void finish() override { file_.finish(); }
  void discard() noexcept override {
    // Counts calls, so the test can require exactly one discard after a failure.
    ++discards;
    file_.discard();
  }
  int discards = 0;

 private:
  void check(std::uint64_t offset, std::size_t size) {
    if (offset + size > limit_) throw Error("Cannot write file: No space left on device");
  }
  ArchiveFile file_;
  std::uint64_t limit_;
  std::uint64_t written_ = 0;
};

TEST_F(ZipWriter, AFailingWriteAnywhereRemovesThePartialArchive) {
  const std::string source = Source("BD_Padaria.sql", DumpLikeText(20000));
  for (const bool zip64 : {false, true}) {
    ZipWriteOptions options;
    options.forceZip64 = zip64;
    options.blockSize = 64 * 1024;
    std::uint64_t whole = 0;
    {
      ArchiveFile out(dir.file("whole.zip"));
      CompactarArquivo(out, source, options);
      // The size of a complete archive made with the same options gives the limits near its end.
      whole = fs::file_size(dir.file("whole.zip"));
    }
    // In the local header, in the data, while the data moves for the ZIP64 field, in the
    // central directory, in the end record.
    for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{20}, std::uint64_t{5000},
                                      whole - 200, whole - 40, whole - 1}) {
      SCOPED_TRACE(std::to_string(limit) + (zip64 ? " zip64" : ""));
      const std::string archive = dir.file("BD_Padaria.zip");
      FailingArchive failing(archive, limit);
      EXPECT_THROW(CompactarArquivo(failing, source, options), Error);
      // Exactly one discard, and afterwards no file under the archive's name.
      EXPECT_EQ(failing.discards, 1);
      EXPECT_FALSE(fs::exists(archive));
    }
  }
}

#ifdef __linux__
// The nice values of this process's threads (Linux: field 19 of /proc/self/task/ID/stat,
// counted after the command name, which may hold blanks and parentheses).
std::vector<int> ThreadNiceValues() {
  std::vector<int> values;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The last ')' ends the command name, since the name itself may contain parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // The fields after the ')' start at field 3, so the loop counts from 3 and keeps the 19th. A
    // task whose line has no ')' is skipped.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i)
      if (i == 19) values.push_back(std::stoi(field));
  }
  return values;
}

// An archive file that notes, whenever a piece arrives, how many threads of the process
// run at a higher nice value than the thread that writes.
class WatchingArchive final : public ArchiveOutput {
 public:
  explicit WatchingArchive(const std::string& path) : file_(path) {}
  void append(const void* data, std::size_t size) override {
    // On every append, mine is the lowest nice value of all threads, and lower counts the threads
    // whose nice value is above it; mostLowered keeps the largest count seen.
    const std::vector<int> nice = ThreadNiceValues();
    const int mine = *std::min_element(nice.begin(), nice.end());
    int lower = 0;
    for (const int n : nice) lower += n > mine ? 1 : 0;
    mostLowered = std::max(mostLowered, lower);
    file_.append(data, size);
  }
  // Only append is watched; rewrites, gaps and the end pass straight to the file.
  void overwrite(std::uint64_t offset, const void* data, std::size_t size) override {
    file_.overwrite(offset, data, size);
  }
  void openGap(std::uint64_t offset, std::size_t size) override { file_.openGap(offset, size); }
  void finish() override { file_.finish(); }
  void discard() noexcept override { file_.discard(); }
  int mostLowered = 0;

 private:
  ArchiveFile file_;
};
#endif

TEST_F(ZipWriter, TheCompressingThreadsRunBelowTheThreadThatFeedsThem) {
#ifdef __linux__
  const std::string source = Source("BD_Padaria.sql", DumpLikeText(20000));
  ZipWriteOptions options;
  options.blockSize = 64 * 1024;
  // Two compressing threads and 64 KiB blocks, so the input is split and handed to other threads.
  options.threads = 2;
  const std::string archive = dir.file("BD_Padaria.zip");
  WatchingArchive watching(archive);
  CompactarArquivo(watching, source, options);
  // A piece is written once a compressing thread has made it, after lowering itself.
  EXPECT_GE(watching.mostLowered, 1);
  // The calling thread's own priority drop must be 0 after packing, so the lowering stays on the
  // compressing threads.
  EXPECT_EQ(ThisThreadPriorityDrop(), 0);
  std::string tool;
  EXPECT_EQ(RunCommand("unzip -t '" + archive + "'", &tool), 0) << tool;
#else
  GTEST_SKIP() << "per-thread nice values are read from /proc";
#endif
}

TEST_F(ZipWriter, Zip64LayoutIsReadByOtherTools) {
  const std::string content = DumpLikeText(3000);
  const std::string source = Source("BD_Padaria.sql", content);
  const std::string archive = dir.file("zip64.zip");
  {
    ArchiveFile out(archive);
    ZipWriteOptions options;
    // ZIP64 is forced although the sizes fit in 32 bits.
    options.forceZip64 = true;
    CompactarArquivo(out, source, options);
  }
  const std::string zip = ReadFile(archive);
  const std::string name = "BD_Padaria.sql";
  // Version needed 45, i.e. 4.5, the one that knows ZIP64.
  EXPECT_EQ(U16(zip, 4), 45);
  // All ones in both sizes means the real values are in the ZIP64 field.
  EXPECT_EQ(U32(zip, 18), 0xFFFFFFFFu);
  EXPECT_EQ(U32(zip, 22), 0xFFFFFFFFu);
  // Extra length 20: a 4-byte header (ID 1, size 16) and two 8-byte sizes.
  EXPECT_EQ(U16(zip, 28), 20);
  const std::size_t extra = 30 + name.size();
  EXPECT_EQ(U16(zip, extra), 1);
  EXPECT_EQ(U16(zip, extra + 2), 16);
  // The ZIP64 field holds the original size first, then the compressed one.
  EXPECT_EQ(U64(zip, extra + 4), content.size());
  const std::uint64_t compressed = U64(zip, extra + 12);

  const Layout l = Locate(zip);
  const std::size_t c = l.central;
  // The data starts after the 20-byte extra field, and the central directory follows it directly.
  ASSERT_EQ(c, extra + 20 + compressed);
  // Made-by stays 20 while version needed becomes 45.
  EXPECT_EQ(U16(zip, c + 4), 20);
  EXPECT_EQ(U16(zip, c + 6), 45);
  EXPECT_EQ(U32(zip, c + 20), 0xFFFFFFFFu);
  EXPECT_EQ(U32(zip, c + 24), 0xFFFFFFFFu);
  EXPECT_EQ(U16(zip, c + 30), 20);
  // The central header's extra field also has ID 1, with the original size and then the compressed
  // one. The local header offset 0 fits in 32 bits, so it is not in the field.
  EXPECT_EQ(U16(zip, c + 46 + name.size()), 1);
  EXPECT_EQ(U64(zip, c + 46 + name.size() + 4), content.size());
  EXPECT_EQ(U64(zip, c + 46 + name.size() + 12), compressed);

  // ZIP64 end record and locator before the classic end record.
  const std::size_t end64 = c + 46 + name.size() + 20;
  EXPECT_EQ(U32(zip, end64), 0x06064b50u);
  // The record's size field leaves out its first 12 bytes: 56 - 12 = 44.
  EXPECT_EQ(U64(zip, end64 + 4), 44u);
  EXPECT_EQ(U16(zip, end64 + 14), 45);
  // Entries on this disk and in total at offsets 24 and 32; offset 48 holds the central
  // directory's start.
  EXPECT_EQ(U64(zip, end64 + 24), 1u);
  EXPECT_EQ(U64(zip, end64 + 32), 1u);
  EXPECT_EQ(U64(zip, end64 + 48), c);
  // The locator follows the 56-byte record: its signature, then the record's offset at 4 past it
  // and the disk count 1 at 16 past it.
  EXPECT_EQ(U32(zip, end64 + 56), 0x07064b50u);
  EXPECT_EQ(U64(zip, end64 + 64), end64);
  EXPECT_EQ(U32(zip, end64 + 72), 1u);
  // The classic end record follows the 20-byte locator: 56 + 20 = 76.
  EXPECT_EQ(l.end, end64 + 76);

  std::string output;
  EXPECT_EQ(RunCommand("unzip -t '" + archive + "'", &output), 0) << output;
  ASSERT_EQ(RunCommand("zipinfo -v '" + archive + "'", &output), 0) << output;
  EXPECT_TRUE(Contains(SingleBlanks(output), "minimum software version required to extract: 4.5"))
      << output;
  int rc = 0;
  output = Python(
      "import zipfile,sys\n"
      "z = zipfile.ZipFile(sys.argv[1]); e = z.infolist()[0]\n"
      "assert z.testzip() is None\n"
      "assert z.read(e) == open(sys.argv[2], \"rb\").read()\n"
      "print(e.extract_version, e.file_size)\n",
      {archive, source}, &rc);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_EQ(output, "45 " + std::to_string(content.size()) + "\n");
}

TEST(ZipWriterChoice, Zip64OnlyWhenASizeOrTheDirectoryOffsetPasses32Bits) {
  struct Case {
    std::uint64_t original, compressed;
    bool zip64;
  };
  const std::uint64_t max32 = 0xFFFFFFFF;
  const std::uint64_t header = 30 + 14;  // the local header with a 14-byte name
  const Case cases[] = {
      {0, 2, false},
      {1000000000, 250000000, false},
      {max32 - 1, 1000000, false},  // the largest size that fits
      {max32, 1000000, true},       // all ones means "see the ZIP64 field"
      {5ull << 30, 1ull << 30, true},
      {max32 - 1, max32 - header - 1, false},  // the directory starts at 0xFFFFFFFE
      {max32 - 1, max32 - header, true},       // ... at 0xFFFFFFFF
      {3ull << 30, max32 + 10, true},          // incompressible data grew past 4 GiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.original) + " " + std::to_string(c.compressed));
    // The third argument is the name length, 14, which with the 30 fixed bytes sets where the
    // directory would start.
    EXPECT_EQ(EntryNeedsZip64(c.original, c.compressed, 14), c.zip64);
  }
}

// Many blocks on several threads: one valid Deflate stream whose pieces end on byte
// boundaries, the same bytes whatever the number of threads, and about the size of one
// stream over the whole input.
TEST_F(ZipWriter, ManyBlocksMakeOneStreamThatOtherToolsRead) {
  const std::string content = DumpLikeText(60000);  // about 2 MiB: 32 blocks of 64 KiB
  const std::string source = Source("BD_Padaria.sql", content);
  std::vector<std::string> archives;
  for (const unsigned threads : {1u, 4u}) {
    ZipWriteOptions options;
    options.blockSize = 64 * 1024;
    options.threads = threads;
    const std::string archive = dir.file("t" + std::to_string(threads) + ".zip");
    {
      ArchiveFile out(archive);
      CompactarArquivo(out, source, options);
    }
    archives.push_back(archive);
  }
  const std::string zip = ReadFile(archives[0]);
  // One thread and four must produce the same bytes.
  EXPECT_TRUE(zip == ReadFile(archives[1]));

  const std::string name = "BD_Padaria.sql";
  const std::size_t dataStart = 30 + name.size();
  // No ZIP64 here, so offset 18 holds the real compressed size.
  const std::string data = zip.substr(dataStart, U32(zip, 18));
  // Every block but the last ends with an empty stored block (RFC 1951, 3.2.4).
  std::size_t markers = 0;
  // 00 00 FF FF is the length and its complement of an empty stored block; the search restarts 4
  // bytes later, so matches never overlap.
  for (std::size_t at = data.find(std::string("\0\0\xff\xff", 4)); at != std::string::npos;
       at = data.find(std::string("\0\0\xff\xff", 4), at + 4))
    ++markers;
  // The bound is the number of full 64 KiB blocks, which for any size not a multiple of 64 KiB is
  // one less than the number of blocks, i.e. the number of block boundaries.
  EXPECT_GE(markers, content.size() / (64 * 1024));

  int rc = 0;
  // The archive must be at most 1% larger than one zlib level-6 stream over the whole input, and
  // its CRC-32 must match zlib's.
  const std::string output = Python(
      "import zipfile,zlib,sys\n"
      "z = zipfile.ZipFile(sys.argv[1]); e = z.infolist()[0]\n"
      "src = open(sys.argv[2], \"rb\").read()\n"
      "assert z.testzip() is None\n"
      "assert z.read(e) == src\n"
      "c = zlib.compressobj(6, zlib.DEFLATED, -15, 8)\n"
      "whole = len(c.compress(src) + c.flush())\n"
      "print(e.compress_size <= whole * 1.01, e.CRC == zlib.crc32(src))\n",
      {archives[0], source}, &rc);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_EQ(output, "True True\n");
  std::string tool;
  EXPECT_EQ(RunCommand("unzip -t '" + archives[0] + "'", &tool), 0) << tool;
  EXPECT_EQ(RunCommand("7z t '" + archives[0] + "'", &tool), 0) << tool;
}

// An input past 4 GiB, generated as it is packed (a long run of one dump line, which
// Deflate takes quickly): the ZIP64 fields are decided at the end and the data moves to
// make room for them.
TEST_F(ZipWriter, AnInputPast4GiBGetsZip64FieldsAtTheEnd) {
  const std::string line = "INSERT INTO `itens` VALUES (1,'pão',0.75);\n";
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += line;
  // 4 GiB plus 64 MiB, so the original size cannot fit in 32 bits.
  const std::uint64_t total = (4ull << 30) + (64ull << 20);
  const std::string archive = dir.file("BD_Padaria_grande.zip");
  {
    ArchiveFile out(archive);
    ZipStreamWriter writer(out, "BD_Padaria.sql");
    std::uint64_t written = 0;
    while (written < total) {
      // The last piece is cut so exactly total bytes are written.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - written));
      writer.write(chunk.data(), n);
      written += n;
    }
    // The entry facts are given directly; the even second 36 comes back unchanged from Python.
    writer.finish(EntryFacts{{2024, 3, 5, 2, 15, 36, 0}, 0x20});
  }
  const std::string zip = ReadFile(archive);
  EXPECT_EQ(U16(zip, 4), 45);
  EXPECT_EQ(U32(zip, 18), 0xFFFFFFFFu);
  EXPECT_EQ(U32(zip, 22), 0xFFFFFFFFu);
  EXPECT_EQ(U16(zip, 28), 20);
  // 30 fixed bytes plus the 14-byte name.
  const std::size_t extra = 30 + 14;
  EXPECT_EQ(U16(zip, extra), 1);
  EXPECT_EQ(U64(zip, extra + 4), total);
  const Layout l = Locate(zip);
  // The compressed size in the ZIP64 field places the central directory right after the data.
  EXPECT_EQ(l.central, extra + 20 + U64(zip, extra + 12));

  int rc = 0;
  const std::string output = Python(
      "import zipfile,sys\n"
      "z = zipfile.ZipFile(sys.argv[1]); e = z.infolist()[0]\n"
      "size = 0\n"
      "with z.open(e) as f:\n"  // reading to the end checks the CRC-32
      "  while True:\n"
      "    b = f.read(1 << 22)\n"
      "    if not b: break\n"
      "    size += len(b)\n"
      "print(e.extract_version, e.file_size, size, e.date_time)\n",
      {archive}, &rc);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_EQ(output, "45 " + std::to_string(total) + " " + std::to_string(total) +
                        " (2024, 3, 5, 2, 15, 36)\n");
  std::string tool;
  EXPECT_EQ(RunCommand("unzip -tq '" + archive + "'", &tool), 0) << tool;
  EXPECT_EQ(RunCommand("7z t '" + archive + "'", &tool), 0) << tool;

  // The program's own reader (which checks the CRC-32 and both sizes), byte for byte.
  std::size_t at = 0;
  std::uint64_t position = 0;
  bool same = true;
  const std::vector<ZipEntryContents> entries = ReadZipStream(
      [&](void* buffer, std::size_t size) {
        const std::size_t n = std::min(size, zip.size() - at);
        std::memcpy(buffer, zip.data() + at, n);
        at += n;
        return n;
      },
      [&](const std::string&, const char* data, std::size_t size) {
        while (size > 0) {
          const std::size_t offset = static_cast<std::size_t>(position % chunk.size());
          // A piece that runs past the end of one copy of the chunk is compared in parts, and the
          // offset wraps to 0 for the next.
          const std::size_t n = std::min(size, chunk.size() - offset);
          // Once a mismatch is found, same stays false and later comparisons are skipped.
          same = same && std::memcmp(data, chunk.data() + offset, n) == 0;
          data += n;
          size -= n;
          position += n;
        }
      });
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, total);
  EXPECT_EQ(position, total);
  EXPECT_TRUE(same);
}

// Packed under a temporary name while the source is written; the final name appears only
// when the archive is complete, and nothing stays after a failure.
TEST_F(ZipWriter, AStreamedArchiveTakesItsNameOnlyWhenComplete) {
  const std::string content = DumpLikeText(30000);
  const std::string source = Source("BD_Padaria.sql", content);
  SetModified(source, LocalTime(2024, 3, 5, 2, 15, 40));
  const std::string part = dir.file("BD_Padaria.zip.part");
  const std::string final = dir.file("BD_Padaria_2024_03_05_021540.zip");
  // Destroy leaves the scope without calling complete or abandon, so the destructor alone has to
  // remove the partial file.
  enum class End { Complete, Abandon, MissingSource, Destroy };
  // Complete comes last, so its archive is still there for the checks after the loop.
  for (const End end : {End::Abandon, End::MissingSource, End::Destroy, End::Complete}) {
    SCOPED_TRACE(static_cast<int>(end));
    {
      StreamedArchive packing(part, "BD_Padaria.sql");
      packing.write(content.data(), content.size() / 2);
      // The temporary file exists while data is still arriving.
      EXPECT_TRUE(fs::exists(part));
      packing.write(content.data() + content.size() / 2, content.size() - content.size() / 2);
      EXPECT_FALSE(fs::exists(final));
      if (end == End::Complete) packing.complete(source, final);
      if (end == End::Abandon) packing.abandon();
      if (end == End::MissingSource) {
        // complete with a missing source throws and must leave neither name behind.
        EXPECT_THROW(packing.complete(dir.file("gone.sql"), final), Error);
      }
    }
    // After every ending, the temporary name is gone.
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(fs::exists(final), end == End::Complete);
  }
  std::string output;
  ASSERT_EQ(RunCommand("unzip -p '" + final + "' > '" + dir.file("back") + "'", &output), 0);
  EXPECT_TRUE(ReadFile(dir.file("back")) == content);
  ASSERT_EQ(RunCommand("zipinfo -v '" + final + "'", &output), 0) << output;
  // The time in the archive comes from the source passed to complete, whose modification time was
  // set above.
  EXPECT_TRUE(
      Contains(SingleBlanks(output), "file last modified on (DOS date/time): 2024 Mar 5 02:15:40"))
      << output;
}

}  // namespace
}  // namespace mirevo
