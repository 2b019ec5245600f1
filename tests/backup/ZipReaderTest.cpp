// Reading a copy back as a stream proves it whole: every byte inflated, CRC-32 and sizes,
// the central directory and the end records. What other tools write is read as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backup/ZipReader.h"
#include "backup/ZipWriter.h"
#include "core/Error.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::ReadFile;
using test::RunCommand;
using test::TempDir;
using test::WriteFile;

// Builds dump-like text with the given number of INSERT lines. The fixed seed makes every run
// produce the same bytes, and the random numbers keep the lines from being identical.
std::string DumpText(std::size_t lines) {
  std::mt19937 random(7);
  std::string text = "-- MariaDB dump\n";
  for (std::size_t i = 0; i < lines; ++i)
    text += "INSERT INTO `mestre00` VALUES (" + std::to_string(i) + ",'" +
            std::to_string(random()) + "');\n";
  return text + "-- Dump completed on 2026-12-17 10:00:00\n";
}

// What one read gives back: the entries the reader reports, and the contents of all of them
// appended in order. The callback ignores the entry name, so entries are not kept apart.
struct Read {
  std::vector<ZipEntryContents> entries;
  std::string bytes;
};

// Hands the archive to ReadZipStream through a read callback that returns at most piece bytes per
// call, and 0 once everything has been given. The reader therefore has to assemble records across
// short reads; a piece of 1 feeds it one byte at a time.
Read ReadBytes(const std::string& zip, std::size_t piece = 10000) {
  std::size_t at = 0;
  Read result;
  result.entries = ReadZipStream(
      [&](void* buffer, std::size_t size) {
        // at never passes zip.size(), so the subtraction cannot wrap, and once every byte has been
        // handed out the minimum is 0, which ends the stream.
        const std::size_t n = std::min({size, piece, zip.size() - at});
        std::memcpy(buffer, zip.data() + at, n);
        at += n;
        return n;
      },
      [&](const std::string&, const char* data, std::size_t size) { result.bytes.append(data, size); });
  return result;
}

// Our archives, one-block and many-block, with and without the ZIP64 fields, and what
// Info-ZIP and Python write (deflated and stored), read back byte for byte.
TEST(ReadZipStream, ReadsOurArchivesAndOtherToolsOnes) {
  TempDir dir;
  const std::string text = DumpText(60000);
  WriteFile(dir.file("BD_Padaria.sql"), text);
  for (const bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "ZIP64" : "plain");
    ZipWriteOptions options;
    options.forceZip64 = zip64;
    options.blockSize = 64 * 1024;
    {
      ArchiveFile file(dir.file("ours.zip"));
      CompactarArquivo(file, dir.file("BD_Padaria.sql"), options);
    }
    // The ZIP64 archive is read one byte per call and the plain one in 64 KiB pieces, so both the
    // smallest and block-sized reads are covered.
    const Read read = ReadBytes(ReadFile(dir.file("ours.zip")), zip64 ? 1 : 65536);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].name, "BD_Padaria.sql");
    EXPECT_EQ(read.entries[0].size, text.size());
    // EXPECT_TRUE on the comparison keeps a mismatch from printing both multi-megabyte strings.
    EXPECT_TRUE(read.bytes == text);
  }
  std::string output;
  // Info-ZIP writes the file deflated at level 9 and also stored; Python writes it deflated plus a
  // second, empty entry. If any command fails, its output is shown.
  ASSERT_EQ(RunCommand("cd '" + dir.path() + "' && zip -q -9 infozip.zip BD_Padaria.sql && " +
                           "zip -q -0 stored.zip BD_Padaria.sql && python3 -c 'import zipfile; " +
                           "z = zipfile.ZipFile(\"python.zip\", \"w\", zipfile.ZIP_DEFLATED); " +
                           "z.write(\"BD_Padaria.sql\"); z.writestr(\"b.txt\", \"\"); z.close()'",
                       &output),
            0)
      << output;
  for (const char* name : {"infozip.zip", "stored.zip", "python.zip"}) {
    SCOPED_TRACE(name);
    const Read read = ReadBytes(ReadFile(dir.file(name)));
    // At least one entry is required, since python.zip has two. Its empty second entry adds no
    // bytes, so the appended contents still equal the text.
    ASSERT_GE(read.entries.size(), 1u);
    EXPECT_TRUE(read.bytes == text);
  }
}

TEST(ReadZipStream, RefusesADamagedArchiveWithItsReason) {
  TempDir dir;
  const std::string text = DumpText(20000);
  WriteFile(dir.file("BD_Padaria.sql"), text);
  CompactarArquivo(dir.file("ours.zip"), dir.file("BD_Padaria.sql"));
  const std::string zip = ReadFile(dir.file("ours.zip"));
  // The last central directory signature is the header of the only entry. Searching from the end
  // avoids a match that the compressed data could hold by chance.
  const std::size_t central = zip.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  std::string flippedData = zip, flippedCrc = zip, flippedCentral = zip, lastBitOff = zip;
  // Half the central directory offset lies inside the compressed data, past the local header.
  flippedData[central / 2] ^= 0x10;
  // Offset 14 is the CRC-32 in the local header, so the data itself stays intact.
  flippedCrc[14] ^= 1;
  // Offset 16 of the central header is its copy of the CRC-32, so only the directory disagrees
  // with the local header.
  flippedCentral[central + 16] ^= 1;
  std::string output;
  // Python's zipfile writing to a pipe cannot seek back, so it puts the sizes in a data descriptor
  // after the data; the reader has to refuse that archive.
  ASSERT_EQ(RunCommand("cd '" + dir.path() + "' && python3 -c 'import zipfile, sys; " +
                           "z = zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_DEFLATED); " +
                           "z.writestr(\"a.txt\", \"abc\"); z.close()' | cat > descriptor.zip",
                       &output),
            0)
      << output;
  struct Damage {
    const char* what;
    std::string bytes;
    std::string reason;
  };
  // Each reason is a fragment that has to appear somewhere in the error message.
  const std::vector<Damage> damages = {
      {"cut inside the data", zip.substr(0, central / 2), "truncad"},
      {"cut before the central directory", zip.substr(0, central), "truncado"},
      {"cut inside the end record", zip.substr(0, zip.size() - 5), "truncado"},
      {"a data byte flipped", flippedData, "corrompida"},
      {"the local CRC flipped", flippedCrc, "CRC-32"},
      {"the central directory differs", flippedCentral, "diretório central"},
      {"bytes after the end record", zip + "x", "depois do registro final"},
      {"sizes after the data", ReadFile(dir.file("descriptor.zip")), "tamanhos"},
      {"not a ZIP", text, "não é um arquivo ZIP"},
      {"empty", "", "não é um arquivo ZIP"},
  };
  // A read that returns normally is a failure. Only Error is caught, so any other exception also
  // fails the test.
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    try {
      ReadBytes(d.bytes);
      ADD_FAILURE() << "read as whole";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(d.reason), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace mirevo
