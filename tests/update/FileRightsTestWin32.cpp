// The rights of what the program writes on Windows: the dump and the archive, a downloaded
// program, the files the self-update unpacks and the settings it saves all carry the
// protected access list (the running account, SYSTEM, the Administrators; nothing from
// the folder).
//
// Wine keeps a file's security descriptor as the program set it and reads it back, which is
// what this shows: the list the program asks for. Only a real Windows can show that the list
// is enforced (another account is refused the dump, a user cannot replace Mirevo.exe), that
// the owner is what a SYSTEM task makes, and that the icacls line of docs/INSTALL.md gives the folder
// the rights it names.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/FileSecurityWin32.h"
#include "platform/FileStreams.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "support/HostProgram.h"
#include "support/TestSupport.h"
#include "update/Download.h"
#include "update/Unzip.h"
#include "update/UpdateFixtures.h"

namespace mirevo {
namespace {

using test::ReadFile;
using test::RunPython;
using test::SignedSite;
using test::TempDir;
using test::WriteFile;

// One allowed entry of a file's access list: the SID as text and the rights.
struct Entry {
  std::string sid;
  DWORD mask = 0;
  bool operator==(const Entry&) const = default;
  bool operator<(const Entry& other) const { return sid < other.sid; }
};

struct Rights {
  bool isProtected = false;      // SE_DACL_PROTECTED: nothing inherited from the folder
  std::vector<Entry> allowed;    // sorted
  std::size_t otherEntries = 0;  // denied or inherited entries
};

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string narrow;
  for (const wchar_t* p = text; *p; ++p) narrow += static_cast<char>(*p);
  ::LocalFree(text);
  return narrow;
}

Rights ReadRights(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  Rights rights;
  std::wstring name = FileSystemPath(path).wstring();
  const DWORD rc = ::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) {
    ADD_FAILURE() << "GetNamedSecurityInfoW " << path << ": " << rc;
    return rights;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  rights.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE && (header->AceFlags & INHERITED_ACE) == 0) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      rights.allowed.push_back({SidText(&allowed->SidStart), allowed->Mask});
    } else {
      ++rights.otherEntries;
    }
  }
  ::LocalFree(descriptor);
  std::sort(rights.allowed.begin(), rights.allowed.end());
  return rights;
}

std::string CurrentAccountSid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  return SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// Full control for the account, SYSTEM and the Administrators; protected; nothing else.
// Wine keeps no access list of a file: it turns the one asked for into the file's Unix mode
// and reads back a list made from that mode (the owner's and SYSTEM's entries, and one for
// Everyone while others may read or write). Under Wine what shows is thus that nobody else
// keeps any right; the exact, protected list shows on Windows.
void ExpectProtected(const std::string& path) {
  SCOPED_TRACE(path);
  const Rights rights = ReadRights(path);
  const std::string account = CurrentAccountSid();
  if (test::UnderWine()) {
    for (const Entry& e : rights.allowed)
      EXPECT_TRUE(e.sid == account || e.sid == "S-1-5-18" || e.sid == "S-1-5-32-544") << e.sid;
    EXPECT_NE(
        std::find(rights.allowed.begin(), rights.allowed.end(), Entry{account, FILE_ALL_ACCESS}),
        rights.allowed.end());
    EXPECT_EQ(rights.otherEntries, 0u);
    return;
  }
  std::vector<Entry> expected = {
      {account, FILE_ALL_ACCESS}, {"S-1-5-18", FILE_ALL_ACCESS}, {"S-1-5-32-544", FILE_ALL_ACCESS}};
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(rights.isProtected);
  EXPECT_EQ(rights.allowed, expected);
  EXPECT_EQ(rights.otherEntries, 0u);
}

// Anyone else holds a right to the file (Everyone, Users, Authenticated Users).
bool OpenToOthers(const std::string& path) {
  const Rights rights = ReadRights(path);
  return std::any_of(rights.allowed.begin(), rights.allowed.end(), [](const Entry& e) {
    return e.sid == "S-1-1-0" || e.sid == "S-1-5-32-545" || e.sid == "S-1-5-11";
  });
}

