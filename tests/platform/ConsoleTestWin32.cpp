// The text of `Mirevo.exe --backup` as Windows' tools read it back: the bytes of its
// redirected output, and the caller's console left as it was.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Console.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kBom = "\xEF\xBB\xBF";

// Points a standard handle elsewhere while it lives.
class StandardHandle {
 public:
  StandardHandle(DWORD which, HANDLE h) : which_(which), previous_(::GetStdHandle(which)) {
    ::SetStdHandle(which, h);
  }
  ~StandardHandle() { ::SetStdHandle(which_, previous_); }

 private:
  DWORD which_;
  HANDLE previous_;
};

// Writes the lines to both streams in turn, through the program's buffers, with the
// standard output and error on the handles given.
void WriteThrough(HANDLE output, HANDLE error) {
  StandardHandle out(STD_OUTPUT_HANDLE, output), err(STD_ERROR_HANDLE, error);
  auto outBuffer = StandardStreamBuffer(1);
  auto errBuffer = StandardStreamBuffer(2);
  std::ostream o(outBuffer.get()), e(errBuffer.get());
  o << "INICIO BACKUP" << std::endl;
  e << "Não foi possivel transmitir arquivo! Motivo: Transferência" << std::endl;
  // A character cut between two writes still goes out whole.
  o << "S\xC3" << std::flush;
  o << "\xA3o Jo\xC3\xA3o\n" << std::flush;
}

HANDLE OpenForAppending(const std::string& path) {
  const HANDLE h = ::CreateFileW(FileSystemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ::SetFilePointer(h, 0, nullptr, FILE_END);
  return h;
}

const std::string kLines =
    "INICIO BACKUP\r\n"
    "Não foi possivel transmitir arquivo! Motivo: Transferência\r\n"
    "São João\r\n";

TEST(StandardStreams, AFileThatBeginsWithTheOutputGetsUtf8AfterAMark) {
  TempDir dir;
  // `Mirevo.exe --backup > saida.txt 2>&1`: both streams on one file, one mark at its start.
  const HANDLE file = OpenForAppending(dir.file("saida.txt"));
  WriteThrough(file, file);
  ::CloseHandle(file);
  EXPECT_EQ(ReadFile(dir.file("saida.txt")), kBom + kLines);
}

TEST(StandardStreams, AFileThatHoldsTextAlreadyGetsNoSecondMark) {
  TempDir dir;
  // `>> backup-agendado.txt 2>&1`, the scheduled task's second day.
  WriteFile(dir.file("agendado.txt"), kBom + "dia anterior\r\n");
  const HANDLE file = OpenForAppending(dir.file("agendado.txt"));
  WriteThrough(file, file);
  ::CloseHandle(file);
  EXPECT_EQ(ReadFile(dir.file("agendado.txt")), kBom + "dia anterior\r\n" + kLines);
}

TEST(StandardStreams, APipeGetsUtf8WithoutAMark) {
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16));
  WriteThrough(writeEnd, writeEnd);
  ::CloseHandle(writeEnd);
  std::string received;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0)
    received.append(buffer, n);
  ::CloseHandle(readEnd);
  EXPECT_EQ(received, kLines);
}

// The program started from a command prompt attaches to the prompt's console and writes
// there; the console's code page stays what the prompt had (850 in a Brazilian cmd), so
// everything the prompt shows afterwards keeps its letters. This test program plays both
// parts: as the prompt it makes a console and starts itself, without one, as the program.
TEST(StandardStreams, TheCallersConsoleKeepsItsCodePage) {
  if (const char* role = std::getenv("MIREVO_CONSOLE_CHILD"); role != nullptr) {
    UseParentConsole();
    std::cout << "INICIO BACKUP ação" << std::endl;
    std::cerr << "Transferência" << std::endl;
    return;
  }
  ::FreeConsole();
  if (!::AllocConsole()) GTEST_SKIP() << "no console can be made here";
  struct ConsoleGone {
    ~ConsoleGone() { ::FreeConsole(); }
  } gone;
  // 850 in a Brazilian prompt; a console that Wine makes may keep its own.
  UINT codePage = ::GetConsoleOutputCP();
  for (const UINT candidate : {850u, 437u, 1252u})
    if (::SetConsoleOutputCP(candidate) && ::GetConsoleOutputCP() == candidate) {
      codePage = candidate;
      break;
    }
  if (codePage == 0 || codePage == CP_UTF8)
    GTEST_SKIP() << "the console's code page is " << codePage << " and cannot be set here";

  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring commandLine = L"\"" + std::wstring(self) +
                             L"\" --gtest_filter=StandardStreams.TheCallersConsoleKeepsItsCodePage";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // no handles: the program finds its caller's console
  PROCESS_INFORMATION process{};
  ::SetEnvironmentVariableW(L"MIREVO_CONSOLE_CHILD", L"1");
  const BOOL started = ::CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE,
                                        DETACHED_PROCESS, nullptr, nullptr, &startup, &process);
  ::SetEnvironmentVariableW(L"MIREVO_CONSOLE_CHILD", nullptr);
  ASSERT_TRUE(started);
  ASSERT_EQ(::WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(::GetConsoleOutputCP(), codePage);

  // What the console shows: the letters as written, read back from its screen.
  const HANDLE screen =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (screen == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(screen, &info)) return;
  std::wstring shown;
  for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
    std::vector<wchar_t> line(static_cast<std::size_t>(info.dwSize.X));
    DWORD read = 0;
    ::ReadConsoleOutputCharacterW(screen, line.data(), static_cast<DWORD>(line.size()),
                                  COORD{0, row}, &read);
    shown.append(line.data(), read);
  }
  ::CloseHandle(screen);
  EXPECT_NE(shown.find(L"INICIO BACKUP a\u00e7\u00e3o"), std::wstring::npos);
  EXPECT_NE(shown.find(L"Transfer\u00eancia"), std::wstring::npos);
}

}  // namespace
}  // namespace mirevo
