// The program runner on Windows: CreateProcessW with a quoted command line, the output
// file, exit codes, the error tail, the wait and its message handling. The started
// program is tests/windows/probe.cpp.
#include <windows.h>
// windows.h first
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backup/DumpTool.h"
#include "core/Text.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kProbe = MIREVO_TEST_PROBE;

// Each probe run here waits for the program and hides its window, so a test only chooses the
// commands, the output file, the tail, the working folder and the message handler. A null
// errorTail means the tail is not handed back.
int RunProbe(const std::vector<std::string>& commands, const std::string& outputFile,
             std::string* errorTail = nullptr, const std::string& folder = "",
             const std::function<void()>& processMessages = {}) {
  return ExecutarEAguardar(kProbe, commands, outputFile, folder, ShowMode::Hidden, true,
                           processMessages, errorTail);
}

// A program's own exit code of -1 comes back as -1. That is the same value the runner gives when
// nothing started, so the code alone cannot tell those two cases apart.
TEST(ExecutarEAguardarWindows, GivesTheProgramsExitCodeWithAll32Bits) {
  TempDir dir;
  const std::pair<const char*, int> cases[] = {{"exit:0", 0}, {"exit:3", 3}, {"exit:-1", -1}};
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(RunProbe({command}, dir.file("out.txt")), expected);
  }
}

TEST(ExecutarEAguardarWindows, StandardOutputGoesToTheFileAndErrorsOnlyToTheTail) {
  TempDir dir;
  // The earlier content must be gone after the run, which shows the output file is truncated
  // rather than appended to.
  WriteFile(dir.file("out.txt"), "earlier content that must go\n");
  std::string tail;
  // Standard output and standard error are interleaved in the commands, yet only the err lines
  // reach the tail and only the out lines reach the file. The "stdin" command prints how many
  // bytes it read, and that count lands in the file as "0".
  EXPECT_EQ(RunProbe({"out:out", "err:err", "out:more", "stdin"}, dir.file("out.txt"), &tail), 0);
  // The program's input is empty: it reads nothing.
  EXPECT_EQ(ReadFile(dir.file("out.txt")), "out\nmore\n0\n");
  EXPECT_EQ(tail, "err\n");
}

TEST(ExecutarEAguardarWindows, EachArgumentArrivesWholeByTheWindowsQuotingRules) {
  TempDir dir;
  // These cases are the ones the quoting has to handle: embedded quotes, backslashes that are
  // doubled only before a quote or the closing quote, an empty argument, text a shell would expand
  // (%PATH%, *), letters outside ASCII, a tab, and a trailing pair of backslashes after a blank.
  const std::vector<std::string> arguments{
      "a b",    "\"quoted\"", "back\\slash", "trailing\\", "two\\\\",   "a\\\"b",  "",
      "%PATH%", "*",          "ç",           "São João",   "tab\there", "end \\\\"};
  std::vector<std::string> commands{"args"};
  commands.insert(commands.end(), arguments.begin(), arguments.end());
  ASSERT_EQ(RunProbe(commands, dir.file("out.txt")), 0);
  std::string expected;
  // The probe prints each argument it received between brackets, one per line. A split or merged
  // argument therefore changes the file's text.
  for (const std::string& a : arguments) expected += "[" + a + "]\n";
  EXPECT_EQ(ReadFile(dir.file("out.txt")), expected);

  // A program folder with blanks and letters outside ASCII.
  fs::create_directory(FileSystemPath(dir.file("Backup São João")));
  // Copying the probe into a folder and file name with blanks and letters outside ASCII tests the
  // program path itself, not only the arguments. The output file's name also holds a letter
  // outside ASCII.
  const std::string tool = dir.file("Backup São João/my tool.exe");
  fs::copy_file(FileSystemPath(kProbe), FileSystemPath(tool));
  EXPECT_EQ(ExecutarEAguardar(tool, {"out:started"}, dir.file("Backup São João/saída.txt"), "",
                              ShowMode::Hidden, true),
            0);
  EXPECT_EQ(ReadFile(dir.file("Backup São João/saída.txt")), "started\n");
}

TEST(ExecutarEAguardarWindows, RunsInTheWorkingFolder) {
  TempDir dir;
  fs::create_directory(FileSystemPath(dir.file("pasta ç")));
  ASSERT_EQ(RunProbe({"cwd"}, dir.file("out.txt"), nullptr, dir.file("pasta ç")), 0);
  std::string printed = ReadFile(dir.file("out.txt"));
  ASSERT_FALSE(printed.empty());
  // pop_back drops the probe's trailing newline. fs::equivalent compares the folders as
  // file-system objects, so a different spelling of the same folder still passes.
  printed.pop_back();
  EXPECT_TRUE(fs::equivalent(FileSystemPath(printed), FileSystemPath(dir.file("pasta ç"))))
      << printed;
}

