/*
 * Tests Descompactar against archives built field by field with Python's zipfile and against
 * archives made by Info-ZIP's zip from real files. Each test builds an archive in one temporary
 * folder and unpacks it into another. It then compares the resulting tree, read with ListTree, and
 * the modes and modification times with what the entries declared. Hostile, damaged or unreadable
 * archives must throw an Error whose message starts with a fixed prefix and names the entry, and
 * must leave the target folder as it was. The tests need python3 and zip on the PATH.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "core/Error.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"
#include "update/Unzip.h"
#include "update/UpdateFixtures.h"

namespace mirevo {
namespace {

using test::FileMode;
using test::ListTree;
using test::ReadFile;
using test::RunCommand;
using test::RunPython;
using test::TempDir;
using test::WriteFile;

using Tree = std::map<std::string, std::string>;

// Entries written by Python's zipfile, field by field, so each case controls the host
// system, the attributes, the method and the extra fields.
constexpr const char* kZipBuilder = R"PY(
import struct, sys, zipfile, zlib

def unicode_path(shown, real):
    data = struct.pack('<BI', 1, zlib.crc32(shown.encode('ascii'))) + real.encode('utf-8')
    return struct.pack('<HH', 0x7075, len(data)) + data

z = zipfile.ZipFile(sys.argv[1], 'w')
def add(name, data, method=zipfile.ZIP_DEFLATED, system=3, attr=0, extra=b'',
        date=(2021, 6, 15, 13, 45, 30)):
    info = zipfile.ZipInfo(name, date_time=date)
    info.compress_type = method
    info.create_system = system
    info.external_attr = attr
    info.extra = extra
    z.writestr(info, data)
)PY";

// Builds 20000 numbered lines, several hundred kilobytes, so the damaged-archive test can find
// "linha 15000 " deep inside an entry's data.
std::string BigText() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "linha " + std::to_string(i) + " do arquivo grande\n";
  return text;
}

// ZIP entry dates are local calendar times with no zone, so the expected time_t is computed in the
// test machine's zone. tm_isdst = -1 lets mktime decide daylight saving itself.
std::time_t LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The stat result is not checked: for a missing file st stays zero-initialised, so 0 is returned
// and the time comparison fails instead of crashing.
std::time_t ModificationTime(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtime;
}

// Returns the Error's message, or "(no error)" when Descompactar returns. Any other exception type
// propagates and fails the test.
std::string ErrorOf(const std::string& zip, const std::string& folder) {
  try {
    Descompactar(zip, folder);
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Descompactar, WritesEveryEntryAsItsArchiveDescribesIt) {
  TempDir work, target;
  const std::string big = BigText();
  WriteFile(work.file("big"), big);
  // argv[1] is the archive to write and argv[2] the big file. In attr the upper 16 bits carry a
  // Unix mode, used with system=3. 0x10 is the MS-DOS directory bit, 0x01 read-only and 0x20 the
  // archive bit, used with system=0. unicode_path builds the 0x7075 extra field, whose real UTF-8
  // name replaces the shown one when the CRC of the shown name matches.
  RunPython(work, std::string(kZipBuilder) + R"PY(
add('Mirevo', b'\x7fELF novo programa', attr=0o100755 << 16)
add('sub/', b'', attr=(0o40755 << 16) | 0x10)
add('sub/deeper/dados.txt', b'dados guardados', method=zipfile.ZIP_STORED, attr=0o100640 << 16)
add('leia-me.txt', b'somente leitura', system=0, attr=0x01, date=(2019, 1, 2, 3, 4, 6))
add('normal-dos.txt', b'arquivo comum', system=0, attr=0x20)
add('caf\u00e9.txt', 'nome em UTF-8'.encode())
add('fallback.txt', b'campo unicode', extra=unicode_path('fallback.txt', 'a\u00e7\u00e3o.txt'))
add('win\\pasta\\w.txt', b'separador do Windows')
add('a/../b.txt', b'volta para dentro')
add('vazio.txt', b'')
add('grande.txt', open(sys.argv[2], 'rb').read())
z.close()
)PY",
            "'" + work.file("a.zip") + "' '" + work.file("big") + "'");

  EXPECT_TRUE(Descompactar(work.file("a.zip"), target.path()));

  // Folders never listed as entries, such as sub/deeper and win/pasta, must appear anyway.
  // "fallback.txt" must not appear because its Unicode path field wins, and "a/../b.txt" collapses
  // to b.txt inside the target.
  const Tree expected = {
      {"Mirevo",
       "\x7f"
       "ELF novo programa"},
      {"sub", "dir"},
      {"sub/deeper", "dir"},
      {"sub/deeper/dados.txt", "dados guardados"},
      {"leia-me.txt", "somente leitura"},
      {"normal-dos.txt", "arquivo comum"},
      {"café.txt", "nome em UTF-8"},
      {"ação.txt", "campo unicode"},
      {"win", "dir"},
      {"win/pasta", "dir"},
      {"win/pasta/w.txt", "separador do Windows"},
      {"b.txt", "volta para dentro"},
      {"vazio.txt", ""},
      {"grande.txt", big},
  };
  EXPECT_EQ(ListTree(target.path()), expected);

  const std::string t = target.path();
#ifndef _WIN32
  EXPECT_EQ(FileMode(t + "Mirevo"), 0755u);
  EXPECT_EQ(FileMode(t + "sub/deeper/dados.txt"), 0640u);
  // An MS-DOS entry carries no Unix mode, so its file gets no execute bits.
  EXPECT_EQ(FileMode(t + "normal-dos.txt") & 0111, 0u);
#endif
  // Without the _WIN32 guard: the read-only attribute must clear every write bit on every
  // platform.
  EXPECT_EQ(FileMode(t + "leia-me.txt") & 0222, 0u) << "MS-DOS read-only";
  EXPECT_NE(FileMode(t + "normal-dos.txt") & 0200, 0u);
  EXPECT_EQ(ModificationTime(t + "grande.txt"), LocalTime(2021, 6, 15, 13, 45, 30));
  EXPECT_EQ(ModificationTime(t + "leia-me.txt"), LocalTime(2019, 1, 2, 3, 4, 6));
}

// The old Mirevo is longer than the new one, so any leftover tail would show in the tree
// comparison. dravo.ini, which the archive lacks, must survive.
TEST(Descompactar, ReplacesFilesThatExistAndKeepsOthers) {
  TempDir work, target;
  WriteFile(target.file("Mirevo"), "versão antiga, bem mais longa que a nova");
  WriteFile(target.file("dravo.ini"), "[SERVIDOR]\r\n");
  RunPython(work, std::string(kZipBuilder) + R"PY(
add('Mirevo', b'nova', attr=0o100755 << 16)
z.close()
)PY",
            "'" + work.file("a.zip") + "'");
  Descompactar(work.file("a.zip"), target.path());
  EXPECT_EQ(ListTree(target.path()), (Tree{{"Mirevo", "nova"}, {"dravo.ini", "[SERVIDOR]\r\n"}}));
}

// Archives made by Info-ZIP's zip from real files, as the maker might make them.
TEST(Descompactar, UnpacksWhatInfoZipMade) {
  TempDir work, target;
  const std::string src = work.path() + "src/";
  std::filesystem::create_directories(FileSystemPath(src + "sub/vazia"));
  WriteFile(src + "run.sh", "#!/bin/sh\necho ok\n");
#ifndef _WIN32
  ::chmod((src + "run.sh").c_str(), 0755);
#endif
  WriteFile(src + "sub/a.txt", BigText());
  WriteFile(src + "ação.txt", "nome acentuado");
  std::string output;
  // -r -9 adds the whole tree at maximum compression, including the empty sub/vazia.
  // LC_ALL=C.UTF-8 makes zip store ação.txt under its UTF-8 name.
  ASSERT_EQ(RunCommand("cd '" + src + "' && LC_ALL=C.UTF-8 zip -q -r -9 ../z.zip .", &output), 0)
      << output;
  // Adds run.sh again, stored with no compression (-0), so one archive mixes methods.
  ASSERT_EQ(RunCommand("cd '" + src + "' && zip -q -0 ../z.zip run.sh", &output), 0) << output;

  Descompactar(work.file("z.zip"), target.path());
  EXPECT_EQ(ListTree(target.path()), ListTree(src));
#ifndef _WIN32
  EXPECT_EQ(FileMode(target.file("run.sh")), 0755u);
#endif
  EXPECT_EQ(FileMode(target.file("sub/a.txt")), FileMode(src + "sub/a.txt"));
  // MS-DOS times have a two-second step.
  EXPECT_LE(
      std::abs(ModificationTime(target.file("sub/a.txt")) - ModificationTime(src + "sub/a.txt")),
      1);
}

// One hostile entry per case; what also names the test instance.
struct HostileCase {
  const char* what;
  const char* entries;  // Python lines that add the hostile entry
  const char* named;    // the entry's name as the message shows it
};

class HostileArchive : public testing::TestWithParam<HostileCase> {};

// Whatever the hostile entry's place in the archive, nothing of the archive is written,
// inside or outside the target folder.
TEST_P(HostileArchive, StopsBeforeAnythingIsWritten) {
  TempDir work;
  const std::string target = work.path() + "programa/";
  std::filesystem::create_directories(FileSystemPath(target));
  const std::string outside = work.path() + "fora/";
  std::filesystem::create_directories(FileSystemPath(outside));
  // Two good entries come before the hostile one and one after it. Because no part of the archive
  // may be written, every entry must be checked before the first file is written.
  const std::string script = std::string(kZipBuilder) + "OUTSIDE = sys.argv[2]\n" +
                             "add('bom.txt', b'primeiro')\nadd('sub/bom.txt', b'segundo')\n" +
                             GetParam().entries + "\nadd('ultimo.txt', b'depois')\nz.close()\n";
  RunPython(work, script, "'" + work.file("h.zip") + "' '" + outside + "'");

  const std::string message = ErrorOf(work.file("h.zip"), target);
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(message.rfind("Entrada inválida no arquivo compactado: \"", 0), 0u) << message;
  EXPECT_NE(message.find(GetParam().named), std::string::npos) << message;
  EXPECT_EQ(ListTree(target), Tree{});
  EXPECT_EQ(ListTree(outside), Tree{});
  // The work folder must hold only what the test made, so nothing was written beside the target
  // either.
  EXPECT_EQ(ListTree(work.path()), (Tree{{"programa", "dir"},
                                         {"fora", "dir"},
                                         {"h.zip", ReadFile(work.file("h.zip"))},
                                         {"script.py", ReadFile(work.file("script.py"))}}));
}

// In the backslash case, "\\\\" in C++ becomes "\\" in the Python source, one backslash in the
// name. 0o120777 is a Unix symbolic link mode and 0o010644 a FIFO. For the absolute case only the
// tail "/fora/abs.txt" is matched, because the full temporary path varies.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileArchive,
    testing::Values(
        HostileCase{"parent", "add('../x.txt', b'fuga')", "../x.txt"},
        HostileCase{"parent_after_folder", "add('sub/../../fora/x.txt', b'fuga')",
                    "sub/../../fora/x.txt"},
        HostileCase{"parent_backslash", "add('..\\\\fora\\\\x.txt', b'fuga')", "..\\fora\\x.txt"},
        HostileCase{"absolute", "add(OUTSIDE + 'abs.txt', b'fuga')", "/fora/abs.txt"},
        HostileCase{"drive_letter", "add('C:/fora/x.txt', b'fuga')", "C:/fora/x.txt"},
        HostileCase{"drive_relative", "add('C:x.txt', b'fuga')", "C:x.txt"},
        HostileCase{"symlink", "add('link', OUTSIDE.encode(), attr=0o120777 << 16)", "\"link\""},
        HostileCase{"symlink_then_through_it",
                    "add('lnk', b'../fora', attr=0o120777 << 16)\nadd('lnk/x.txt', b'fuga')",
                    "\"lnk\""},
        HostileCase{"fifo", "add('fila', b'', attr=0o010644 << 16)", "\"fila\""}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.what); });

TEST(Descompactar, RefusesTheSymbolicLinkThatInfoZipStores) {
  TempDir work, target;
  const std::string src = work.path() + "src/";
  std::filesystem::create_directories(FileSystemPath(src));
  WriteFile(src + "a.txt", "a");
  // A dangling relative link: it names nothing that a program could follow out of the
  // test's folder, and zip -y stores the link itself.
  std::string output;
  // ln -s makes a dangling link, and zip -y stores the link itself instead of the file it points
  // to.
  ASSERT_EQ(RunCommand("cd '" + src + "' && ln -s ../fora/etc etc && zip -q -y ../l.zip a.txt etc",
                       &output),
            0)
      << output;
  EXPECT_NE(ErrorOf(work.file("l.zip"), target.path()).find("\"etc\""), std::string::npos);
  EXPECT_EQ(ListTree(target.path()), Tree{});
}

// A damaged entry stops the unpacking, and the folder is left as it was: the entries
// before it are not kept, and no part of the damaged one is left under any name.
TEST(Descompactar, ADamagedEntryLeavesNoHalfWrittenFile) {
  TempDir work, target;
  const std::string big = BigText();
  WriteFile(work.file("big"), big);
  // segundo.txt is stored, so its text can be found in the raw bytes. XOR 0x20 turns that 'l' into
  // 'L', leaving the size unchanged so only the CRC check can catch it.
  RunPython(work, std::string(kZipBuilder) + R"PY(
add('primeiro.txt', b'inteiro')
add('segundo.txt', open(sys.argv[2], 'rb').read(), method=zipfile.ZIP_STORED)
add('terceiro.txt', b'nunca escrito')
z.close()
data = bytearray(open(sys.argv[1], 'rb').read())
at = data.find(b'linha 15000 ')
data[at] ^= 0x20
open(sys.argv[1], 'wb').write(bytes(data))
)PY",
            "'" + work.file("d.zip") + "' '" + work.file("big") + "'");
  // This copy must survive unchanged, and primeiro.txt, unpacked before the damage, must not be
  // kept.
  WriteFile(target.file("segundo.txt"), "a versão que estava");

  const std::string message = ErrorOf(work.file("d.zip"), target.path());
  EXPECT_EQ(message.rfind("Erro ao descompactar \"segundo.txt\": ", 0), 0u) << message;
  EXPECT_EQ(ListTree(target.path()), (Tree{{"segundo.txt", "a versão que estava"}}));
}

TEST(Descompactar, FailsOnWhatIsNoArchive) {
  TempDir work, target;
  WriteFile(work.file("x.zip"), "<html>não é um zip</html>");
  // An HTML file must give the message with the archive's path and a colon.
  EXPECT_EQ(
      ErrorOf(work.file("x.zip"), target.path())
          .rfind("Não foi possível abrir o arquivo compactado " + work.file("x.zip") + ": ", 0),
      0u);
  // A missing archive must give the same prefix.
  EXPECT_EQ(ErrorOf(work.file("nenhum.zip"), target.path())
                .rfind("Não foi possível abrir o arquivo compactado", 0),
            0u);
  EXPECT_EQ(ListTree(target.path()), Tree{});
}

}  // namespace
}  // namespace mirevo