// The list that every file the program makes is created with.
TEST(FileRights, TheListAskedForIsTheAccountSystemAndAdministratorsAlone) {
  win32::ProtectedFileSecurity security;
  ASSERT_NE(security.attributes(), nullptr);
  wchar_t* text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      security.attributes()->lpSecurityDescriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
      &text, nullptr));
  std::string sddl;
  for (const wchar_t* p = text; *p; ++p) sddl += static_cast<char>(*p);
  ::LocalFree(text);
  EXPECT_EQ(sddl, "D:P(A;;FA;;;" + CurrentAccountSid() + ")(A;;FA;;;SY)(A;;FA;;;BA)");
}

// A folder that lets everyone modify what it holds, as one made under C:\ does
// (Authenticated Users: modify, inherited by the files).
void OpenToEveryone(const std::string& folder) {
  std::wstring name = FileSystemPath(folder).wstring();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;OICI;FA;;;WD)(A;OICI;FA;;;AU)", SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  ASSERT_EQ(::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(descriptor);
}

TEST(FileRights, WhatTheProgramWritesIsClosedToOtherAccounts) {
  TempDir dir;
  OpenToEveryone(dir.path());
  // A file made in the folder by anything else takes the folder's wide rights.
  WriteFile(dir.file("qualquer.txt"), "x");
  ASSERT_TRUE(OpenToOthers(dir.file("qualquer.txt")));

  // The dump and the archive (OutputFile), also one that existed with the folder's rights.
  {
    OutputFile dump(dir.file("BD_Padaria.sql"));
    dump.write("-- dump\n", 8);
    dump.close();
  }
  ExpectProtected(dir.file("BD_Padaria.sql"));
  WriteFile(dir.file("BD_Padaria_2024.zip"), "de uma execução anterior");
  ASSERT_TRUE(OpenToOthers(dir.file("BD_Padaria_2024.zip")));
  {
    OutputFile archive(dir.file("BD_Padaria_2024.zip"));
    archive.write("PK", 2);
    archive.close();
  }
  ExpectProtected(dir.file("BD_Padaria_2024.zip"));

  // The settings and the activity log the program saves.
  ASSERT_TRUE(ReplaceFileAtomically(dir.file("backup.log"), "linha\r\n"));
  ExpectProtected(dir.file("backup.log"));
}

TEST(FileRights, ADownloadedProgramAndTheUnpackedFilesAreClosedToOtherAccounts) {
  TempDir dir, work;
  OpenToEveryone(dir.path());
  WriteFile(dir.file("qualquer.txt"), "x");
  ASSERT_TRUE(OpenToOthers(dir.file("qualquer.txt")));

  SignedSite site;
  site.publish("mysqldump.exe", "MZ ferramenta de dump");
  WriteFile(dir.file("deploy.ini"), site.deployIni());
  DownloadOptions options;
  options.executable = true;
  BaixarArquivo(DeploySettings::Load(dir.path()), "mysqldump.exe", dir.path(), dir.path(), options);
  ExpectProtected(dir.file("mysqldump.exe"));

  RunPython(work, R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'w')
z.writestr('Mirevo.exe', b'MZ novo')
z.writestr('libmariadb.dll', b'biblioteca nova')
z.writestr('plugin/caching_sha2_password.dll', b'plugin')
z.close()
)PY",
            "'" + work.file("Mirevo.zip") + "'");
  WriteFile(dir.file("libmariadb.dll"), "biblioteca antiga, com os direitos da pasta");
  ASSERT_TRUE(Descompactar(work.file("Mirevo.zip"), dir.path()));
  for (const char* name : {"Mirevo.exe", "libmariadb.dll", "plugin\\caching_sha2_password.dll"})
    ExpectProtected(dir.file(name));
}

}  // namespace
}  // namespace mirevo
