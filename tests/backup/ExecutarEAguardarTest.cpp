// The program runner: direct start, output file, exit codes, the wait and its message
// handling, and what the started program receives (arguments, folder, descriptors).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backup/DumpTool.h"
#include "core/Text.h"
#include "platform/Files.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kShell = "/bin/sh";

int RunShell(const std::string& script, const std::string& outputFile,
             const std::function<void()>& processMessages = {}, std::string* errorTail = nullptr,
             const std::vector<std::string>& extraArguments = {}, const std::string& folder = "") {
  std::vector<std::string> arguments{"-c", script, "sh"};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  return ExecutarEAguardar(kShell, arguments, outputFile, folder, ShowMode::Hidden, true,
                           processMessages, errorTail);
}

// Polls for a file, at most about five seconds.
bool EventuallyExists(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct ExitCase {
  const char* script;
  int expected;
};

TEST(ExecutarEAguardar, GivesTheProgramsExitCodeOrMinusOneForASignal) {
  TempDir dir;
  const ExitCase cases[] = {
      {"exit 0", 0},       {"exit 3", 3},
      {"exit 255", 255},   // exit(-1) of a POSIX program: the status keeps 8 bits
      {"kill -9 $$", -1},  // ended by a signal: no exit code to read
      {"kill -15 $$", -1},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(RunShell(c.script, dir.file("out.txt")), c.expected);
  }
}

TEST(ExecutarEAguardar, StandardOutputGoesToTheFileAndErrorsOnlyToTheTail) {
  TempDir dir;
  WriteFile(dir.file("out.txt"), "earlier content that must go\n");
  std::string tail;
  EXPECT_EQ(RunShell("echo out; echo err >&2; echo more; exit 0", dir.file("out.txt"), {}, &tail),
            0);
  EXPECT_EQ(ReadFile(dir.file("out.txt")), "out\nmore\n");
  EXPECT_EQ(tail, "err\n");
}

TEST(ExecutarEAguardar, ArgumentsArePassedAsTheyAreWithoutAShell) {
  TempDir dir;
  const std::vector<std::string> arguments{"a b",         "$HOME", "\"quoted\"", "'single'", ";ls",
                                           "back\\slash", "",      "*",          "ç"};
  ASSERT_EQ(RunShell("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", dir.file("out.txt"), {},
                     nullptr, arguments),
            0);
  std::string expected;
  for (const std::string& a : arguments) expected += "[" + a + "]\n";
  EXPECT_EQ(ReadFile(dir.file("out.txt")), expected);

  // The program itself is not looked up by a shell either: a name with a blank is one path.
  WriteFile(dir.file("my tool"), "#!/bin/sh\necho started\n");
  std::filesystem::permissions(dir.file("my tool"), std::filesystem::perms::owner_all);
  EXPECT_EQ(
      ExecutarEAguardar(dir.file("my tool"), {}, dir.file("out.txt"), "", ShowMode::Hidden, true),
      0);
  EXPECT_EQ(ReadFile(dir.file("out.txt")), "started\n");
}

TEST(ExecutarEAguardar, TheProgramReadsNothing) {
  TempDir dir;
  // cat ends at once only when its input is empty.
  EXPECT_EQ(RunShell("cat; echo end", dir.file("out.txt")), 0);
  EXPECT_EQ(ReadFile(dir.file("out.txt")), "end\n");
}

TEST(ExecutarEAguardar, RunsInTheWorkingFolderOrInTheCurrentOne) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("work"));
  ASSERT_EQ(RunShell("pwd", dir.file("out.txt"), {}, nullptr, {}, dir.file("work")), 0);
  EXPECT_EQ(ReadFile(dir.file("out.txt")), dir.file("work") + "\n");

  ASSERT_EQ(RunShell("pwd", dir.file("out.txt")), 0);
  EXPECT_EQ(ReadFile(dir.file("out.txt")), std::filesystem::current_path().string() + "\n");
}

TEST(ExecutarEAguardar, AProgramThatCannotStartGivesMinusOneAndAnEmptyOutputFile) {
  TempDir dir;
  WriteFile(dir.file("not-executable"), "#!/bin/sh\necho hi\n");
  const std::string programs[] = {dir.file("missing-program"), dir.file("not-executable"),
                                  dir.path()};
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    WriteFile(dir.file("out.txt"), "content of an earlier run\n");
    std::string tail;
    EXPECT_EQ(ExecutarEAguardar(program, {"x"}, dir.file("out.txt"), "", ShowMode::Hidden, true, {},
                                &tail),
              -1);
    ASSERT_TRUE(std::filesystem::exists(dir.file("out.txt")));
    EXPECT_EQ(std::filesystem::file_size(dir.file("out.txt")), 0u);
    EXPECT_NE(tail.find(program), std::string::npos) << tail;
  }
}