TEST(ExecutarEAguardarWindows, AProgramThatCannotStartGivesMinusOneAndAnEmptyOutputFile) {
  TempDir dir;
  WriteFile(dir.file("not-a-program.exe"), "echo hi\n");
  // Three paths that cannot start: one that does not exist, a text file with an .exe name, and a
  // folder.
  const std::string programs[] = {dir.file("missing-program.exe"), dir.file("not-a-program.exe"),
                                  dir.path()};
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    // The output file is refilled before each case. The check after the call then shows the runner
    // empties it even when the program never starts.
    WriteFile(dir.file("out.txt"), "content of an earlier run\n");
    std::string tail;
    EXPECT_EQ(ExecutarEAguardar(program, {"x"}, dir.file("out.txt"), "", ShowMode::Hidden, true, {},
                                &tail),
              -1);
    EXPECT_EQ(ReadFile(dir.file("out.txt")), "");
    // Whatever the cause, the tail must name the program that could not start.
    EXPECT_NE(tail.find(program), std::string::npos) << tail;
  }
}

TEST(ExecutarEAguardarWindows, AnOutputFileThatCannotBeCreatedStartsNothing) {
  TempDir dir;
  std::string tail;
  // The probe would create "started" if it ran. That file being absent shows the output file is
  // opened before any process is created.
  EXPECT_EQ(RunProbe({"touch:" + dir.file("started")}, dir.file("no-such-folder/out.txt"), &tail),
            -1);
  EXPECT_FALSE(FileExists(dir.file("started")));
  EXPECT_NE(tail.find("no-such-folder/out.txt"), std::string::npos) << tail;
}

TEST(ExecutarEAguardarWindows, KeepsTheLast8KiBOfTheErrorOutput) {
  TempDir dir;
  std::string tail;
  // 100000 bytes of error output followed by one more line. Only the last 8192 bytes are kept, so
  // the final line must sit whole at the tail's end. The 14 is the length of "the last line\n".
  EXPECT_EQ(RunProbe({"errbytes:100000", "err:the last line"}, dir.file("out.txt"), &tail), 0);
  ASSERT_EQ(tail.size(), 8192u);
  EXPECT_EQ(tail.substr(tail.size() - 14), "the last line\n");
}

TEST(ExecutarEAguardarWindows, MessagesAreHandledWhileWaitingAndARaiseEndsTheProgram) {
  TempDir dir;
  int calls = 0;
  // At least two handler calls during a 400 ms sleep show that the wait returns repeatedly to
  // handle messages, rather than blocking once until the program ends.
  EXPECT_EQ(RunProbe({"sleep:400", "exit:0"}, dir.file("out.txt"), nullptr, "", [&] { ++calls; }),
            0);
  EXPECT_GE(calls, 2);

  std::string tail;
  calls = 0;
  // The third handler call throws. The result is then -1, the thrown text is in the tail, and
  // "late" is never created, which shows the probe was ended rather than waited out.
  EXPECT_EQ(RunProbe({"sleep:60000", "touch:" + dir.file("late")}, dir.file("out.txt"), &tail, "",
                     [&] {
                       if (++calls == 3) throw std::runtime_error("the window closed");
                     }),
            -1);
  EXPECT_NE(tail.find("the window closed"), std::string::npos) << tail;
  EXPECT_FALSE(FileExists(dir.file("late")));
}

TEST(ExecutarEAguardarWindows, WithoutWaitGivesZeroWhileTheProgramStillRuns) {
  TempDir dir;
  // The probe first sleeps 300 ms. That leaves time to see "done" still missing right after the
  // call returns.
  EXPECT_EQ(ExecutarEAguardar(kProbe, {"sleep:300", "touch:" + dir.file("done")}, "", "",
                              ShowMode::Hidden, false),
            0);
  EXPECT_FALSE(FileExists(dir.file("done")));
  // The loop polls every 10 ms for up to about five seconds.
  for (int i = 0; i < 500 && !FileExists(dir.file("done")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(FileExists(dir.file("done")));
}

// A program that writes nothing for the stall limit is ended; a stop request ends it too.
TEST(RunProcessWindows, AStalledOrStoppedProgramIsEnded) {
  TempDir dir;
  // Both passes use the same probe: it writes "started", then sleeps far longer than the test
  // would wait.
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "stalled");
    ProcessRequest request;
    request.program = kProbe;
    request.arguments = {"out:started", "sleep:60000", "touch:" + dir.file("late")};
    request.outputFile = dir.file("out.txt");
    request.show = ShowMode::Hidden;
    int calls = 0;
    if (stop)
      request.stopRequested = [&calls] { return ++calls == 3; };
    else
      request.stallLimit = std::chrono::milliseconds(500);
    const ProcessOutcome outcome = RunProcess(request);
    EXPECT_EQ(outcome.stoppedBy, stop ? ProcessStop::Requested : ProcessStop::Stalled);
    EXPECT_EQ(outcome.exitCode, -1);
    // Output written before the end stays in the file. The missing "late" file shows the program
    // did not run on to its last command.
    EXPECT_EQ(ReadFile(dir.file("out.txt")), "started\n");
    EXPECT_FALSE(FileExists(dir.file("late")));
  }
}

