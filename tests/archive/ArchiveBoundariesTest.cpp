// Archives of every size around the Deflate blocks' boundaries, each read back whole by
// tools written elsewhere (Info-ZIP's unzip, Python's zipfile, 7-Zip) and by the
// program's own reader. On the Windows build the archives are written by the Windows
// program and read by the Linux tools.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backup/ZipReader.h"
#include "backup/ZipWriter.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::ReadFile;
using test::RunCommand;
using test::TempDir;
using test::WriteFile;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

enum class Kind { Text, Noise, Repeated, TextAndNoise };

// `size` bytes of one kind: dump-like text, incompressible noise, one line over and over,
// or text with stretches of noise in it (blocks that end in different kinds of Deflate
// block).
std::string Content(Kind kind, std::size_t size) {
  std::mt19937 random(static_cast<unsigned>(size) * 7 + static_cast<unsigned>(kind));
  std::string s;
  s.reserve(size + 200);
  const char* words[] = {"pão", "queijo", "café", "leite", "açúcar", "manteiga", "balcão"};
  while (s.size() < size) {
    if (kind == Kind::Repeated) {
      s += "INSERT INTO `itens` VALUES (1,'pão',0.75);\n";
    } else if (kind == Kind::Noise || (kind == Kind::TextAndNoise && random() % 8 == 0)) {
      for (int i = 0; i < 4096; ++i) s += static_cast<char>(random());
    } else {
      s += "(" + std::to_string(random() % 100000) + ",'" + words[random() % 7] + "'," +
           std::to_string(random() % 10000) + "." + std::to_string(random() % 100) + "),\n";
    }
  }
  s.resize(size);
  return s;
}

// The program's own reader over the archive's bytes: the entries and what they hold.
std::string ReadBack(const std::string& zip, std::vector<ZipEntryContents>* entries) {
  std::size_t at = 0;
  std::string bytes;
  *entries = ReadZipStream(
      [&](void* buffer, std::size_t size) {
        const std::size_t n = std::min(size, zip.size() - at);
        std::memcpy(buffer, zip.data() + at, n);
        at += n;
        return n;
      },
      [&](const std::string&, const char* data, std::size_t size) { bytes.append(data, size); });
  return bytes;
}

struct Case {
  std::string name;
  Kind kind;
  std::size_t size;
};

// Every size that meets a block boundary, for a block size B.
std::vector<Case> Cases(std::size_t b) {
  return {
      {"empty", Kind::Text, 0},
      {"one byte", Kind::Text, 1},
      {"one block less one byte", Kind::Text, b - 1},
      {"exactly one block", Kind::Text, b},
      {"one block and one byte", Kind::Text, b + 1},
      {"exactly two blocks", Kind::Text, 2 * b},
      {"several blocks", Kind::Text, 5 * b + 123},
      {"incompressible, one block", Kind::Noise, b},
      {"incompressible, several blocks", Kind::Noise, 3 * b + 7},
      {"highly repetitive", Kind::Repeated, 4 * b + 1},
      {"text and noise", Kind::TextAndNoise, 4 * b - 1},
  };
}

TEST(ArchiveBoundaries, EverySizeAroundABlockIsReadByEveryTool) {
  TempDir dir;
  // The least block size, and the compressor's own: at least as many blocks in flight
  // as there are threads, and a bound that makes the feeding thread wait.
  for (const std::size_t blockSize : {std::size_t{32 * 1024}, kDefaultDeflateBlockSize}) {
    for (const Case& c : Cases(blockSize)) {
      SCOPED_TRACE(std::string(kDeflateCompressor) + ", block " + std::to_string(blockSize) + ": " +
                   c.name + " (" + std::to_string(c.size) + " bytes)");
      const std::string content = Content(c.kind, c.size);
      const std::string source = dir.file("BD_Padaria.sql");
      WriteFile(source, content);
      const std::string archive = dir.file("BD_Padaria.zip");
      {
        ArchiveFile out(archive);
        ZipWriteOptions options;
        options.blockSize = blockSize;
        options.threads = 3;
        options.blocksInFlight = 4;
        CompactarArquivo(out, source, options);
      }
      const std::string zip = ReadFile(archive);
      const auto crc = static_cast<std::uint32_t>(crc32(
          0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));

      std::vector<ZipEntryContents> entries;
      const std::string back = ReadBack(zip, &entries);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].name, "BD_Padaria.sql");
      EXPECT_EQ(entries[0].size, content.size());
      EXPECT_EQ(entries[0].crc32, crc);
      EXPECT_TRUE(back == content);

      std::string output;
      EXPECT_EQ(RunCommand("unzip -t '" + archive + "'", &output), 0) << output;
      EXPECT_TRUE(Contains(output, "No errors detected")) << output;
      EXPECT_EQ(RunCommand("7z t '" + archive + "'", &output), 0) << output;
      EXPECT_TRUE(Contains(output, "Everything is Ok")) << output;
      EXPECT_EQ(RunCommand("python3 -c '"
                           "import zipfile,sys\n"
                           "z = zipfile.ZipFile(sys.argv[1]); e = z.infolist()\n"
                           "assert len(e) == 1 and z.testzip() is None\n"
                           "assert z.read(e[0]) == open(sys.argv[2], \"rb\").read()\n"
                           "' '" +
                               archive + "' '" + source + "'",
                           &output),
                0)
          << output;
    }
  }
}

}  // namespace
}  // namespace mirevo