TEST(ExecutarEAguardar, AnOutputFileThatCannotBeCreatedStartsNothing) {
  TempDir dir;
  std::string tail;
  EXPECT_EQ(
      ExecutarEAguardar(kShell, {"-c", "touch \"$0\"", dir.file("started")},
                        dir.file("no-such-folder/out.txt"), "", ShowMode::Hidden, true, {}, &tail),
      -1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("started")));
  EXPECT_NE(tail.find("no-such-folder/out.txt"), std::string::npos) << tail;
}

TEST(ExecutarEAguardar, WithoutWaitGivesZeroWhileTheProgramStillRuns) {
  TempDir dir;
  // The program ends only once the test has created "go", which it does after the call
  // returned: had the call waited, the program would have ended with 7 after its bounded
  // loop and never written "finished".
  const std::string script =
      "i=0; while [ ! -f \"$0/go\" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; "
      "[ -f \"$0/go\" ] || exit 7; echo finished > \"$0/finished\"; exit 9";
  EXPECT_EQ(ExecutarEAguardar(kShell, {"-c", script, dir.path()}, dir.file("out.txt"), "",
                              ShowMode::Hidden, false),
            0);
  WriteFile(dir.file("go"), "");
  EXPECT_TRUE(EventuallyExists(dir.file("finished")));
}

TEST(ExecutarEAguardar, HandlesMessagesRepeatedlyWhileTheProgramRuns) {
  TempDir dir;
  int calls = 0;
  EXPECT_EQ(RunShell("sleep 1; exit 4", dir.file("out.txt"), [&calls] { ++calls; }), 4);
  // About ten slices of 100 ms; only "more than a few" is a safe claim on a busy machine.
  EXPECT_GT(calls, 3);
}

TEST(ExecutarEAguardar, AQuickProgramNeedsNoMessageHandling) {
  TempDir dir;
  int calls = 0;
  EXPECT_EQ(RunShell("exit 0", dir.file("out.txt"), [&calls] { ++calls; }), 0);
  EXPECT_LE(calls, 1);
}

TEST(ExecutarEAguardar, AMessageHandlerThatRaisesEndsTheProgramAndGivesMinusOne) {
  TempDir dir;
  std::string tail;
  // The handler raises once the program has told its process id (or after 5 s).
  int calls = 0;
  const auto handler = [&] {
    if (std::filesystem::exists(dir.file("pid")) || ++calls > 50)
      throw std::runtime_error("window gone");
  };
  const int result =
      RunShell("echo $$ > \"$1/pid.new\"; mv \"$1/pid.new\" \"$1/pid\"; exec sleep 30",
               dir.file("out.txt"), handler, &tail, {dir.path()});
  EXPECT_EQ(result, -1);
  EXPECT_NE(tail.find("window gone"), std::string::npos);
  const std::string pid = Trim(ReadFile(dir.file("pid")));
  // Killed and reaped: not even a zombie is left.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid));
}

TEST(ExecutarEAguardar, KeepsOnlyTheEndOfALongErrorOutput) {
  TempDir dir;
  std::string tail;
  // 200 KB of errors: more than a pipe holds, so the runner must read while it waits.
  EXPECT_EQ(RunShell("i=0; while [ $i -lt 2000 ]; do "
                     "echo \"error line $i "
                     "............................................................................."
                     "..........\" >&2; "
                     "i=$((i+1)); done; echo last words >&2; echo done",
                     dir.file("out.txt"), {}, &tail),
            0);
  EXPECT_LE(tail.size(), 8192u);
  EXPECT_GT(tail.size(), 4096u);
  EXPECT_EQ(tail.substr(tail.size() - 11), "last words\n");
  EXPECT_EQ(ReadFile(dir.file("out.txt")), "done\n");
}

