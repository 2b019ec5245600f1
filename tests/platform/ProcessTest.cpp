// The program runner, on both systems alike: the start, the output file and its tap, the
// error tail, exit codes, the wait and its slices, the stall limit and the stop, the kills.
// The started program is the probe (tests/probe/probe.cpp); ChildTest.cpp and
// ChildTestWin32.cpp hold what only one system has.
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#endif
// windows.h first
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
using test::EventuallyGone;

ProcessRequest Probe(const std::vector<std::string>& commands, const std::string& outputFile) {
  return test::ProbeRequest(commands, outputFile);
}

// Polls for a file, at most about five seconds.
bool EventuallyExists(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (FileExists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}


// Ends a process as the system's task manager would: no chance to clean anything up.
bool KillProcess(const std::string& pid) {
#ifdef _WIN32
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, std::stoul(pid));
  if (!process) return false;
  const bool killed = ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, 10000);
  ::CloseHandle(process);
  return killed;
#else
  return ::kill(std::stoi(pid), SIGKILL) == 0;
#endif
}

TEST(RunProcess, GivesTheProgramsExitCode) {
  TempDir dir;
  for (const int code : {0, 3, 255}) {
    SCOPED_TRACE(code);
    const ProcessOutcome outcome =
        RunProcess(Probe({"exit:" + std::to_string(code)}, dir.file("out.txt")));
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(outcome.exitCode, code);
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.stoppedBy, ProcessStop::None);
  }
}

TEST(RunProcess, StandardOutputGoesToTheFileErrorsOnlyToTheTailAndTheInputIsEmpty) {
  TempDir dir;
  WriteFile(dir.file("out.txt"), "earlier content that must go\n");
  const ProcessOutcome outcome =
      RunProcess(Probe({"out:out", "err:err", "out:more", "stdin"}, dir.file("out.txt")));
  EXPECT_EQ(outcome.exitCode, 0) << outcome.failure;
  // "stdin" reads the input to its end and tells its size.
  EXPECT_EQ(ReadFile(dir.file("out.txt")), "out\nmore\n0\n");
  EXPECT_EQ(outcome.errorTail, "err\n");
}

TEST(RunProcess, EachArgumentArrivesWholeWithoutAShell) {
  TempDir dir;
  // Blanks, quotes, a shell's and Windows' special characters, backslashes before quotes
  // and at the end (Windows' quoting rules), empty, letters outside ASCII.
  const std::vector<std::string> arguments{
      "a b",    "$HOME", "\"quoted\"", "'single'", ";ls", "back\\slash", "trailing\\", "two\\\\",
      "a\\\"b", "",      "%PATH%",     "*",        "ç",   "São João",    "tab\there",  "end \\\\"};
  std::vector<std::string> commands{"args"};
  commands.insert(commands.end(), arguments.begin(), arguments.end());
  ASSERT_EQ(RunProcess(Probe(commands, dir.file("out.txt"))).exitCode, 0);
  std::string expected;
  for (const std::string& a : arguments) expected += "[" + a + "]\n";
  EXPECT_EQ(ReadFile(dir.file("out.txt")), expected);

  // A program in a folder with blanks and letters outside ASCII is one path, as it stands.
  fs::create_directory(FileSystemPath(dir.file("Backup São João")));
  const std::string tool = dir.file("Backup São João/my tool.exe");
  fs::copy_file(FileSystemPath(kProbe), FileSystemPath(tool));
  ProcessRequest request = Probe({"out:started"}, dir.file("Backup São João/saída.txt"));
  request.program = tool;
  EXPECT_EQ(RunProcess(request).exitCode, 0);
  EXPECT_EQ(ReadFile(dir.file("Backup São João/saída.txt")), "started\n");
}

TEST(RunProcess, RunsInTheWorkingFolderOrInTheCurrentOne) {
  TempDir dir;
  fs::create_directory(FileSystemPath(dir.file("pasta ç")));
  for (const std::string& folder : {dir.file("pasta ç"), std::string()}) {
    SCOPED_TRACE(folder);
    ProcessRequest request = Probe({"cwd"}, dir.file("out.txt"));
    request.workingFolder = folder;
    ASSERT_EQ(RunProcess(request).exitCode, 0);
    std::string printed = ReadFile(dir.file("out.txt"));
    ASSERT_FALSE(printed.empty());
    printed.pop_back();
    const fs::path expected = folder.empty() ? fs::current_path() : FileSystemPath(folder);
    EXPECT_TRUE(fs::equivalent(FileSystemPath(printed), expected)) << printed;
  }
}

