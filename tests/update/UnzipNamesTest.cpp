// The names of an update archive, held to the rules of both Windows and POSIX systems
// before anything of the archive is written: the same archive unpacks alike on both
// builds, or is refused by both.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/Error.h"
#include "support/TestSupport.h"
#include "update/Unzip.h"
#include "update/UpdateFixtures.h"

namespace mirevo {
namespace {

using test::ListTree;
using test::ReadFile;
using test::RunPython;
using test::TempDir;
using test::WriteFile;

using Tree = std::map<std::string, std::string>;

// An archive made by Python's zipfile from Python lines that call add(name, data), the
// names kept exactly as given.
std::string MakeArchive(const TempDir& work, const std::string& entries) {
  // `add` writes each entry as made on a Unix system (create_system 3), with a fixed date and
  // deflate compression. Names ending in '/' get a directory mode in the upper attribute bits and
  // a flag in the lower ones, and all other names get a regular file mode. The given lines are
  // pasted after `add`'s definition, and the archive path comes in as argv[1].
  RunPython(work, R"PY(
import sys, zipfile, warnings
warnings.simplefilter('ignore')  # a name given twice is the point of some cases
z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
def add(name, data=b'x'):
    info = zipfile.ZipInfo(name, date_time=(2024, 3, 1, 8, 0, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = 3
    info.external_attr = (0o40755 << 16) | 0x10 if name.endswith('/') else 0o100644 << 16
    z.writestr(info, data)
)PY" + entries + "\nz.close()\n",
            "'" + work.file("a.zip") + "'");
  // Every call writes the same a.zip in `work`, so a test that needs two archives needs two work
  // folders.
  return work.file("a.zip");
}

struct NameCase {
  const char* what;
  const char* entries;  // Python lines; every case also has good entries before and after
  std::string named;    // the refused entry as the message names it
  std::string why;      // part of the message's reason
};

class RefusedName : public testing::TestWithParam<NameCase> {};

// The folder keeps the files it had, unchanged, and gets nothing of the archive.
TEST_P(RefusedName, StopsBeforeAnythingIsWritten) {
  const NameCase& c = GetParam();
  TempDir work, target;
  WriteFile(target.file("Mirevo.exe"), "o programa que estava");
  WriteFile(target.file("leia.txt"), "o texto que estava");
  // The refused entry sits between entries that would replace both existing files and one that
  // would add a new file. The final tree thus shows that nothing was written before or after it.
  const std::string zip =
      MakeArchive(work, std::string("add('Mirevo.exe', b'novo')\nadd('leia.txt', b'novo')\n") +
                            c.entries + "\nadd('depois.txt', b'novo')\n");

  const std::string message = test::ErrorOf([&] { Descompactar(zip, target.path()); });

  // The message must begin with the refused name in quotes followed by a space. The reason may
  // appear anywhere after it.
  EXPECT_EQ(message.rfind("Entrada inválida no arquivo compactado: \"" + c.named + "\" ", 0), 0u)
      << message;
  EXPECT_NE(message.find(c.why), std::string::npos) << message;
  // The target must hold exactly its two old files with their old contents, with no new file and
  // no work file.
  EXPECT_EQ(ListTree(target.path()),
            (Tree{{"Mirevo.exe", "o programa que estava"}, {"leia.txt", "o texto que estava"}}));
}

// Parts of the reason in each refusal message, shared by the cases below.
const std::string kDevice = "reservado a um dispositivo do Windows";
const std::string kCharacter = "que o Windows não aceita em nomes";
const std::string kTrailing = "termina em ponto ou espaço";
const std::string kSameName = "tem o mesmo nome que";
const std::string kLong = "longo demais";

// Device names are refused whatever their case, with an extension, with a blank before the dot, or
// as a folder step. Two names that differ only in letter case, including accented letters, or only
// by a "./" step, count as the same name, and so do a file and a folder of that name. A
// 256-character name is too long, and so is a 301-character path whose steps are each shorter than
// that. Names ending in ".mirevo-unzip" are refused as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedName,
    testing::Values(
        NameCase{"nul_with_extension", "add('NUL.txt')", "NUL.txt", kDevice},
        NameCase{"con", "add('CON')", "CON", kDevice},
        NameCase{"aux_lower_case", "add('aux.dll')", "aux.dll", kDevice},
        NameCase{"prn_two_extensions", "add('prn.tar.gz')", "prn.tar.gz", kDevice},
        NameCase{"com1", "add('com1.log')", "com1.log", kDevice},
        NameCase{"lpt9", "add('LPT9')", "LPT9", kDevice},
        NameCase{"com_superscript", "add('COM\\u00b9.txt')", "COM\xC2\xB9.txt", kDevice},
        NameCase{"blank_before_extension", "add('NUL .txt')", "NUL .txt", kDevice},
        NameCase{"device_as_folder", "add('lib/CONOUT$/x.dll')", "lib/CONOUT$/x.dll", kDevice},
        NameCase{"question_mark", "add('a?b.txt')", "a?b.txt", kCharacter},
        NameCase{"less_than", "add('a<b.txt')", "a<b.txt", kCharacter},
        NameCase{"greater_than", "add('a>b.txt')", "a>b.txt", kCharacter},
        NameCase{"quote", "add('a\"b.txt')", "a\"b.txt", kCharacter},
        NameCase{"bar", "add('a|b.txt')", "a|b.txt", kCharacter},
        NameCase{"star", "add('doc/*.txt')", "doc/*.txt", kCharacter},
        NameCase{"control_character", "add('a\\tb.txt')", "a\tb.txt", "caractere de controle"},
        NameCase{"trailing_dot", "add('Mirevo.exe.')", "Mirevo.exe.", kTrailing},
        NameCase{"trailing_blank", "add('Mirevo.exe ')", "Mirevo.exe ", kTrailing},
        NameCase{"folder_with_trailing_dot", "add('doc./x.txt')", "doc./x.txt", kTrailing},
        NameCase{"program_in_capitals", "add('MIREVO.EXE')", "MIREVO.EXE", kSameName},
        // (The same name twice libzip refuses when it opens the archive.)
        NameCase{"same_file_through_a_dot_step", "add('doc/a.txt')\nadd('doc/./a.txt')",
                 "doc/./a.txt", kSameName},
        NameCase{"accented_in_capitals", "add('S\\u00e3o.txt')\nadd('S\\u00c3O.TXT')",
                 "S\xC3\x83O.TXT", kSameName},
        NameCase{"folders_spelled_two_ways", "add('doc/a.txt')\nadd('DOC/b.txt')", "DOC/b.txt",
                 kSameName},
        NameCase{"file_then_folder_of_that_name", "add('dados')\nadd('Dados/x.txt')", "Dados/x.txt",
                 kSameName},
        NameCase{"folder_then_file_of_that_name", "add('dados/')\nadd('DADOS')", "DADOS",
                 kSameName},
        NameCase{"name_too_long", "add('n' * 256)", std::string(256, 'n'), kLong},
        NameCase{"path_too_long", "add('d' * 200 + '/' + 'e' * 100)",
                 std::string(200, 'd') + "/" + std::string(100, 'e'), kLong},
        NameCase{"our_work_file", "add('leia.txt.mirevo-unzip')", "leia.txt.mirevo-unzip",
                 "arquivo de trabalho"}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.what); });

// Names close to the refused ones that both systems hold as they are.
TEST(Descompactar, KeepsNamesThatBothSystemsHold) {
  TempDir work, target;
  // Each name is close to a refused one but allowed: a device name followed by more letters or
  // digits, a device name as part of a longer name, a leading blank, a leading dot, several dots,
  // and accented letters.
  const std::string zip = MakeArchive(work, R"PY(
add('COM10.txt')
add('CONSOLE.log')
add('nul_dados.txt')
add('LPT.txt')
add('auxiliar/lpt1x.dll')
add(' inicio com espaço.txt')
add('S\u00e3o Jo\u00e3o.txt')
add('.oculto')
add('a.b.c')
)PY");
  EXPECT_TRUE(Descompactar(zip, target.path()));
  // ListTree lists folders with the value "dir"; every file holds add's default data, "x".
  EXPECT_EQ(ListTree(target.path()), (Tree{{"COM10.txt", "x"},
                                           {"CONSOLE.log", "x"},
                                           {"nul_dados.txt", "x"},
                                           {"LPT.txt", "x"},
                                           {"auxiliar", "dir"},
                                           {"auxiliar/lpt1x.dll", "x"},
                                           {" inicio com espaço.txt", "x"},
                                           {"São João.txt", "x"},
                                           {".oculto", "x"},
                                           {"a.b.c", "x"}}));
}

}  // namespace
}  // namespace mirevo
