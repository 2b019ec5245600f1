// The maker's restore tool as a technician runs it on a copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/Age.h"
#include "backup/ZipWriter.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::ReadFile;
using test::RunCommand;
using test::TempDir;
using test::WriteFile;

std::string Dump(std::size_t rows, bool completed) {
  std::string text = "-- MariaDB dump 10.19\n";
  for (std::size_t i = 0; i < rows; ++i)
    text += "INSERT INTO `mestre00` VALUES (" + std::to_string(i) + ",'Padaria São João');\n";
  return completed ? text + "-- Dump completed on 2026-12-17 22:00:01\n" : text;
}

TEST(RestoreTool, CheckProvesACopyWholeOrNamesWhatIsWrong) {
  TempDir dir;
  const std::string d = dir.path();
  std::string output;
  ASSERT_EQ(RunCommand("age-keygen -o '" + d + "maker.txt' 2>/dev/null && age-keygen -o '" + d +
                           "other.txt' 2>/dev/null && age-keygen -y '" + d + "maker.txt'",
                       &output),
            0)
      << output;
  const std::string recipient = output.substr(output.find("age1"), 62);

  WriteFile(d + "BD_Padaria.sql", Dump(30000, true));
  CompactarArquivo(d + "BD_20261217220000.zip", d + "BD_Padaria.sql");
  const std::string zip = ReadFile(d + "BD_20261217220000.zip");
  std::string sealed;
  {
    AgeWriter writer(ParseAgeRecipients(recipient),
                     [&sealed](const void* p, std::size_t n) { sealed.append(static_cast<const char*>(p), n); });
    writer.write(zip.data(), zip.size());
    writer.finish();
  }
  WriteFile(d + "BD_20261217220000.age", sealed);
  WriteFile(d + "cut.zip", zip.substr(0, zip.size() / 2));
  WriteFile(d + "cut.age", sealed.substr(0, sealed.size() - 100));
  WriteFile(d + "BD_Interrompido.sql", Dump(30000, false));
  CompactarArquivo(d + "interrupted.zip", d + "BD_Interrompido.sql");

  struct Case {
    std::string arguments;
    int exitCode;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"check '" + d + "BD_20261217220000.zip'", 0, "íntegra. BD_Padaria.sql"},
      {"check '" + d + "BD_20261217220000.age' --identity '" + d + "maker.txt'", 0,
       "criptografada; -- Dump completed on 2026-12-17 22:00:01"},
      {"check '" + d + "BD_20261217220000.age'", 1, "informe --identity"},
      {"check '" + d + "BD_20261217220000.age' --identity '" + d + "other.txt'", 1,
       "Nenhuma das identidades"},
      {"check '" + d + "cut.zip'", 1, "truncad"},
      {"check '" + d + "cut.age' --identity '" + d + "maker.txt'", 1, "truncada"},
      {"check '" + d + "interrupted.zip'", 1, "não termina com a linha de conclusão"},
      {"check '" + d + "missing.zip'", 1, "missing.zip"},
      {"check", 2, "uso:"},
      {"load '" + d + "BD_20261217220000.zip'", 2, "uso:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(RunCommand("'" + std::string(MIREVO_RESTORE_TOOL) + "' " + c.arguments + " 2>&1", &output),
              c.exitCode);
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace mirevo