TEST(RunProcess, AProgramThatCannotStartLeavesAnEmptyOutputFileAndSaysWhy) {
  TempDir dir;
  WriteFile(dir.file("not-a-program.exe"), "echo hi\n");
  const std::string programs[] = {dir.file("missing-program.exe"), dir.file("not-a-program.exe"),
                                  dir.path()};
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    WriteFile(dir.file("out.txt"), "content of an earlier run\n");
    ProcessRequest request = Probe({"x"}, dir.file("out.txt"));
    request.program = program;
    const ProcessOutcome outcome = RunProcess(request);
    EXPECT_FALSE(outcome.started);
    EXPECT_EQ(outcome.exitCode, -1);
    EXPECT_EQ(ReadFile(dir.file("out.txt")), "");
    EXPECT_EQ(outcome.failure.rfind("Cannot start \"" + program + "\". ", 0), 0u)
        << outcome.failure;
  }
}

TEST(RunProcess, AnOutputFileThatCannotBeCreatedStartsNothing) {
  TempDir dir;
  // Tapped or not, the file comes first.
  for (const bool tapped : {false, true}) {
    SCOPED_TRACE(tapped ? "tapped" : "direct");
    ProcessRequest request =
        Probe({"touch:" + dir.file("started")}, dir.file("no-such-folder/out.txt"));
    if (tapped) request.outputTap = [](const char*, std::size_t) {};
    const ProcessOutcome outcome = RunProcess(request);
    EXPECT_FALSE(outcome.started);
    EXPECT_EQ(outcome.exitCode, -1);
    EXPECT_FALSE(FileExists(dir.file("started")));
    EXPECT_EQ(
        outcome.failure.rfind("Cannot create file \"" + dir.file("no-such-folder/out.txt"), 0), 0u)
        << outcome.failure;
  }
}

TEST(RunProcess, KeepsTheLast8KiBOfTheErrorOutput) {
  TempDir dir;
  // More than a pipe holds: the runner must read while it waits.
  const ProcessOutcome outcome =
      RunProcess(Probe({"errbytes:200000", "err:the last line", "out:done"}, dir.file("out.txt")));
  EXPECT_EQ(outcome.exitCode, 0);
  ASSERT_EQ(outcome.errorTail.size(), 8192u);
  EXPECT_EQ(outcome.errorTail.substr(outcome.errorTail.size() - 14), "the last line\n");
  EXPECT_EQ(ReadFile(dir.file("out.txt")), "done\n");
}

TEST(RunProcess, WithoutWaitGivesZeroWhileTheProgramStillRuns) {
  TempDir dir;
  // The program goes on only once the test has created "go", which it does after the call
  // returned: had the call waited, the program would have ended with 7 after its bounded
  // wait and never written "finished".
  ProcessRequest request =
      Probe({"waitfor:" + dir.file("go"), "touch:" + dir.file("finished")}, dir.file("out.txt"));
  request.wait = false;
  const ProcessOutcome outcome = RunProcess(request);
  EXPECT_TRUE(outcome.started);
  EXPECT_EQ(outcome.exitCode, 0);
  WriteFile(dir.file("go"), "");
  EXPECT_TRUE(EventuallyExists(dir.file("finished")));
}

TEST(RunProcess, CallsWhileWaitingAfterEachSliceOnlyWhileTheProgramRuns) {
  TempDir dir;
  int calls = 0;
  EXPECT_EQ(
      RunProcess(Probe({"sleep:1000", "exit:4"}, dir.file("out.txt")), [&] { ++calls; }).exitCode,
      4);
  // About ten slices of 100 ms; only "more than a few" is a safe claim on a busy machine.
  EXPECT_GT(calls, 3);

  calls = 0;
  EXPECT_EQ(RunProcess(Probe({"exit:0"}, dir.file("out.txt")), [&] { ++calls; }).exitCode, 0);
  EXPECT_LE(calls, 1);
}