// The program inherits its standard handles and nothing else, though the caller holds
// inheritable handles (a file here, as a socket or a redirection would be).
TEST(RunProcessWindows, TheProgramInheritsOnlyItsStandardHandles) {
  TempDir dir;
  WriteFile(dir.file("leaked-handle.txt"), "x");
  // The third field makes the handle inheritable. A child would receive it if the runner let all
  // inheritable handles through.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const HANDLE leaked =
      ::CreateFileW(FileSystemPath(dir.file("leaked-handle.txt")).c_str(), GENERIC_READ,
                    FILE_SHARE_READ, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(leaked, INVALID_HANDLE_VALUE);
  // The handle value goes to the probe as a decimal number. "handlepath:" prints what that value
  // refers to inside the child.
  const std::string value = std::to_string(reinterpret_cast<INT_PTR>(leaked));
  const int rc = RunProbe({"handlepath:" + value}, dir.file("out.txt"));
  ::CloseHandle(leaked);
  ASSERT_EQ(rc, 0);
  const std::string printed = ReadFile(dir.file("out.txt"));
  EXPECT_EQ(printed.find("leaked-handle"), std::string::npos) << printed;
  // The line must start with "handle <value>: " and must not name the file. The same number
  // therefore does not reach the test file in the child.
  EXPECT_EQ(printed.rfind("handle " + value + ": ", 0), 0u) << printed;
}

// Run as a process of its own by TiedProgramWindows.EndsWithTheCallerHoweverItEnds, which
// then ends it as Task Manager's "End task" would.
TEST(TiedProgramHelper, StartsAProgramAndWaitsForIt) {
  // Only the test below sets this variable, so a normal run skips this helper instead of starting
  // a probe that sleeps 300 s. The folder path is joined to file names directly, so it ends with a
  // separator.
  const char* folder = std::getenv("MIREVO_TIED_HELPER_DIR");
  if (!folder) GTEST_SKIP() << "the helper of TiedProgramWindows.EndsWithTheCallerHoweverItEnds";
  WriteFile(std::string(folder) + "helper-pid", std::to_string(::GetCurrentProcessId()));
  ProcessRequest request;
  request.program = kProbe;
  request.arguments = {"pid:" + std::string(folder) + "tool-pid", "sleep:300000"};
  request.outputFile = std::string(folder) + "tool-out.txt";
  request.show = ShowMode::Hidden;
  RunProcess(request);
}

TEST(TiedProgramWindows, EndsWithTheCallerHoweverItEnds) {
  TempDir dir;
  ::SetEnvironmentVariableW(L"MIREVO_TIED_HELPER_DIR", FileSystemPath(dir.path()).c_str());
  // This test binary starts itself without waiting, filtered to the helper. The variable is
  // inherited at start and then cleared here.
  const int started = ExecutarEAguardar(ExecutablePath(), {"--gtest_filter=TiedProgramHelper.*"},
                                        dir.file("helper-out.txt"), "", ShowMode::Hidden, false);
  ::SetEnvironmentVariableW(L"MIREVO_TIED_HELPER_DIR", nullptr);
  ASSERT_EQ(started, 0);
  // The probe writes its pid once it is running. The test waits up to about ten seconds for that
  // file.
  for (int i = 0; i < 1000 && !FileExists(dir.file("tool-pid")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(FileExists(dir.file("tool-pid")));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the probe's write ends
  const auto helper = static_cast<DWORD>(std::stoul(Trim(ReadFile(dir.file("helper-pid")))));
  const auto tool = static_cast<DWORD>(std::stoul(Trim(ReadFile(dir.file("tool-pid")))));
  const HANDLE toolProcess = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, tool);
  ASSERT_NE(toolProcess, nullptr);
  const HANDLE helperProcess = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, helper);
  ASSERT_NE(helperProcess, nullptr);
  // TerminateProcess runs no code in the helper. The probe can end with its caller only through a
  // tie that lasts past such an abrupt end.
  ASSERT_TRUE(::TerminateProcess(helperProcess, 1));
  ::WaitForSingleObject(helperProcess, 10000);
  ::CloseHandle(helperProcess);
  // WAIT_OBJECT_0 within ten seconds means the probe ended with the helper. The TerminateProcess
  // after it keeps a failing run from leaving a 300 s probe behind.
  EXPECT_EQ(::WaitForSingleObject(toolProcess, 10000), WAIT_OBJECT_0)
      << "the program outlived its caller";
  ::TerminateProcess(toolProcess, 1);
  ::CloseHandle(toolProcess);
}

}  // namespace
}  // namespace mirevo
