/*
 * Tests the profile-file reader and writer, the password assembly and the deployment settings
 * against real files in a temporary folder. LerIni and GravarIni work on a dravo.ini that the test
 * writes, and the file is then read back byte for byte. That shows what a save keeps: the other
 * lines, the line breaks, the section's spelling, links, modes and owners. AssemblePassword takes
 * a DeploySettings loaded from a deploy.ini beside it, so those tests write both files. The
 * DeploySettings tests load one deploy.ini per case and compare its fields or the exact error
 * text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/Error.h"
#include "platform/Files.h"
#include "settings/Deploy.h"
#include "settings/IniFile.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TEST(LerIni, FollowsTheProfileRules) {
  TempDir dir;
  const std::string ini = dir.file("dravo.ini");
  // 3000 characters is more than the reader returns: the case below expects the value cut to 2047.
  const std::string longValue(3000, 'x');
  // Lines end in CR LF except in the last section, which uses bare LF, so both line endings are
  // read.
  WriteFile(ini,
            "[servidor]\r\n"
            "USUARIO = admin \r\n"
            "nome=  \" 10.0.0.5 \"  \r\n"
            "porta='3307'\r\n"
            "database=\"dravo'\r\n"
            "longo=" +
                longValue +
                "\r\n"
                "semvalor=\r\n"
                "[BACKUP]\n"
                "hora=  :  \n");
  // A missing key or section reads as empty text, the same as a key written with no value.
  struct Case {
    const char* section;
    const char* key;
    std::string expected;
  } cases[] = {
      {"SERVIDOR", "usuario", "admin"},    // names without regard to case, blanks cut
      {"Servidor", "nome", " 10.0.0.5 "},  // matching quotes go, blanks inside stay
      {"SERVIDOR", "porta", "3307"},
      {"SERVIDOR", "database", "\"dravo'"},  // quotes that do not match stay
      {"SERVIDOR", "longo", std::string(2047, 'x')},
      {"SERVIDOR", "semvalor", ""},
      {"SERVIDOR", "ausente", ""},
      {"OUTRA", "usuario", ""},
      {"BACKUP", "hora", ":"},  // a saved empty time field reads back as ":"
  };
  // Sections and keys are given in another case than the file's; the key is streamed on failure so
  // the failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(LerIni(ini, c.section, c.key), c.expected) << c.key;
}

TEST(LerIni, MissingFileGivesEmptyTextAndIsNotCreated) {
  TempDir dir;
  EXPECT_EQ(LerIni(dir.file("dravo.ini"), "SERVIDOR", "usuario"), "");
  // Reading alone must not create the file.
  EXPECT_FALSE(PathExists(dir.file("dravo.ini")));
}

TEST(GravarIni, ReplacesOneValueAndKeepsEveryOtherLine) {
  TempDir dir;
  const std::string ini = dir.file("dravo.ini");
  // Holds a comment line, a blank line and CR LF breaks; the section is spelled [backup] in lower
  // case and its key ATIVO in upper case.
  const std::string before =
      "; configuração do ERP\r\n[SERVIDOR]\r\nnome=srv\r\n\r\n[backup]\r\nATIVO=N\r\nhora=08:00\r\n"
      "[OUTRA]\r\nchave=1\r\n";
  WriteFile(ini, before);
  // Section and key match without regard to case, and the replaced line takes the key as spelled
  // in the call: ATIVO=N becomes ativo=S, while [backup] keeps its own spelling.
  GravarIni(ini, "BACKUP", "ativo", "S");
  // A new key goes after the last line of its section, here after hora and before [OUTRA], not at
  // the end of the file.
  GravarIni(ini, "BACKUP", "alerta", "N");
  // The value is written as given, blanks included; only the reader cuts them, as the last check
  // shows.
  GravarIni(ini, "BACKUP", "hora", "  :  ");
  EXPECT_EQ(ReadFile(ini),
            "; configuração do ERP\r\n[SERVIDOR]\r\nnome=srv\r\n\r\n[backup]\r\nativo=S\r\n"
            "hora=  :  \r\nalerta=N\r\n[OUTRA]\r\nchave=1\r\n");
  EXPECT_EQ(LerIni(ini, "BACKUP", "hora"), ":");
}

TEST(GravarIni, CreatesAMissingFileWithTheSectionAlone) {
  TempDir dir;
  const std::string ini = dir.file("dravo.ini");
  // A missing file is created holding just the section header and the key, with CR LF breaks; the
  // second call then adds to that section.
  GravarIni(ini, "BACKUP", "ativo", "S");
  GravarIni(ini, "BACKUP", "hora", "22:00");
  EXPECT_EQ(ReadFile(ini), "[BACKUP]\r\nativo=S\r\nhora=22:00\r\n");
}

TEST(GravarIni, AFailedWriteRaisesAndLeavesTheFolderAsItWas) {
  TempDir dir;
  WriteFile(dir.file("arquivo"), "x");
  // The ini's parent is a regular file, so nothing can be created at that path.
  const std::string ini = dir.file("arquivo") + "/dravo.ini";  // its folder is a file
  try {
    GravarIni(ini, "BACKUP", "ativo", "S");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + ini);
  }
  // The file standing in the path still holds its single byte after the failed attempt.
  EXPECT_EQ(ReadFile(dir.file("arquivo")), "x");
}

#ifndef _WIN32
// Modes, owners and links are POSIX matters; on Windows the replace keeps the file's
// attributes and rights by itself.
// dravo.ini belongs to the business-management system: a save changes its value and
// nothing else about it.
TEST(GravarIni, WritesThroughALinkKeepingModeAndOwner) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("erp"));
  const std::string shared = dir.file("erp/dravo.ini");
  WriteFile(shared, "[BACKUP]\r\nhora=22:00\r\n");
  ::chmod(shared.c_str(), 0664);
  // Only root may hand a file to another owner, so the owner is checked only then.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(shared.c_str(), 4321, 4321), 0);
  }
  const std::string ini = dir.file("dravo.ini");
  // The link target is relative to the link's own folder.
  std::filesystem::create_symlink("erp/dravo.ini", ini);

  // A save that replaced the link with a new file would cut it off from erp/dravo.ini; the checks
  // below show the target itself was written.
  GravarIni(ini, "BACKUP", "hora", " 8:30");

  EXPECT_TRUE(std::filesystem::is_symlink(ini));
  EXPECT_EQ(ReadFile(shared), "[BACKUP]\r\nhora= 8:30\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  // Only permission bits are compared; 07777 masks off the file-type bits of st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
}
#endif

TEST(GravarIni, AReadOnlyFileIsRefusedAndKept) {
  TempDir dir;
  const std::string ini = dir.file("dravo.ini");
  WriteFile(ini, "[BACKUP]\r\nativo=N\r\n");
  ::chmod(ini.c_str(), 0444);
  // The refusal gives the same message as an unwritable path, and the file keeps its old value.
  EXPECT_EQ(test::ErrorOf([&] { GravarIni(ini, "BACKUP", "ativo", "S"); }),
            "Unable to write to " + ini);
  EXPECT_EQ(ReadFile(ini), "[BACKUP]\r\nativo=N\r\n");
}

// A folder that the program may not write in, holding a file that it may write.
TEST(GravarIni, AFileInAFolderThatMayNotBeWrittenIsWrittenInPlace) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("programa"));
  const std::string ini = dir.file("programa/dravo.ini");
  WriteFile(ini, "[BACKUP]\r\nativo=N\r\n");
  // The helper holds the folder closed to writing for the test's life; when held() is false that
  // could not be done, and the test is skipped.
  test::Unchangeable folder(dir.file("programa"));
  if (!folder.held()) {
    GTEST_SKIP() << "the folder cannot be closed to writing here";
  }

  GravarIni(ini, "BACKUP", "ativo", "S");

  EXPECT_EQ(ReadFile(ini), "[BACKUP]\r\nativo=S\r\n");
  // Exactly one entry is left in the folder: the value went into the existing file, and no side
  // file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("programa")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(PasswordAssembly, JoinsPrefixPasswordAndDecodedDigits) {
  TempDir dir;
  // The deployment values, among them the password prefix, come from the test support's
  // deploy.ini.
  WriteFile(dir.file("deploy.ini"), test::TestDeployIni());
  const DeploySettings deploy = DeploySettings::Load(dir.path());
  const std::string ini = dir.file("dravo.ini");
  // The result is the prefix, then the password with its blanks cut, then the pwd digits each
  // replaced one for one: 1 and 2 give 7 and 3, 0 gives 5, and ' 90 ' is cut to 90 before giving
  // 65. With an empty section only the prefix is left.
  struct Case {
    std::string servidor;
    std::string expected;
  } cases[] = {
      {"", "Qz4#Lm"},
      {"password= segredo \r\n", "Qz4#Lmsegredo"},
      {"password=segredo\r\npwd=12\r\n", "Qz4#Lmsegredo73"},
      {"pwd=0\r\n", "Qz4#Lm5"},
      {"pwd= 90 \r\n", "Qz4#Lm65"},
  };
  for (const Case& c : cases) {
    // Each case rewrites the whole file, so nothing carries over between cases.
    WriteFile(ini, "[SERVIDOR]\r\n" + c.servidor);
    EXPECT_EQ(AssemblePassword(ini, deploy), c.expected) << c.servidor;
  }
}

TEST(PasswordAssembly, ALetterInPwdRaisesTheConversionError) {
  TempDir dir;
  WriteFile(dir.file("deploy.ini"), test::TestDeployIni());
  // pwd must hold digits only; the error names the first character that is not one.
  WriteFile(dir.file("dravo.ini"), "[SERVIDOR]\r\npwd=1a2\r\n");
  try {
    AssemblePassword(dir.file("dravo.ini"), DeploySettings::Load(dir.path()));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "'a' is not a valid integer value");
  }
}

TEST(PasswordAssembly, MissingDeploymentValuesAreNamed) {
  TempDir dir;
  WriteFile(dir.file("dravo.ini"), "[SERVIDOR]\r\npwd=1\r\n");
  // No deploy.ini is written here, and the error must name the missing password_prefix. The catch
  // checks the text and rethrows so that EXPECT_THROW still sees the Error type.
  EXPECT_THROW(
      {
        try {
          AssemblePassword(dir.file("dravo.ini"), DeploySettings::Load(dir.path()));
        } catch (const Error& e) {
          EXPECT_NE(std::string(e.what()).find("password_prefix"), std::string::npos);
          throw;
        }
      },
      Error);
}

}  // namespace
}  // namespace mirevo

namespace mirevo {
namespace {

TEST(DeploySettings, ReadsTheMakersTemplateWithItsComments) {
  test::TempDir dir;
  // A comment after blanks and a semicolon is cut along with the blanks, but the semicolon in 'a;b
  // c', with no blank before it, stays in the value.
  test::WriteFile(
      dir.file("deploy.ini"),
      "[ftp]\r\nhost=store.example.com   ; no default\r\nport=2121\r\n"
      "user=                    ; no default\r\npassword=a;b c\r\n"
      "[database]\r\npassword_prefix=Ab3#xY   ; 6 characters\r\npwd_digits=7391820465\r\n"
      "[service]\r\nreport_url=https://service.example.com/   ; web-service address\r\n");
  const DeploySettings d = DeploySettings::Load(dir.path());
  EXPECT_EQ(d.ftpHost, "store.example.com");
  EXPECT_EQ(d.ftpPort, 2121);
  EXPECT_EQ(d.ftpUser, "");
  EXPECT_EQ(d.ftpPassword, "a;b c");
  EXPECT_EQ(d.passwordPrefix, "Ab3#xY");
  // The address's trailing slash is dropped.
  EXPECT_EQ(d.reportUrl, "https://service.example.com");
  // A URL absent from the file falls back to the built-in default.
  EXPECT_EQ(d.downloadUrl, "http://downloads.example.com");
  // An empty ftp user leaves the account incomplete, so requiring it raises.
  EXPECT_THROW(d.requireFtpAccount(), Error);
}

// The stall limit of the dump tool, in minutes; fractions let a test wait seconds only.
TEST(DeploySettings, TheStallLimitIsReadInMinutes) {
  test::TempDir dir;
  struct Case {
    const char* value;       // nullptr: no [backup] section
    long long milliseconds;  // -1: refused
  };
  // 10 minutes is 600000 ms, which is also the value when there is no [backup] section. A comma
  // works as the decimal point, so 0,5 gives 30000 ms, and 1440 minutes, one day, is the largest
  // value accepted. 0.00001 minutes is 0.6 ms and is refused, as are zero, negatives, values above
  // a day and any text with letters.
  const Case cases[] = {
      {nullptr, 600000}, {"10", 600000}, {"1   ; comment", 60000},
      {"0.02", 1200},    {"0,5", 30000}, {"1440", 86400000},
      {"0", -1},         {"-3", -1},     {"1441", -1},
      {"dez", -1},       {"5m", -1},     {"0.00001", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    test::WriteFile(dir.file("deploy.ini"),
                    c.value ? std::string("[backup]\r\nstall_minutes=") + c.value + "\r\n" : "");
    if (c.milliseconds < 0) {
      // The error quotes the value as written in the file.
      EXPECT_EQ(test::ErrorOf([&] { DeploySettings::Load(dir.path()); }),
                std::string("Limite de espera inválido em deploy.ini: [backup] stall_minutes=") +
                    c.value);
    } else {
      EXPECT_EQ(DeploySettings::Load(dir.path()).stallLimit.count(), c.milliseconds);
    }
  }
}

// The store's TLS, its check, the read-back and the archive's recipients: absent keys
// leave everything as plain FTP with unencrypted copies; a value that means nothing is
// refused by name rather than read as "off".
TEST(DeploySettings, ReadsTheStoresTlsAndTheArchivesRecipients) {
  test::TempDir dir;
  const std::string pin =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
      "67:89";
  // tls is matched without regard to case, a trailing comment is cut, and the Windows path keeps
  // its backslashes.
  test::WriteFile(dir.file("deploy.ini"),
                  "[ftp]\r\ntls=Explicit   ; FTPS\r\nca_file=C:\\maker\\store-ca.pem\r\n"
                  "fingerprint=" + pin + "\r\nverify=readback\r\n"
                  "[archive]\r\nrecipients=age1abc, age1def\r\n");
  DeploySettings d = DeploySettings::Load(dir.path());
  EXPECT_TRUE(d.ftpTls);
  EXPECT_EQ(d.ftpCaFile, "C:\\maker\\store-ca.pem");
  EXPECT_EQ(d.ftpFingerprint, pin);
  EXPECT_TRUE(d.ftpVerifyReadback);
  EXPECT_EQ(d.archiveRecipients, "age1abc, age1def");

  // With tls=off and nothing else, read-back and recipients fall back to off and empty.
  test::WriteFile(dir.file("deploy.ini"), "[ftp]\r\ntls=off\r\n");
  d = DeploySettings::Load(dir.path());
  EXPECT_FALSE(d.ftpTls);
  EXPECT_FALSE(d.ftpVerifyReadback);
  EXPECT_EQ(d.archiveRecipients, "");

  // implicit is refused like any word other than off and explicit; the fingerprint needs all 64
  // hex digits, and verify accepts only readback.
  const std::pair<const char*, const char*> refused[] = {
      {"[ftp]\r\ntls=implicit\r\n",
       "Modo TLS inválido em deploy.ini: [ftp] tls=implicit (off ou explicit)"},
      {"[ftp]\r\ntls=yes\r\n", "Modo TLS inválido em deploy.ini: [ftp] tls=yes (off ou explicit)"},
      {"[ftp]\r\nfingerprint=ab:cd\r\n",
       "Impressão digital inválida em deploy.ini: [ftp] fingerprint=ab:cd (SHA-256: 64 dígitos "
       "hexadecimais)"},
      {"[ftp]\r\nverify=size\r\n",
       "Verificação inválida em deploy.ini: [ftp] verify=size (readback)"},
  };
  for (const auto& [content, error] : refused) {
    test::WriteFile(dir.file("deploy.ini"), content);
    EXPECT_EQ(test::ErrorOf([&] { DeploySettings::Load(dir.path()); }), error) << content;
  }
}

}  // namespace
}  // namespace mirevo