// Whatever raises while the program runs (the window's message handling, the tap) ends it
// before the exception goes on; so does an output file that cannot be written.
TEST(RunProcess, ARaiseWhileWaitingOrInTheTapKillsTheProgramAndGoesOn) {
  TempDir dir;
  for (const bool inTap : {false, true}) {
    SCOPED_TRACE(inTap ? "tap" : "while waiting");
    fs::remove(FileSystemPath(dir.file("pid")));
    // Tells its process id, then writes without end, or waits.
    ProcessRequest request =
        Probe({"pid:" + dir.file("pid"), inTap ? "outbytes:1000000000" : "sleep:60000"},
              dir.file("out.txt"));
    std::size_t tapped = 0;
    if (inTap)
      request.outputTap = [&](const char*, std::size_t size) {
        tapped += size;
        if (tapped > (1u << 20)) throw std::runtime_error("the archive failed");
      };
    int calls = 0;
    const auto whileWaiting = [&] {
      if (!inTap && (FileExists(dir.file("pid")) || ++calls > 50))
        throw std::runtime_error("the window closed");
    };
    try {
      RunProcess(request, whileWaiting);
      ADD_FAILURE() << "RunProcess returned";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), inTap ? "the archive failed" : "the window closed");
    }
    const std::string pid = Trim(ReadFile(dir.file("pid")));
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(EventuallyGone(pid)) << "the program was left running";
  }
}

TEST(RunProcess, ATappedOutputReachesTheFileAndTheTapWholeAndInOrder) {
  TempDir dir;
  WriteFile(dir.file("out.txt"), "earlier content that must go\n");
  // About 4.5 MiB in lines of varying length, more than any pipe holds, errors around it.
  std::string tapped;
  std::size_t pieces = 0;
  const ProcessOutcome outcome = [&] {
    ProcessRequest request =
        Probe({"err:first", "lines:3000", "err:last", "exit:4"}, dir.file("out.txt"));
    request.outputTap = [&](const char* data, std::size_t size) {
      tapped.append(data, size);
      ++pieces;
    };
    return RunProcess(request);
  }();
  EXPECT_EQ(outcome.exitCode, 4) << outcome.failure;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string number = std::to_string(i);
    expected += std::string(static_cast<std::size_t>(i + 1) - number.size(), '0') + number + "\n";
  }
  const std::string file = ReadFile(dir.file("out.txt"));
  EXPECT_EQ(file.size(), expected.size());
  EXPECT_TRUE(file == expected);
  EXPECT_TRUE(tapped == expected);
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(outcome.errorTail, "first\nlast\n");
}

// The standard input fed from the caller: taken whole; a program that stops reading ends
// the feed quietly and its exit tells; a feed that fails ends the program.
TEST(RunProcess, AFedInputReachesTheProgramWholeAndEitherSideMayEndIt) {
  TempDir dir;
  const std::string piece(64 * 1024 + 7, 'x');
  {
    ProcessRequest request = Probe({"stdin"}, dir.file("out.txt"));
    request.input = [&](const ProcessRequest::InputWrite& write) {
      for (int i = 0; i < 300; ++i) write(piece.data(), piece.size());
    };
    const ProcessOutcome outcome = RunProcess(request);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.failure;
    EXPECT_EQ(ReadFile(dir.file("out.txt")), std::to_string(300 * piece.size()) + "\n");
  }
  {
    // Reads nothing and ends: the feed's next writes fail and it stops.
    ProcessRequest request = Probe({"exit:3"}, dir.file("out.txt"));
    bool closed = false;
    request.input = [&](const ProcessRequest::InputWrite& write) {
      try {
        for (;;) write(piece.data(), piece.size());
      } catch (const ProgramInputClosed&) {
        closed = true;
        throw;
      }
    };
    const ProcessOutcome outcome = RunProcess(request);
    EXPECT_EQ(outcome.exitCode, 3) << outcome.failure;
    EXPECT_TRUE(closed);
  }
  {
    fs::remove(FileSystemPath(dir.file("pid")));
    ProcessRequest request = Probe({"pid:" + dir.file("pid"), "stdin"}, dir.file("out.txt"));
    request.input = [&](const ProcessRequest::InputWrite& write) {
      for (int i = 0; i < 20; ++i) write(piece.data(), piece.size());
      throw std::runtime_error("the copy is damaged");
    };
    try {
      RunProcess(request);
      ADD_FAILURE() << "RunProcess returned";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "the copy is damaged");
    }
    const std::string pid = Trim(ReadFile(dir.file("pid")));
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(EventuallyGone(pid)) << "the program was left running";
  }
}

