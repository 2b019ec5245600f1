// The system's part of running a program on POSIX (see Child.h): fork and exec with only
// the chosen descriptors, a group of its own and the parent-death signal for a program
// that is waited for, poll on its pipes and on a descriptor of the process.
#include "platform/Child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/Descriptor.h"

extern char** environ;

namespace mirevo {

namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

// Descriptors 0 to 2 become the child's standard streams, so a descriptor that the
// child should receive elsewhere must not be one of them (a window program may run
// with its standard streams closed, and then pipe() hands those numbers out).
Descriptor AboveStandardStreams(Descriptor fd) {
  if (!fd || fd.get() > 2) return fd;
  return Descriptor(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

// Children started without a wait are reaped at the next start, so that they do not
// stay behind as zombies for the life of the program.
std::mutex detachedMutex;
std::vector<pid_t> detachedChildren;

void RememberDetached(pid_t pid) {
  std::lock_guard<std::mutex> lock(detachedMutex);
  detachedChildren.push_back(pid);
}

void ReapDetached() {
  std::lock_guard<std::mutex> lock(detachedMutex);
  std::erase_if(detachedChildren, [](pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

// Reads what is there without blocking; false once the pipe has reached its end or
// failed (the descriptor is then closed).
bool DrainErrors(Descriptor& errors, ErrorTail& tail) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(errors.get(), buffer, sizeof buffer);
    if (n > 0) {
      tail.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    errors.reset();
    return false;
  }
}

// A descriptor that becomes readable when the child ends (Linux 5.3 and later); -1 when
// the system has none, and the wait then looks at the child after every poll.
Descriptor OpenPidDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Descriptor();
#endif
}

// What the child does between fork and exec, prepared before the fork: the caller may
// have other threads, so the child may only make async-signal-safe calls (no memory
// allocation, no locks) until exec.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int input = -1;      // becomes descriptor 0; -1: /dev/null
  int output = -1;     // becomes descriptor 1; -1 keeps the caller's
  int errors = -1;     // becomes descriptor 2; -1 keeps the caller's
  int inherited = -1;  // becomes kInheritedDescriptorInChild
  int report = -1;     // close-on-exec; receives errno when the start fails
  const char* folder = nullptr;
  bool tie = false;  // a group of its own and the parent-death signal
  pid_t parent = -1;
  int closeLimit = 0;  // where closing descriptors one by one stops, should close_range fail
};

[[noreturn]] void ChildFails(const ChildPlan& plan) noexcept {
  const int error = errno;
  ssize_t ignored = ::write(plan.report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Closes every descriptor from `from` to `to` (inclusive), the whole range at once where the
// system can.
void CloseRange(int from, int to, int limit) noexcept {
  if (from > to) return;
  if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) return;
  for (int fd = from; fd <= to && fd < limit; ++fd) ::close(fd);
}

[[noreturn]] void RunChild(const ChildPlan& plan) noexcept {
  if (plan.tie) {
    // The system kills the program when the thread that started it ends; a caller already
    // gone before this point would never send the signal, so the start fails then.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFails(plan);
    if (::getppid() != plan.parent) {
      errno = ESRCH;
      ChildFails(plan);
    }
    // A group of its own: a kill reaches whatever the program started as well.
    ::setpgid(0, 0);
  }
  // Every signal at its default action, then none blocked: a caller that ignores SIGPIPE
  // (as network code does) or blocks signals in its thread would otherwise pass that on
  // through exec.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // The standard streams first: every source is above 2 (AboveStandardStreams), and
  // descriptor 3 is written last, after any source that happened to carry that number
  // has been copied.
  if (plan.input >= 0) {
    if (::dup2(plan.input, 0) < 0) ChildFails(plan);
  } else {
    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0) ChildFails(plan);
    if (input != 0) {
      if (::dup2(input, 0) < 0) ChildFails(plan);
      ::close(input);
    }
  }
  if (plan.output >= 0 && ::dup2(plan.output, 1) < 0) ChildFails(plan);
  if (plan.errors >= 0 && ::dup2(plan.errors, 2) < 0) ChildFails(plan);
  if (plan.inherited >= 0) {
    if (plan.inherited == kInheritedDescriptorInChild) {
      // A copy onto its own number would keep the close-on-exec flag.
      if (::fcntl(plan.inherited, F_SETFD, 0) < 0) ChildFails(plan);
    } else if (::dup2(plan.inherited, kInheritedDescriptorInChild) < 0) {
      ChildFails(plan);
    }
  }
  // Whatever else the caller holds open, with or without close-on-exec, stays with the
  // caller; the report pipe closes itself at exec.
  const int firstOther = plan.inherited >= 0 ? kInheritedDescriptorInChild + 1 : 3;
  CloseRange(firstOther, plan.report - 1, plan.closeLimit);
  CloseRange(plan.report + 1, std::numeric_limits<int>::max(), plan.closeLimit);

  if (plan.folder && ::chdir(plan.folder) != 0) ChildFails(plan);
  ::execve(plan.program, plan.argv, plan.envp);
  ChildFails(plan);
}

// Moves a new pipe's ends into read and write; the write end above the standard streams,
// the read end without blocking.
std::string MakePipe(Descriptor& read, Descriptor& write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "Cannot create a pipe. " + ErrnoText(errno);
  read.reset(fds[0]);
  write = AboveStandardStreams(Descriptor(fds[1]));
  if (!write) return "Cannot prepare the program's descriptors. " + ErrnoText(errno);
  ::fcntl(read.get(), F_SETFL, ::fcntl(read.get(), F_GETFL) | O_NONBLOCK);
  return {};
}

}  // namespace

struct Child::System {
  pid_t pid = -1;
  bool tied = false;
  bool reaped = false;
  int status = 0;
  Descriptor output;   // the read end of the output pipe
  Descriptor errors;   // the read end of the error pipe
  Descriptor process;  // readable once the program has ended; none on older systems
  Descriptor input;    // the write end of the input pipe (blocking)
};

Child::Child() : system_(std::make_unique<System>()) {}

Child::~Child() = default;

std::string Child::start(const ProcessRequest& request, ChildOutput route) {
  System& s = *system_;
  ReapDetached();

  Descriptor output;
  if (route == ChildOutput::Pipe) {
    if (std::string failure = MakePipe(s.output, output); !failure.empty()) return failure;
#ifdef F_SETPIPE_SZ
    // A larger buffer than the default 64 KiB lets the program write on while the
    // caller is busy with the last piece; where the system refuses, the default stays.
    ::fcntl(s.output.get(), F_SETPIPE_SZ, 1 << 20);
#endif
  } else if (route == ChildOutput::File) {
    output.reset(
        ::open(request.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!output) return "Cannot create file \"" + request.outputFile + "\". " + ErrnoText(errno);
    // open() sets the mode of a new file only; an existing one is narrowed as well.
    (void)::fchmod(output.get(), 0600);
    output = AboveStandardStreams(std::move(output));
    if (!output) return "Cannot create file \"" + request.outputFile + "\". " + ErrnoText(errno);
  }

  Descriptor inputRead;
  if (request.wait && request.input) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "Cannot create a pipe. " + ErrnoText(errno);
    s.input.reset(fds[1]);
    inputRead = AboveStandardStreams(Descriptor(fds[0]));
    if (!inputRead) return "Cannot prepare the program's descriptors. " + ErrnoText(errno);
#ifdef F_SETPIPE_SZ
    ::fcntl(s.input.get(), F_SETPIPE_SZ, 1 << 20);
#endif
  }

  Descriptor errorsWrite;
  if (request.wait) {
    if (std::string failure = MakePipe(s.errors, errorsWrite); !failure.empty()) return failure;
  }

  Descriptor inherited;
  if (request.inheritedDescriptor >= 0) {
    inherited.reset(::fcntl(request.inheritedDescriptor, F_DUPFD_CLOEXEC, 3));
    if (!inherited) return "Cannot pass a descriptor to the program. " + ErrnoText(errno);
  }

  // The child tells through this pipe why its start failed; exec closes it. It lies above
  // the descriptors that the child sets up.
  Descriptor reportRead, reportWrite;
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "Cannot create a pipe. " + ErrnoText(errno);
    reportRead.reset(fds[0]);
    Descriptor end(fds[1]);
    reportWrite.reset(::fcntl(end.get(), F_DUPFD_CLOEXEC, kInheritedDescriptorInChild + 1));
    if (!reportWrite) return "Cannot create a pipe. " + ErrnoText(errno);
  }

  std::string program = request.program;
  if (!request.workingFolder.empty()) {
    // The program's path means what it means here, not inside the working folder.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(program, ec);
    if (!ec) program = absolute.string();
  }
  std::vector<std::string> argumentTexts;
  argumentTexts.reserve(request.arguments.size() + 1);
  argumentTexts.push_back(request.program);
  argumentTexts.insert(argumentTexts.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  for (std::string& a : argumentTexts) argv.push_back(a.data());
  argv.push_back(nullptr);

  ChildPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = environ;
  plan.input = inputRead.get();
  plan.output = output.get();
  plan.errors = errorsWrite.get();
  plan.inherited = inherited.get();
  plan.report = reportWrite.get();
  plan.folder = request.workingFolder.empty() ? nullptr : request.workingFolder.c_str();
  // A program that is not waited for may outlive the caller.
  plan.tie = request.wait;
  plan.parent = ::getpid();
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  plan.closeLimit = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

  const pid_t pid = ::fork();
  if (pid < 0) return "Cannot start \"" + request.program + "\". " + ErrnoText(errno);
  if (pid == 0) RunChild(plan);
  reportWrite.reset();
  // Also made here, so that a kill right after the start already finds the group.
  if (plan.tie) ::setpgid(pid, pid);
  int startError = 0;
  ssize_t reported;
  do {
    reported = ::read(reportRead.get(), &startError, sizeof startError);
  } while (reported < 0 && errno == EINTR);
  if (reported == static_cast<ssize_t>(sizeof startError)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    s.output.reset();
    s.errors.reset();
    s.input.reset();
    return "Cannot start \"" + request.program + "\". " + ErrnoText(startError);
  }
  s.pid = pid;
  s.tied = plan.tie;
  // Only the child holds the write ends now: its error output reaches the end of the pipe
  // when the child (and whatever it started) has closed it.
  if (request.wait) s.process = OpenPidDescriptor(pid);
  return {};
}

void Child::detach() {
  RememberDetached(system_->pid);
  system_->reaped = true;
}

void Child::await(std::chrono::milliseconds timeout, ErrorTail& tail) {
  System& s = *system_;
  pollfd fds[3];
  nfds_t count = 0;
  int errorsAt = -1;
  if (s.errors) {
    errorsAt = static_cast<int>(count);
    fds[count++] = pollfd{s.errors.get(), POLLIN, 0};
  }
  if (s.output) fds[count++] = pollfd{s.output.get(), POLLIN, 0};
  if (s.process) fds[count++] = pollfd{s.process.get(), POLLIN, 0};
  // Without a process descriptor the end of the program is seen at the latest 10 ms late.
  const long long wanted = timeout.count() + 1;
  const int wait = static_cast<int>(s.process ? wanted : std::min<long long>(wanted, 10));
  const int n = ::poll(count ? fds : nullptr, count, wait);
  if (n > 0 && errorsAt >= 0 && fds[errorsAt].revents != 0) DrainErrors(s.errors, tail);
}

std::size_t Child::readOutput(char* buffer, std::size_t size) {
  Descriptor& pipe = system_->output;
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buffer, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    pipe.reset();
    return 0;
  }
}

bool Child::outputOpen() const { return static_cast<bool>(system_->output); }

bool Child::writeInput(const char* data, std::size_t size) {
  Descriptor& pipe = system_->input;
  if (!pipe) return false;
  // A program that has closed its input makes the write fail with EPIPE; the signal that
  // comes with it is held back on this thread (the feed's own) and dropped.
  sigset_t pipeSignal, before;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  bool taken = true;
  while (size > 0) {
    const ssize_t n = ::write(pipe.get(), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      taken = false;
      break;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  if (!taken) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    }
    pipe.reset();
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return taken;
}

void Child::closeInput() noexcept { system_->input.reset(); }

void Child::drainErrors(ErrorTail& tail) {
  if (system_->errors) DrainErrors(system_->errors, tail);
}

bool Child::ended() {
  System& s = *system_;
  if (s.reaped) return true;
  const pid_t r = ::waitpid(s.pid, &s.status, WNOHANG);
  if (r == s.pid) {
    s.reaped = true;
    return true;
  }
  if (r < 0 && errno != EINTR)
    throw ChildFailure{"Cannot read the program's exit status. " + ErrnoText(errno)};
  return false;
}

ChildExit Child::exit() const {
  ChildExit exit;
  exit.code = WIFEXITED(system_->status) ? WEXITSTATUS(system_->status) : -1;
  if (exit.code < 0) exit.failure = "The program was ended by a signal.";
  return exit;
}

void Child::kill() noexcept {
  System& s = *system_;
  // A reaped program's number may already belong to another process.
  if (s.reaped || s.pid <= 0) return;
  // Its whole group, then the program itself (in case it had not yet made its group).
  if (s.tied) ::kill(-s.pid, SIGKILL);
  ::kill(s.pid, SIGKILL);
  while (::waitpid(s.pid, &s.status, 0) < 0 && errno == EINTR) {
  }
  s.reaped = true;
}

}  // namespace mirevo
