#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace mirevo::bench {

// What one run of a program cost, measured by the parent: its own resource usage.
struct ChildRun {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  long peakKiB = 0;
  int status = -1;  // exit code, -1 when it did not exit normally
};

// Runs a program (found on the PATH) and waits for it.
inline ChildRun RunChild(const std::vector<std::string>& argv) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);

  // What earlier commands left to write goes to the disk first, so that its writing is
  // not counted against this one.
  ::sync();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    std::perror(args[0]);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();

  ChildRun r;
  r.wallSeconds = std::chrono::duration<double>(end - start).count();
  r.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  r.peakKiB = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace mirevo::bench
