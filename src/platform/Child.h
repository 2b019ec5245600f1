#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/ErrorTail.h"
#include "platform/Process.h"

// The system's part of running a program: start it, read its pipes, see it end, kill it.
// RunProcess (Process.cpp) is written once over it; Child.cpp is the POSIX form,
// ChildWin32.cpp the Windows one. Only the runner uses it.
namespace mirevo {

// Where a started program's standard output goes.
enum class ChildOutput {
  Caller,  // the caller's own standard output
  File,    // the request's output file, created or emptied, its owner's alone (POSIX)
  Pipe,    // a pipe that the caller reads with Child::readOutput
};

// The program's state could not be read from the system (the message says why).
struct ChildFailure {
  std::string message;
};

// How a program that was waited for ended.
struct ChildExit {
  int code = -1;        // as ProcessOutcome::exitCode
  std::string failure;  // why there is no exit code, when there is none
};

class Child {
 public:
  Child();
  // A program still running is left to the system's tie (a job closes with its last
  // handle on Windows); the runner kills what it waited for before it gets here.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts the request's program with its arguments, working folder, show mode and
  // inherited descriptor, its standard input a pipe (request.input) or empty, its standard output to `output`. A
  // program that is waited for (request.wait) writes its errors into a pipe and is tied to
  // the caller: a group or job of its own, which kill() ends whole, and which the system
  // ends when the caller ends. Empty when the program runs; otherwise why it could not
  // start, and nothing runs.
  std::string start(const ProcessRequest& request, ChildOutput output);

  // The program runs on without being waited for (reaped at a later start on POSIX).
  void detach();

  // Waits at most `timeout` for the program to write to its output pipe or to end; what
  // it writes to its error output meanwhile goes into tail.
  void await(std::chrono::milliseconds timeout, ErrorTail& tail);

  // One read of the output pipe, at most `size` bytes: how many came; 0 when nothing
  // waits or the pipe has reached its end (it is closed then, and outputOpen() is false).
  std::size_t readOutput(char* buffer, std::size_t size);
  bool outputOpen() const;

  // Hands bytes to the program's input pipe, blocking while it takes them; false once the
  // program no longer reads it. Called from one thread (the feed's), apart from the rest.
  bool writeInput(const char* data, std::size_t size);
  // Ends the program's input (the pipe's write end closes).
  void closeInput() noexcept;

  // Moves what the error pipe holds into tail, without waiting for more.
  void drainErrors(ErrorTail& tail);

  // Whether the program has ended (it is reaped then). Raises ChildFailure when the
  // system cannot tell.
  bool ended();

  // The exit code of the ended program.
  ChildExit exit() const;

  // Ends the program for good, with its group or job, and waits for its end.
  void kill() noexcept;

 private:
  struct System;
  std::unique_ptr<System> system_;
};

}  // namespace mirevo
