// What only the POSIX runner does (ProcessTest.cpp holds what both do): a signal instead
// of an exit code, the descriptors and signals a started program receives, the group that
// is killed whole, a full disk under the output file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/Text.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

ProcessRequest Shell(const std::string& script, const std::string& outputFile,
                     const std::vector<std::string>& extraArguments = {}) {
  ProcessRequest request;
  request.program = "/bin/sh";
  request.arguments = {"-c", script, "sh"};
  request.arguments.insert(request.arguments.end(), extraArguments.begin(), extraArguments.end());
  request.outputFile = outputFile;
  return request;
}

ProcessRequest Program(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& outputFile) {
  ProcessRequest request;
  request.program = program;
  request.arguments = arguments;
  request.outputFile = outputFile;
  return request;
}

using test::EventuallyGone;

TEST(RunProcessPosix, AProgramEndedByASignalHasNoExitCode) {
  TempDir dir;
  for (const char* script : {"kill -9 $$", "kill -15 $$"}) {
    SCOPED_TRACE(script);
    const ProcessOutcome outcome = RunProcess(Shell(script, dir.file("out.txt")));
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(outcome.exitCode, -1);
    EXPECT_EQ(outcome.failure, "The program was ended by a signal.");
    EXPECT_EQ(outcome.stoppedBy, ProcessStop::None);
  }
}

TEST(RunProcessPosix, TheProgramInheritsOnlyItsStandardStreams) {
  TempDir dir;
  // A descriptor of the caller without close-on-exec, as libraries sometimes leave them.
  const std::string leaked = dir.file("leaked-descriptor.txt");
  WriteFile(leaked, "x");
  std::FILE* f = std::fopen(leaked.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // And a socket, as the database's or the web client's connection.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  const ProcessOutcome outcome =
      RunProcess(Program("/bin/ls", {"-l", "/proc/self/fd/"}, dir.file("out.txt")));
  std::fclose(f);
  ::close(socket);
  ASSERT_EQ(outcome.exitCode, 0) << outcome.failure;
  const std::string listing = ReadFile(dir.file("out.txt"));
  EXPECT_EQ(listing.find("leaked-descriptor"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 0 -> /dev/null"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 1 -> " + dir.file("out.txt")), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 2 -> pipe:"), std::string::npos) << listing;
}

// The descriptor a request passes is the program's descriptor 3, and nothing else comes.
TEST(RunProcessPosix, TheInheritedDescriptorBecomesDescriptorThree) {
  TempDir dir;
  WriteFile(dir.file("handed.txt"), "handed over\n");
  std::FILE* f = std::fopen(dir.file("handed.txt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  ProcessRequest request = Shell("cat <&3; ls /proc/self/fd/", dir.file("out.txt"));
  request.inheritedDescriptor = ::fileno(f);
  const ProcessOutcome outcome = RunProcess(request);
  std::fclose(f);
  ASSERT_EQ(outcome.exitCode, 0) << outcome.failure;
  // cat's own listing: its standard streams, 3, and the descriptor ls reads the folder with.
  const std::vector<std::string> lines = SplitLines(ReadFile(dir.file("out.txt")));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "handed over");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(RunProcessPosix, TheProgramStartsWithDefaultSignals) {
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

  const ProcessOutcome outcome = RunProcess(
      Program("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, dir.file("out.txt")));
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);

  ASSERT_EQ(outcome.exitCode, 0) << outcome.failure;
  const std::vector<std::string> lines = SplitLines(ReadFile(dir.file("out.txt")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
  // The classic signals (1 to 31) are all at their default. glibc's start leaves its two
  // internal real-time signals (32, 33) ignored; a program's own start sets them again.
  const unsigned long long ignored = std::stoull(lines[1].substr(8), nullptr, 16);
  EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u) << lines[1];
}

// The runner kills the program's whole group: what the program started goes with it.
TEST(RunProcessPosix, AStalledProgramIsEndedWithWhatItStarted) {
  TempDir dir;
  ProcessRequest request = Shell(
      "echo started; sleep 300 & echo $! > \"$1/child.new\"; mv \"$1/child.new\" \"$1/child\"; "
      "wait",
      dir.file("out.txt"), {dir.path()});
  request.stallLimit = std::chrono::milliseconds(300);
  const ProcessOutcome outcome = RunProcess(request);
  EXPECT_EQ(outcome.stoppedBy, ProcessStop::Stalled);
  EXPECT_EQ(ReadFile(dir.file("out.txt")), "started\n");
  const std::string child = Trim(ReadFile(dir.file("child")));
  ASSERT_FALSE(child.empty());
  EXPECT_TRUE(EventuallyGone(child)) << "the program's own child was left running";
}

// A full disk under the tapped output file ends the program; the outcome tells the file's
// error.
TEST(RunProcessPosix, AnOutputFileThatCannotBeWrittenEndsTheProgram) {
  TempDir dir;
  std::filesystem::create_symlink("/dev/full", dir.file("full.txt"));
  ProcessRequest request = Shell(
      "echo $$ > \"$1/pid.new\"; mv \"$1/pid.new\" \"$1/pid\"; while :; do echo 0123456789; done",
      dir.file("full.txt"), {dir.path()});
  std::size_t tapped = 0;
  request.outputTap = [&tapped](const char*, std::size_t size) { tapped += size; };
  const ProcessOutcome outcome = RunProcess(request);
  EXPECT_TRUE(outcome.started);
  EXPECT_EQ(outcome.exitCode, -1);
  EXPECT_EQ(outcome.failure,
            "Cannot write file \"" + dir.file("full.txt") + "\". No space left on device");
  EXPECT_EQ(tapped, 0u) << "the tap saw what the file did not get";
  const std::string pid = Trim(ReadFile(dir.file("pid")));
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(EventuallyGone(pid)) << "the program was left running";
}

}  // namespace
}  // namespace mirevo
