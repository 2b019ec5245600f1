/*
 * POSIX side of the host programs. The constructor forks and execs the program with pipes on its
 * standard input and output. readLine takes the output one byte at a time under a deadline, and
 * stop closes both pipes and reaps the child. The pid and the two descriptors live in State, with
 * -1 marking each as closed. RunCommand goes through the shell with popen instead.
 */
#include "support/HostProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace mirevo::test {

struct HostProgram::State {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
};

HostProgram::HostProgram(const std::vector<std::string>& argv) : state_(new State) {
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps these pipe ends out of later children; dup2 clears the flag on 0 and 1, so the
  // program still gets those.
  if (::pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::execvp(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  // Closing the child's ends first lets the child see its input end when input closes, and lets a
  // read here see end of file once it exits.
  state_->pid = pid;
  state_->input = toChild[1];
  state_->output = fromChild[0];
}

HostProgram::~HostProgram() {
  stop();
  delete state_;
}

std::string HostProgram::readLine(int timeoutMilliseconds) {
  std::string line;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  while (state_->output >= 0 && line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{state_->output, POLLIN, 0};
    // A timeout or an interrupted poll loops back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // One byte per read, so nothing past the line break is taken from the pipe.
    const auto n = ::read(state_->output, &c, 1);
    if (n <= 0) break;
    line += c;
  }
  return line;
}

void HostProgram::stop() noexcept {
  if (state_->input >= 0) ::close(state_->input);
  if (state_->output >= 0) ::close(state_->output);
  state_->input = state_->output = -1;
  if (state_->pid <= 0) return;
  // Up to 50 tries 20 ms apart, about one second, for the program to end once its input has
  // closed.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(state_->pid, nullptr, WNOHANG) == state_->pid) {
      state_->pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(state_->pid, SIGKILL);
  ::waitpid(state_->pid, nullptr, 0);
  state_->pid = -1;
}

int RunCommand(const std::string& commandLine, std::string* output) {
  // Error output is merged into the same pipe.
  FILE* pipe = ::popen((commandLine + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool UnderWine() { return false; }

}  // namespace mirevo::test
