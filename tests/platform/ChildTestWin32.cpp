// What only the Windows runner does (ProcessTest.cpp holds what both do): all 32 bits of
// an exit code, the handles a started program inherits, no descriptor to pass.
//
// An output file that refuses a write midway is shown on POSIX only (ChildTest.cpp, with
// /dev/full): Wine shows no link to a device, and it lets a write through another handle's
// byte-range lock, where Windows refuses it. What follows the refusal (the kill, the
// outcome's text) is the runner's one code for both systems, and the kill it calls is
// proven here by a tap that raises (ProcessTest.cpp).
#include <windows.h>
// windows.h first
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Text.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kProbe = MIREVO_TEST_PROBE;

ProcessRequest Probe(const std::vector<std::string>& commands, const std::string& outputFile) {
  return test::ProbeRequest(commands, outputFile);
}

TEST(RunProcessWindows, GivesTheExitCodeWithAll32Bits) {
  TempDir dir;
  EXPECT_EQ(RunProcess(Probe({"exit:-1"}, dir.file("out.txt"))).exitCode, -1);
}

// The program inherits its standard handles and nothing else, though the caller holds
// inheritable handles (a file here, as a socket or a redirection would be).
TEST(RunProcessWindows, TheProgramInheritsOnlyItsStandardHandles) {
  TempDir dir;
  WriteFile(dir.file("leaked-handle.txt"), "x");
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const HANDLE leaked =
      ::CreateFileW(FileSystemPath(dir.file("leaked-handle.txt")).c_str(), GENERIC_READ,
                    FILE_SHARE_READ, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(leaked, INVALID_HANDLE_VALUE);
  const std::string value = std::to_string(reinterpret_cast<INT_PTR>(leaked));
  const ProcessOutcome outcome = RunProcess(Probe({"handlepath:" + value}, dir.file("out.txt")));
  ::CloseHandle(leaked);
  ASSERT_EQ(outcome.exitCode, 0) << outcome.failure;
  const std::string printed = ReadFile(dir.file("out.txt"));
  EXPECT_EQ(printed.find("leaked-handle"), std::string::npos) << printed;
  EXPECT_EQ(printed.rfind("handle " + value + ": ", 0), 0u) << printed;
}

// A program finds no descriptor by number here: a request that passes one starts nothing.
TEST(RunProcessWindows, ADescriptorToPassStartsNothing) {
  TempDir dir;
  ProcessRequest request = Probe({"touch:" + dir.file("started")}, dir.file("out.txt"));
  request.inheritedDescriptor = 0;
  const ProcessOutcome outcome = RunProcess(request);
  EXPECT_FALSE(outcome.started);
  EXPECT_EQ(outcome.failure, "Cannot pass a descriptor to the program on this system.");
  EXPECT_FALSE(FileExists(dir.file("started")));
}

}  // namespace
}  // namespace mirevo
