#pragma once

#include <string>
#include <vector>

// Programs of the machine that runs the tests (the servers, openssl, unzip, mariadb).
// A Windows test program runs under Wine, which cannot hand its standard handles to
// them, so there they are started by tests/support/host_agent.py on its behalf.
namespace mirevo::test {

class HostProgram {
 public:
  // Starts argv[0] (searched in PATH) with the other arguments; its standard input and
  // output are connected to this object, its error output goes to the test's.
  explicit HostProgram(const std::vector<std::string>& argv);
  ~HostProgram();
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

  // What the program writes to its standard output up to its first line break, waiting
  // at most timeoutMilliseconds; what came so far when the time ran out or it ended.
  std::string readLine(int timeoutMilliseconds);
  // Ends the program's input, waits a while for it to end, then ends it by force.
  void stop() noexcept;

 private:
  struct State;
  State* state_;
};

// Runs a shell command line of the test machine; its exit code, and its output and error
// output in *output when given. On Windows, quoted paths 'Z:/...' name files of the
// machine and a quoted '....exe' runs under Wine.
int RunCommand(const std::string& commandLine, std::string* output = nullptr);

// True for a Windows test program under Wine, where a few system services behave unlike
// Windows' own (the TLS layer, for one, checks no certificate by itself).
bool UnderWine();

}  // namespace mirevo::test

#ifdef _WIN32
#include <functional>
#include <map>
#include <string_view>

namespace mirevo::test {

// One program run through the host agent (see host_agent.py): files maps an argument
// prefix to the content of a private file whose path the agent appends to it. Each piece
// of output goes to sink with 'O' (standard output) or 'E' (error output). Returns the
// program's exit code; raises when the agent cannot be reached. The program's standard
// input is what input gives (up to capacity bytes a call, 0 at its end), sent while its
// output arrives; empty without it.
int RunOnHost(const std::vector<std::string>& argv, const std::map<std::string, std::string>& files,
              const std::function<void(char, std::string_view)>& sink, bool shell = false,
              const std::function<std::size_t(char*, std::size_t)>& input = {});

}  // namespace mirevo::test
#endif