TEST(ExecutarEAguardar, ASecondRunReplacesTheFirstOutput) {
  TempDir dir;
  ASSERT_EQ(RunShell("i=0; while [ $i -lt 1000 ]; do echo long line $i; i=$((i+1)); done",
                     dir.file("out.txt")),
            0);
  ASSERT_GT(std::filesystem::file_size(dir.file("out.txt")), 10000u);
  ASSERT_EQ(RunShell("echo short", dir.file("out.txt")), 0);
  EXPECT_EQ(ReadFile(dir.file("out.txt")), "short\n");
}

TEST(ExecutarEAguardar, TheProgramInheritsOnlyItsStandardStreams) {
  TempDir dir;
  // A descriptor of the caller without close-on-exec, as libraries sometimes leave them.
  const std::string leaked = dir.file("leaked-descriptor.txt");
  WriteFile(leaked, "x");
  std::FILE* f = std::fopen(leaked.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // And a socket, as the database's or the web client's connection.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  const int result = ExecutarEAguardar("/bin/ls", {"-l", "/proc/self/fd/"}, dir.file("out.txt"), "",
                                       ShowMode::Hidden, true);
  std::fclose(f);
  ::close(socket);
  ASSERT_EQ(result, 0);
  const std::string listing = ReadFile(dir.file("out.txt"));
  EXPECT_EQ(listing.find("leaked-descriptor"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 0 -> /dev/null"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 1 -> " + dir.file("out.txt")), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 2 -> pipe:"), std::string::npos) << listing;
}

TEST(ExecutarEAguardar, TheProgramStartsWithDefaultSignals) {
  TempDir dir;
  // A caller that ignores SIGPIPE and blocks SIGUSR1 in its thread, as network code and
  // worker threads do.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);

  const int result = ExecutarEAguardar("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"},
                                       dir.file("out.txt"), "", ShowMode::Hidden, true);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);

  ASSERT_EQ(result, 0);
  const std::vector<std::string> lines = SplitLines(ReadFile(dir.file("out.txt")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
  // The classic signals (1 to 31) are all at their default. glibc's start leaves its two
  // internal real-time signals (32, 33) ignored; a program's own start sets them again.
  const unsigned long long ignored = std::stoull(lines[1].substr(8), nullptr, 16);
  EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u) << lines[1];
}

// A program whose standard output is tapped: the file and the tap get the same bytes.
ProcessRequest TappedShell(const std::string& script, const std::string& outputFile,
                           std::function<void(const char*, std::size_t)> tap) {
  ProcessRequest request;
  request.program = kShell;
  request.arguments = {"-c", script};
  request.outputFile = outputFile;
  request.show = ShowMode::Hidden;
  request.outputTap = std::move(tap);
  return request;
}

TEST(ExecutarEAguardar, ATappedOutputReachesTheFileAndTheTapWholeAndInOrder) {
  TempDir dir;
  WriteFile(dir.file("out.txt"), "earlier content that must go\n");
  // About 4.5 MiB in lines of varying length, more than any pipe holds, and errors between.
  const std::string script =
      "i=0; while [ $i -lt 3000 ]; do printf '%0*d\\n' $((i + 1)) $i; "
      "[ $((i % 1000)) -eq 0 ] && echo \"err $i\" >&2; i=$((i+1)); done; exit 4";
  std::string tapped;
  std::size_t pieces = 0;
  std::string tail;
  const int rc = ExecutarEAguardar(TappedShell(script, dir.file("out.txt"),
                                               [&](const char* data, std::size_t size) {
                                                 tapped.append(data, size);
                                                 ++pieces;
                                               }),
                                   {}, &tail);
  EXPECT_EQ(rc, 4);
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
  EXPECT_EQ(tail, "err 0\nerr 1000\nerr 2000\n");
}

