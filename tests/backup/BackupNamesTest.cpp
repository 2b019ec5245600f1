/*
 * Checks how a backup's names are built from a stamp and a trade name, and how they are read back.
 * BackupStamp turns a LocalDateTime into a fixed-width stamp, and the file names are built from
 * it. LocalArchiveStamp recovers the stamp only from a name that matches this company's archive
 * pattern exactly. IsBackupStamp checks the stamp's shape alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backup/BackupNames.h"

namespace mirevo {
namespace {

TEST(BackupNames, OneRunsFiles) {
  LocalDateTime t;
  t.year = 2024;
  t.month = 3;
  t.day = 5;
  t.hour = 2;
  t.minute = 15;
  t.second = 9;
  t.millisecond = 999;
  // The milliseconds are dropped rather than rounded: 02:15:09.999 stamps as 021509.
  const std::string stamp = BackupStamp(t);
  EXPECT_EQ(stamp, "2024_03_05_021509");
  EXPECT_EQ(DumpFileName("Padaria_São_João"), "BD_Padaria_São_João.sql");
  EXPECT_EQ(PackingFileName("Padaria_São_João"), "BD_Padaria_São_João.zip.part");
  EXPECT_EQ(LocalArchiveName("Padaria_São_João", stamp),
            "BD_Padaria_São_João_2024_03_05_021509.zip");
  // The recorded name carries only the stamp, without the trade name that the local archive's name
  // has.
  EXPECT_EQ(RecordedName(stamp), "BD_2024_03_05_021509.zip");
  // A run that failed before its stamp records this name.
  EXPECT_EQ(RecordedName(""), "BD_.zip");
  EXPECT_EQ(RecordedName(stamp, true), "BD_2024_03_05_021509.age");

  // Resetting t keeps the earlier fields, such as millisecond 999, from carrying over.
  t = LocalDateTime{};
  t.year = 2023;
  t.month = 12;
  t.day = 31;
  t.hour = 23;
  t.minute = 59;
  t.second = 59;
  EXPECT_EQ(BackupStamp(t), "2023_12_31_235959");
  // Stamps sort as their times do.
  EXPECT_LT(BackupStamp(t), stamp);
}

TEST(BackupNames, TheStampOfALocalArchive) {
  struct Case {
    std::string fileName;
    std::string vfant;
    std::optional<std::string> stamp;
  };
  // Each stamp is found only when the whole name is "BD_" + vfant + "_" + stamp + ".zip", matched
  // case-sensitively. A trade name that is a prefix of another company's name must not match.
  const Case cases[] = {
      {"BD_Loja_2024_03_01_220000.zip", "Loja", "2024_03_01_220000"},
      {"BD_Loja_Nova_2024_03_01_220000.zip", "Loja_Nova", "2024_03_01_220000"},
      {"BD_São_2024_03_01_220000.zip", "São", "2024_03_01_220000"},
      // Another company whose name begins with this one's.
      {"BD_Loja_Nova_2024_03_01_220000.zip", "Loja", std::nullopt},
      {"BD_Loja_2024_03_01_220000.zip", "Loj", std::nullopt},
      // The other files of a run, and names that only look alike.
      {"BD_Loja.sql", "Loja", std::nullopt},
      {"BD_Loja.zip.part", "Loja", std::nullopt},
      {"BD_2024_03_01_220000.zip", "Loja", std::nullopt},
      {"BD_Loja_2024_03_01_220000.zip.part", "Loja", std::nullopt},
      {"BD_Loja_2024_03_01_22000.zip", "Loja", std::nullopt},
      {"BD_Loja_2024-03-01_220000.zip", "Loja", std::nullopt},
      {"BD_Loja_2024_03_01_22000x.zip", "Loja", std::nullopt},
      {"bd_Loja_2024_03_01_220000.zip", "Loja", std::nullopt},
      {"BD_Loja_2024_03_01_220000.ZIP", "Loja", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LocalArchiveStamp(c.fileName, c.vfant), c.stamp) << c.fileName << " " << c.vfant;
  // The reverse of the name.
  EXPECT_EQ(LocalArchiveStamp(LocalArchiveName("A_B", "2024_03_05_021500"), "A_B"),
            "2024_03_05_021500");
}

TEST(BackupNames, TheStampsForm) {
  // Only the shape is checked: four, two, two and six digits joined by underscores. Impossible
  // dates such as month 99 pass.
  for (const char* good : {"2024_03_05_021500", "0000_00_00_000000", "9999_99_99_999999"})
    EXPECT_TRUE(IsBackupStamp(good)) << good;
  for (const char* bad : {"", "2024_03_05_02150", "2024_03_05_0215000", "2024-03-05_021500",
                          "2024_03_05-021500", "2024_03_05_02150a", "2024_03_05_ 21500"})
    EXPECT_FALSE(IsBackupStamp(bad)) << bad;
}

}  // namespace
}  // namespace mirevo
