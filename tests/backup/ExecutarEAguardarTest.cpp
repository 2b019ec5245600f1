// ExecutarEAguardar, the dump tool's runner: the program's exit code, or -1 with the reason
// at the end of the error tail. The runner itself is tested in tests/platform; the started
// program here is the probe (tests/probe/probe.cpp), the same on both systems.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backup/DumpTool.h"
#include "platform/Files.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kProbe = MIREVO_TEST_PROBE;

std::string LastLine(const std::string& tail) {
  DumpResult result;
  result.errorTail = tail;
  return result.lastErrorLine();
}

TEST(ExecutarEAguardar, GivesTheExitCodeOrMinusOneWithTheReasonAtTheEndOfTheTail) {
  TempDir dir;
  struct Case {
    std::string program;
    std::vector<std::string> commands;
    std::string outputFile;
    int expected;
    std::string tail;  // the whole tail, or for -1 what its last line begins with
  };
  const Case cases[] = {
      {kProbe, {"out:dump", "exit:0"}, dir.file("out.txt"), 0, ""},
      {kProbe,
       {"err:a warning", "err:the last complaint", "exit:5"},
       dir.file("out.txt"),
       5,
       "a warning\nthe last complaint\n"},
      {dir.file("missing-program.exe"),
       {},
       dir.file("out.txt"),
       -1,
       "Cannot start \"" + dir.file("missing-program.exe") + "\". "},
      {kProbe,
       {"touch:" + dir.file("started")},
       dir.file("no-such-folder/out.txt"),
       -1,
       "Cannot create file \"" + dir.file("no-such-folder/out.txt") + "\". "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.outputFile);
    std::string tail = "left from before";
    EXPECT_EQ(ExecutarEAguardar(c.program, c.commands, c.outputFile, "", ShowMode::Hidden, true, {},
                                &tail),
              c.expected);
    if (c.expected >= 0) {
      EXPECT_EQ(tail, c.tail);
    } else {
      EXPECT_EQ(LastLine(tail).rfind(c.tail, 0), 0u) << tail;
    }
  }
  EXPECT_EQ(ReadFile(dir.file("out.txt")), "");
  EXPECT_FALSE(FileExists(dir.file("started")));
}

TEST(ExecutarEAguardar, WithoutWaitGivesZeroWhileTheProgramStillRuns) {
  TempDir dir;
  // Had the call waited, the program would have ended with 7 after its bounded wait for
  // "go", which the test creates only once the call has returned.
  EXPECT_EQ(ExecutarEAguardar(kProbe, {"waitfor:" + dir.file("go"), "touch:" + dir.file("done")},
                              "", "", ShowMode::Hidden, false),
            0);
  WriteFile(dir.file("go"), "");
  bool done = false;
  for (int i = 0; i < 500 && !done; ++i) {
    done = FileExists(dir.file("done"));
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(done);
}

// What raises while the program runs (the window's message handling, the archive behind the
// tap) ends the program; the result is -1 with the raise's text as the tail's last line.
TEST(ExecutarEAguardar, ARaiseWhileTheProgramRunsGivesMinusOneAndItsText) {
  TempDir dir;
  std::string tail;
  int calls = 0;
  EXPECT_EQ(ExecutarEAguardar(
                kProbe, {"sleep:60000"}, dir.file("out.txt"), "", ShowMode::Hidden, true,
                [&calls] {
                  if (++calls == 3) throw std::runtime_error("the window closed");
                },
                &tail),
            -1);
  EXPECT_EQ(LastLine(tail), "the window closed");

  ProcessRequest request;
  request.program = kProbe;
  request.arguments = {"outbytes:1000000000"};
  request.outputFile = dir.file("out.txt");
  request.show = ShowMode::Hidden;
  std::size_t tapped = 0;
  request.outputTap = [&tapped](const char*, std::size_t size) {
    tapped += size;
    if (tapped > (1u << 20)) throw std::runtime_error("the archive failed");
  };
  EXPECT_EQ(ExecutarEAguardar(request, {}, &tail), -1);
  EXPECT_EQ(LastLine(tail), "the archive failed");
}

}  // namespace
}  // namespace mirevo