TEST(ExecutarEAguardar, ATapThatRaisesOrAnOutputFileThatFillsEndsTheProgram) {
  TempDir dir;
  std::filesystem::create_symlink("/dev/full", dir.file("full.txt"));
  struct Case {
    std::string outputFile;
    bool tapRaises;
    std::string message;
  };
  const Case cases[] = {
      {dir.file("out.txt"), true, "the archive failed"},
      {dir.file("full.txt"), false,
       "Cannot write file \"" + dir.file("full.txt") + "\". No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outputFile);
    std::string tail;
    std::size_t tapped = 0;
    // Writes without end; only being killed stops it.
    const int rc = ExecutarEAguardar(TappedShell("while :; do echo 0123456789; done", c.outputFile,
                                                 [&](const char*, std::size_t size) {
                                                   tapped += size;
                                                   if (c.tapRaises && tapped > (1u << 20))
                                                     throw std::runtime_error("the archive failed");
                                                 }),
                                     {}, &tail);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ((DumpResult{rc, tail}.lastErrorLine()), c.message);
  }
}

// True once the process is gone (or a zombie that nobody has reaped yet); polls at most
// about ten seconds.
bool EventuallyGone(const std::string& pid) {
  for (int i = 0; i < 1000; ++i) {
    // Gone once reaped (no entry left) or ended and waiting to be reaped (state Z).
    std::ifstream statFile("/proc/" + pid + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z"))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A program that writes nothing for the stall limit is ended with whatever it started; one
// that keeps writing is left alone; a stop request ends it as well.
TEST(RunProcess, AStalledOrStoppedProgramIsEndedWithWhatItStarted) {
  TempDir dir;
  const std::string silent =
      "echo started; sleep 300 & echo $! > \"$0/child.new\"; mv \"$0/child.new\" \"$0/child\"; "
      "wait";
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds stallLimit;
    bool stop;
    ProcessStop stoppedBy;
    int exitCode;
  };
  const Case cases[] = {
      {"Silent", silent, std::chrono::milliseconds(300), false, ProcessStop::Stalled, -1},
      {"Writing", "i=0; while [ $i -lt 10 ]; do echo $i; sleep 0.1; i=$((i+1)); done; exit 3",
       std::chrono::milliseconds(5000), false, ProcessStop::None, 3},
      {"Stopped", silent, std::chrono::milliseconds(0), true, ProcessStop::Requested, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("child"));
    ProcessRequest request;
    request.program = kShell;
    request.arguments = {"-c", c.script, dir.path()};
    request.outputFile = dir.file("out.txt");
    request.stallLimit = c.stallLimit;
    if (c.stop)
      request.stopRequested = [&dir] { return std::filesystem::exists(dir.file("child")); };
    const ProcessOutcome outcome = RunProcess(request);
    EXPECT_EQ(outcome.stoppedBy, c.stoppedBy);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.failure;
    EXPECT_TRUE(outcome.started);
    if (c.exitCode == -1) {
      EXPECT_EQ(ReadFile(dir.file("out.txt")), "started\n");  // what came is kept
      const std::string child = Trim(ReadFile(dir.file("child")));
      ASSERT_FALSE(child.empty());
      EXPECT_TRUE(EventuallyGone(child)) << "the program's own child was left running";
    }
  }
}

// Run as a process of its own by TiedProgram.EndsWithTheCallerHoweverItEnds, which then
// kills it.
TEST(TiedProgramHelper, StartsAProgramAndWaitsForIt) {
  const char* folder = std::getenv("MIREVO_TIED_HELPER_DIR");
  if (!folder) GTEST_SKIP() << "the helper of TiedProgram.EndsWithTheCallerHoweverItEnds";
  WriteFile(std::string(folder) + "helper-pid", std::to_string(::getpid()));
  ProcessRequest request;
  request.program = kShell;
  request.arguments = {
      "-c", "echo $$ > \"$0/tool-pid.new\"; mv \"$0/tool-pid.new\" \"$0/tool-pid\"; exec sleep 300",
      folder};
  request.outputFile = std::string(folder) + "tool-out.txt";
  RunProcess(request);
}

// A program that the runner waits for dies with its caller, even when the caller is
// killed and can clean nothing up.
TEST(TiedProgram, EndsWithTheCallerHoweverItEnds) {
  TempDir dir;
  ::setenv("MIREVO_TIED_HELPER_DIR", dir.path().c_str(), 1);
  const int started = ExecutarEAguardar(ExecutablePath(), {"--gtest_filter=TiedProgramHelper.*"},
                                        dir.file("helper-out.txt"), "", ShowMode::Hidden, false);
  ::unsetenv("MIREVO_TIED_HELPER_DIR");
  ASSERT_EQ(started, 0);
  ASSERT_TRUE(EventuallyExists(dir.file("tool-pid")));
  const std::string helper = Trim(ReadFile(dir.file("helper-pid")));
  const std::string tool = Trim(ReadFile(dir.file("tool-pid")));
  ASSERT_EQ(::kill(std::stoi(helper), SIGKILL), 0);
  EXPECT_TRUE(EventuallyGone(tool)) << "the program outlived its caller";
}

}  // namespace
}  // namespace mirevo