// A program that writes nothing for the stall limit is ended; one that keeps writing is
// left alone; a stop request ends it as well. What it wrote stays in the file.
TEST(RunProcess, AStalledOrStoppedProgramIsEnded) {
  TempDir dir;
  const std::vector<std::string> silent{"out:started", "err:waiting", "pid:" + dir.file("pid"),
                                        "sleep:60000"};
  std::vector<std::string> writing;
  for (int i = 0; i < 8; ++i) {
    writing.push_back("out:" + std::to_string(i));
    writing.push_back("sleep:100");
  }
  writing.push_back("exit:3");
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    std::chrono::milliseconds stallLimit;
    bool stop;
    ProcessStop stoppedBy;
    std::string failure;
  };
  const Case cases[] = {
      {"silent", silent, std::chrono::milliseconds(300), false, ProcessStop::Stalled,
       "The program wrote nothing for 300 ms and was ended."},
      {"writing", writing, std::chrono::milliseconds(5000), false, ProcessStop::None, ""},
      {"stopped", silent, std::chrono::milliseconds(0), true, ProcessStop::Requested,
       "The program was ended on request."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(FileSystemPath(dir.file("pid")));
    ProcessRequest request = Probe(c.commands, dir.file("out.txt"));
    request.stallLimit = c.stallLimit;
    if (c.stop) request.stopRequested = [&dir] { return FileExists(dir.file("pid")); };
    const ProcessOutcome outcome = RunProcess(request);
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(outcome.stoppedBy, c.stoppedBy);
    EXPECT_EQ(outcome.failure, c.failure);
    if (c.stoppedBy == ProcessStop::None) {
      EXPECT_EQ(outcome.exitCode, 3);
      EXPECT_EQ(ReadFile(dir.file("out.txt")), "0\n1\n2\n3\n4\n5\n6\n7\n");
      continue;
    }
    EXPECT_EQ(outcome.exitCode, -1);
    EXPECT_EQ(ReadFile(dir.file("out.txt")), "started\n");
    EXPECT_EQ(outcome.errorTail, "waiting\n");
    const std::string pid = Trim(ReadFile(dir.file("pid")));
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(EventuallyGone(pid)) << "the program was left running";
  }
}

// Run as a process of its own by TiedProgram.EndsWithTheCallerHoweverItEnds, which then
// kills it.
TEST(TiedProgramHelper, StartsAProgramAndWaitsForIt) {
  const char* folder = std::getenv("MIREVO_TIED_HELPER_DIR");
  if (!folder) GTEST_SKIP() << "the helper of TiedProgram.EndsWithTheCallerHoweverItEnds";
  WriteFile(std::string(folder) + "helper-pid.new", std::to_string(
#ifdef _WIN32
                                                        ::GetCurrentProcessId()
#else
                                                        ::getpid()
#endif
                                                            ));
  fs::rename(FileSystemPath(std::string(folder) + "helper-pid.new"),
             FileSystemPath(std::string(folder) + "helper-pid"));
  RunProcess(Probe({"pid:" + std::string(folder) + "tool-pid", "sleep:300000"},
                   std::string(folder) + "tool-out.txt"));
}

void SetHelperFolder(const char* folder) {
#ifdef _WIN32
  ::SetEnvironmentVariableW(L"MIREVO_TIED_HELPER_DIR",
                            folder ? FileSystemPath(folder).c_str() : nullptr);
#else
  if (folder)
    ::setenv("MIREVO_TIED_HELPER_DIR", folder, 1);
  else
    ::unsetenv("MIREVO_TIED_HELPER_DIR");
#endif
}

// A program that the runner waits for dies with its caller, even when the caller is
// killed and can clean nothing up.
TEST(TiedProgram, EndsWithTheCallerHoweverItEnds) {
  TempDir dir;
  SetHelperFolder(dir.path().c_str());
  ProcessRequest request;
  request.program = ExecutablePath();
  request.arguments = {"--gtest_filter=TiedProgramHelper.*"};
  request.outputFile = dir.file("helper-out.txt");
  request.show = ShowMode::Hidden;
  request.wait = false;
  const ProcessOutcome started = RunProcess(request);
  SetHelperFolder(nullptr);
  ASSERT_TRUE(started.started) << started.failure;
  ASSERT_TRUE(EventuallyExists(dir.file("tool-pid")));
  const std::string helper = Trim(ReadFile(dir.file("helper-pid")));
  const std::string tool = Trim(ReadFile(dir.file("tool-pid")));
  ASSERT_TRUE(KillProcess(helper));
  const bool toolGone = EventuallyGone(tool);
  if (!toolGone) KillProcess(tool);
  EXPECT_TRUE(toolGone) << "the program outlived its caller";
}

}  // namespace
}  // namespace mirevo
