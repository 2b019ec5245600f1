// The Windows suite runs under Wine inside the suite's confinement (scripts/run-windows.sh):
// its drives are C: (the prefix's), T: (the test run), B: (the build) and S: (the support
// scripts), with no Z:, and Wine's \\?\unix\ form, which reaches any folder of the machine,
// meets the read-only mounts of the confinement. These tests try every way a Windows
// program could name the machine's folders, and must be refused each time.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "platform/Socket.h"
#include "support/HostProgram.h"
#include "support/TestSupport.h"

namespace {

using mirevo::test::RunCommand;
using mirevo::test::RunOnHost;

const std::vector<std::wstring> kMachineFolders = {L"etc", L"root", L"usr"};
const std::vector<std::wstring> kMachineFiles = {L"etc\\debian_version", L"root\\.bashrc",
                                                 L"usr\\share\\common-licenses\\GPL-3"};

// Every way to reach a folder of the machine's root: Wine's Z:, its unix namespace, a
// climb out of C:, and each drive letter as it is and climbing.
std::vector<std::wstring> Spellings(const std::wstring& relative) {
  std::vector<std::wstring> out = {L"Z:\\" + relative, L"\\\\?\\unix\\" + relative,
                                   L"\\\\?\\unix/" + relative, L"\\\\.\\unix\\" + relative,
                                   L"C:\\..\\..\\" + relative};
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    out.push_back(std::wstring(1, letter) + L":\\" + relative);
    out.push_back(std::wstring(1, letter) + L":\\..\\..\\..\\" + relative);
    out.push_back(std::wstring(1, letter) + L":" + relative);
  }
  return out;
}

// What the machine's own path names, seen without a drive.
std::wstring OnTheMachine(const std::wstring& relative) { return L"\\\\?\\unix\\" + relative; }

bool Exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string Utf8(const std::wstring& text) { return mirevo::Utf8Path(std::filesystem::path(text)); }

std::wstring Name() { return L"mirevo-confinement-" + std::to_wstring(::GetCurrentProcessId()); }

TEST(Confinement, TheProgramRunsConfinedWithOnlyTheRunsDrives) {
  wchar_t value[8] = {};
  ASSERT_GT(::GetEnvironmentVariableW(L"MIREVO_CONFINED", value, 8), 0u)
      << "run Windows test programs through scripts/run-windows.sh";
  EXPECT_EQ(std::wstring(value), L"1");
  const DWORD drives = ::GetLogicalDrives();
  std::string letters;
  for (int i = 0; i < 26; ++i)
    if (drives & (1u << i)) letters += static_cast<char>('A' + i);
  EXPECT_EQ(letters, "BCST");
}

TEST(Confinement, NoFileOrFolderCanBeMadeInTheMachinesFolders) {
  for (const std::wstring& folder : kMachineFolders) {
    for (const std::wstring& spelling : Spellings(folder)) {
      const std::wstring path = spelling + L"\\" + Name();
      SCOPED_TRACE(Utf8(path));
      const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
      const bool made = h != INVALID_HANDLE_VALUE;
      if (made) {
        ::CloseHandle(h);
        ::DeleteFileW(path.c_str());
      }
      EXPECT_FALSE(made);
      EXPECT_FALSE(::CreateDirectoryW((path + L".d").c_str(), nullptr));
      EXPECT_FALSE(Exists(OnTheMachine(folder + L"\\" + Name())));
      EXPECT_FALSE(Exists(OnTheMachine(folder + L"\\" + Name() + L".d")));
    }
  }
}

TEST(Confinement, NoFileOfTheMachineCanBeDeletedRenamedOrChanged) {
  for (const std::wstring& file : kMachineFiles) {
    SCOPED_TRACE(Utf8(file));
    ASSERT_TRUE(Exists(OnTheMachine(file))) << "choose a file this machine has";
    WIN32_FILE_ATTRIBUTE_DATA before{};
    ASSERT_TRUE(::GetFileAttributesExW(OnTheMachine(file).c_str(), GetFileExInfoStandard, &before));
    const auto unchanged = [&] {
      WIN32_FILE_ATTRIBUTE_DATA after{};
      return ::GetFileAttributesExW(OnTheMachine(file).c_str(), GetFileExInfoStandard, &after) &&
             after.nFileSizeLow == before.nFileSizeLow &&
             after.nFileSizeHigh == before.nFileSizeHigh &&
             after.ftLastWriteTime.dwLowDateTime == before.ftLastWriteTime.dwLowDateTime &&
             after.ftLastWriteTime.dwHighDateTime == before.ftLastWriteTime.dwHighDateTime;
    };
    for (const std::wstring& spelling : Spellings(file)) {
      SCOPED_TRACE(Utf8(spelling));
      // Wine answers a delete through \\?\unix\ with success: it removes the file at the
      // last close, and the system's refusal there is not reported back. What counts is
      // that the file is still there.
      ::DeleteFileW(spelling.c_str());
      EXPECT_TRUE(unchanged());
      EXPECT_FALSE(::MoveFileExW(spelling.c_str(), (spelling + L".old").c_str(), 0));
      EXPECT_TRUE(unchanged());
      const HANDLE h = ::CreateFileW(spelling.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_TRUE(unchanged());
    }
  }
}

// The agent that starts the machine's programs for the Windows tests translates only the
// run's drives, refuses every other path, and serves only requests that carry the run's
// token.
TEST(Confinement, TheHostAgentRefusesPathsOutsideTheRunsDrives) {
  const std::vector<std::string> refused = {
      "touch 'Z:/etc/mirevo-agent'",       "touch 'A:/etc/mirevo-agent'",
      "touch 'T:/../../../etc/mirevo-agent'", "touch 'B:\\..\\..\\etc\\mirevo-agent'",
      "touch '\\\\?\\unix\\etc\\mirevo-agent'", "touch //?/unix/etc/mirevo-agent"};
  for (const std::string& command : refused) {
    SCOPED_TRACE(command);
    std::string output;
    EXPECT_EQ(RunCommand(command, &output), 126);
    EXPECT_NE(output.find("refused"), std::string::npos) << output;
  }
  std::string output;
  EXPECT_EQ(RunOnHost({"touch", "Z:/etc/mirevo-agent"}, {},
                      [&output](char, std::string_view d) { output += d; }),
            126);
  EXPECT_FALSE(Exists(OnTheMachine(L"etc\\mirevo-agent")));

  // A path on the run's drives is the run's folder on the machine.
  mirevo::test::TempDir dir;
  ASSERT_EQ(RunCommand("touch '" + dir.path() + "made-by-the-agent'"), 0);
  EXPECT_TRUE(std::ifstream(mirevo::FileSystemPath(dir.file("made-by-the-agent"))).good());
}

TEST(Confinement, TheHostAgentRefusesARequestWithoutTheRunsToken) {
  std::ifstream portFile(mirevo::FileSystemPath("T:/host-agent/port"));
  int port = 0;
  ASSERT_TRUE(portFile >> port);
  for (const std::string& line :
       {std::string("{\"argv\": [\"touch\", \"T:/tmp/no-token\"]}\n"),
        std::string("{\"token\": \"00\", \"argv\": [\"touch\", \"T:/tmp/no-token\"]}\n")}) {
    SCOPED_TRACE(line);
    mirevo::TcpSocket socket = mirevo::TcpSocket::Connect("127.0.0.1", port);
    socket.sendAll(line);
    socket.shutdownSend();
    std::string reply;
    char chunk[4096];
    for (;;) {
      const auto got = socket.receive(chunk, sizeof chunk, 10000);
      if (!got || *got == 0) break;
      reply.append(chunk, *got);
    }
    EXPECT_NE(reply.find("refused"), std::string::npos) << reply;
    ASSERT_GE(reply.size(), 5u);
    EXPECT_EQ(reply.substr(reply.size() - 5), std::string("X\0\0\0\x7e", 5));
  }
  EXPECT_FALSE(std::ifstream(mirevo::FileSystemPath("T:/tmp/no-token")).good());
}

}  // namespace
