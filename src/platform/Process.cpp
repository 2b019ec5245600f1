#include "platform/Process.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Error.h"
#include "platform/ErrorTail.h"
#include "platform/FileStreams.h"
#include "platform/Files.h"

// The POSIX form; ProcessWin32.cpp is the Windows one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mirevo {

namespace {

// One owned descriptor.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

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

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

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

// A failed write of the program's standard output into its file.
struct OutputFileFailure {
  std::string message;
};

// Moves what the output pipe holds into the output file and on to the tap: one read
// (at most the buffer) per call, or everything up to the pipe's end or its being empty
// with untilEmpty. False once the pipe has reached its end (the descriptor is then closed).
bool PumpOutput(Descriptor& pipe, OutputFile& file, std::vector<char>& buffer,
                const std::function<void(const char*, std::size_t)>& tap, bool untilEmpty,
                bool* gotData = nullptr) {
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
    if (n > 0) {
      const auto size = static_cast<std::size_t>(n);
      if (gotData) *gotData = true;
      try {
        file.write(buffer.data(), size);
      } catch (const Error& e) {
        throw OutputFileFailure{e.what()};
      }
      if (tap) tap(buffer.data(), size);
      if (!untilEmpty) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    pipe.reset();
    return false;
  }
}

// What the child does between fork and exec, prepared before the fork: the caller may
// have other threads, so the child may only make async-signal-safe calls (no memory
// allocation, no locks) until exec.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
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
  const int input = ::open("/dev/null", O_RDONLY);
  if (input < 0) ChildFails(plan);
  if (input != 0) {
    if (::dup2(input, 0) < 0) ChildFails(plan);
    ::close(input);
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

// Ends a started program for good: its whole group when it has one, then the program
// itself (in case it had not yet made its group), and reaps it.
void KillAndReap(pid_t pid, bool ownGroup, int& status) {
  if (ownGroup) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ProcessOutcome RunProcess(const ProcessRequest& request,
                          const std::function<void()>& whileWaiting) {
  ProcessOutcome outcome;
  ReapDetached();

  const bool watchStall = request.stallLimit.count() > 0;
  const bool tapped =
      request.wait && !request.outputFile.empty() && (request.outputTap || watchStall);
  std::unique_ptr<OutputFile> tappedFile;
  Descriptor outputRead;
  Descriptor output;
  if (tapped) {
    try {
      tappedFile = std::make_unique<OutputFile>(request.outputFile, OutputFile::Access::OwnerOnly);
    } catch (const Error& e) {
      outcome.failure = e.what();
      return outcome;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      outcome.failure = "Cannot create a pipe. " + ErrnoText(errno);
      return outcome;
    }
    outputRead.reset(fds[0]);
    output = AboveStandardStreams(Descriptor(fds[1]));
    ::fcntl(outputRead.get(), F_SETFL, ::fcntl(outputRead.get(), F_GETFL) | O_NONBLOCK);
#ifdef F_SETPIPE_SZ
    // A larger buffer than the default 64 KiB lets the program write on while the
    // caller is busy with the last piece; where the system refuses, the default stays.
    ::fcntl(outputRead.get(), F_SETPIPE_SZ, 1 << 20);
#endif
  } else if (!request.outputFile.empty()) {
    output.reset(
        ::open(request.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!output) {
      outcome.failure = "Cannot create file \"" + request.outputFile + "\". " + ErrnoText(errno);
      return outcome;
    }
    // open() sets the mode of a new file only; an existing one is narrowed as well.
    (void)::fchmod(output.get(), 0600);
    output = AboveStandardStreams(std::move(output));
  }

  Descriptor errorsRead, errorsWrite;
  if (request.wait) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      outcome.failure = "Cannot create a pipe. " + ErrnoText(errno);
      return outcome;
    }
    errorsRead.reset(fds[0]);
    errorsWrite.reset(fds[1]);
    errorsWrite = AboveStandardStreams(std::move(errorsWrite));
    ::fcntl(errorsRead.get(), F_SETFL, ::fcntl(errorsRead.get(), F_GETFL) | O_NONBLOCK);
  }

  Descriptor inherited;
  if (request.inheritedDescriptor >= 0) {
    inherited.reset(::fcntl(request.inheritedDescriptor, F_DUPFD_CLOEXEC, 3));
    if (!inherited) {
      outcome.failure = "Cannot pass a descriptor to the program. " + ErrnoText(errno);
      return outcome;
    }
  }

  if (!output && !request.outputFile.empty()) {
    outcome.failure = "Cannot create file \"" + request.outputFile + "\". " + ErrnoText(errno);
    return outcome;
  }
  if ((request.wait && !errorsWrite) || (request.inheritedDescriptor >= 0 && !inherited)) {
    outcome.failure = "Cannot prepare the program's descriptors. " + ErrnoText(errno);
    return outcome;
  }

  // The child tells through this pipe why its start failed; exec closes it. It lies above
  // the descriptors that the child sets up.
  Descriptor reportRead, reportWrite;
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      outcome.failure = "Cannot create a pipe. " + ErrnoText(errno);
      return outcome;
    }
    reportRead.reset(fds[0]);
    Descriptor end(fds[1]);
    reportWrite.reset(::fcntl(end.get(), F_DUPFD_CLOEXEC, kInheritedDescriptorInChild + 1));
    if (!reportWrite) {
      outcome.failure = "Cannot create a pipe. " + ErrnoText(errno);
      return outcome;
    }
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
  if (pid < 0) {
    outcome.failure = "Cannot start \"" + request.program + "\". " + ErrnoText(errno);
    return outcome;
  }
  if (pid == 0) RunChild(plan);
  reportWrite.reset();
  // Also made here, so that a kill right after the start already finds the group.
  if (plan.tie) ::setpgid(pid, pid);
  int startError = 0;
  ssize_t reported;
  do {
    reported = ::read(reportRead.get(), &startError, sizeof startError);
  } while (reported < 0 && errno == EINTR);
  reportRead.reset();
  int status = 0;
  if (reported == static_cast<ssize_t>(sizeof startError)) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.failure = "Cannot start \"" + request.program + "\". " + ErrnoText(startError);
    return outcome;
  }
  outcome.started = true;
  // Only the child holds these now: its error output reaches the end of the pipe when
  // the child (and whatever it started) has closed it.
  output.reset();
  errorsWrite.reset();
  inherited.reset();
  if (request.afterStart) {
    try {
      request.afterStart();
    } catch (...) {
      // Only a caller's own fault lands here; the program has started all the same.
    }
  }

  if (!request.wait) {
    RememberDetached(pid);
    outcome.exitCode = 0;
    return outcome;
  }

  ErrorTail tail(request.errorTailBytes);
  std::vector<char> outputBuffer(tapped ? 256 * 1024 : 0);
  Descriptor pidDescriptor = OpenPidDescriptor(pid);
  using SteadyClock = std::chrono::steady_clock;
  constexpr auto kSlice = std::chrono::milliseconds(100);
  auto sliceEnd = SteadyClock::now() + kSlice;
  auto lastOutput = SteadyClock::now();

  try {
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) {
        outcome.failure = "Cannot read the program's exit status. " + ErrnoText(errno);
        outcome.errorTail = tail.take();
        return outcome;
      }

      const auto now = SteadyClock::now();
      if (watchStall && now - lastOutput >= request.stallLimit)
        outcome.stoppedBy = ProcessStop::Stalled;
      if (outcome.stoppedBy == ProcessStop::None && now >= sliceEnd) {
        if (whileWaiting) whileWaiting();
        if (request.stopRequested && request.stopRequested())
          outcome.stoppedBy = ProcessStop::Requested;
        sliceEnd = SteadyClock::now() + kSlice;
        if (outcome.stoppedBy == ProcessStop::None) continue;
      }
      if (outcome.stoppedBy != ProcessStop::None) {
        KillAndReap(pid, plan.tie, status);
        if (errorsRead) DrainErrors(errorsRead, tail);
        if (tappedFile) {
          try {
            tappedFile->close();
          } catch (const Error&) {
            // The program was ended for another reason, which is the one to tell.
          }
        }
        outcome.errorTail = tail.take();
        outcome.failure = outcome.stoppedBy == ProcessStop::Stalled
                              ? "The program wrote nothing for " +
                                    std::to_string(request.stallLimit.count()) +
                                    " ms and was ended."
                              : "The program was ended on request.";
        return outcome;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sliceEnd - now);
      pollfd fds[3];
      nfds_t count = 0;
      int errorsAt = -1, outputAt = -1;
      if (errorsRead) {
        errorsAt = static_cast<int>(count);
        fds[count++] = pollfd{errorsRead.get(), POLLIN, 0};
      }
      if (outputRead) {
        outputAt = static_cast<int>(count);
        fds[count++] = pollfd{outputRead.get(), POLLIN, 0};
      }
      if (pidDescriptor) fds[count++] = pollfd{pidDescriptor.get(), POLLIN, 0};
      // Without a pid descriptor the end of the child is seen at the latest 10 ms late.
      const int timeout =
          static_cast<int>(pidDescriptor ? left.count() + 1 : std::min<long>(left.count() + 1, 10));
      const int n = ::poll(count ? fds : nullptr, count, timeout);
      if (n > 0 && errorsAt >= 0 && fds[errorsAt].revents != 0) DrainErrors(errorsRead, tail);
      if (n > 0 && outputAt >= 0 && fds[outputAt].revents != 0) {
        bool gotData = false;
        PumpOutput(outputRead, *tappedFile, outputBuffer, request.outputTap, false, &gotData);
        if (gotData) lastOutput = SteadyClock::now();
      }
    }
    // What the program wrote before its end is still in the pipe. Only a program that
    // left a child of its own holding the pipe keeps it open; that child's output is
    // not waited for.
    if (outputRead) PumpOutput(outputRead, *tappedFile, outputBuffer, request.outputTap, true);
  } catch (const OutputFileFailure& failure) {
    KillAndReap(pid, plan.tie, status);
    if (errorsRead) DrainErrors(errorsRead, tail);
    outcome.errorTail = tail.take();
    outcome.failure = failure.message;
    return outcome;
  } catch (...) {
    KillAndReap(pid, plan.tie, status);
    throw;
  }

  if (errorsRead) DrainErrors(errorsRead, tail);
  if (tappedFile) {
    try {
      tappedFile->close();
    } catch (const Error& e) {
      outcome.errorTail = tail.take();
      outcome.failure = e.what();
      return outcome;
    }
  }
  outcome.errorTail = tail.take();
  outcome.exitCode = ExitCodeOf(status);
  if (outcome.exitCode < 0) outcome.failure = "The program was ended by a signal.";
  return outcome;
}

// ---- SecretHandoff ----

namespace {

std::string TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/";
}

constexpr const char* kSecretPrefix = "mirevo-";
constexpr const char* kSecretSuffix = ".cnf";
constexpr std::size_t kSecretUniqueLength = 6;  // mkostemps' XXXXXX

bool IsSecretFileName(const std::string& name) {
  const std::string prefix = kSecretPrefix, suffix = kSecretSuffix;
  return name.size() == prefix.size() + kSecretUniqueLength + suffix.size() &&
         name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void SecretHandoff::removeLeftovers() noexcept {
  try {
    const std::string folder = TemporaryFolder();
    for (const std::string& name : FileNamesIn(folder)) {
      if (!IsSecretFileName(name)) continue;
      const std::string path = folder + name;
      Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat info {};
      if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
          info.st_uid != ::geteuid())
        continue;
      // Its process holds a lock on it from its creation to its removal: a file whose lock
      // can be taken belongs to a process that has ended.
      if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    }
  } catch (...) {
  }
}

SecretHandoff::SecretHandoff(const std::string& content, Channel channel) {
  removeLeftovers();
#ifdef __linux__
  // Written whole before the program starts, the content must fit into the pipe's
  // buffer: 64 KiB normally, but a single page once the user's pipe quota is spent.
  if (channel == Channel::PlatformChoice)
    channel = content.size() <= 4096 ? Channel::Pipe : Channel::PrivateFile;
#else
  if (channel == Channel::PlatformChoice) channel = Channel::PrivateFile;
#endif
  if (channel == Channel::Pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("Cannot create a pipe. " + ErrnoText(errno));
    Descriptor readEnd(fds[0]), writeEnd(fds[1]);
    // The whole content goes into the pipe before the program starts (an option file
    // needs a few dozen bytes); what does not fit is an error, never a blocked caller.
    ::fcntl(writeEnd.get(), F_SETFL, ::fcntl(writeEnd.get(), F_GETFL) | O_NONBLOCK);
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(writeEnd.get(), content.data() + done, content.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        throw Error("Cannot write into a pipe. " +
                    ErrnoText(n < 0 && errno != EAGAIN ? errno : EMSGSIZE));
      }
    }
    // Closing the write end now gives the reader the end of the file after the content.
    writeEnd.reset();
    readEnd_ = readEnd.release();
    path_ = "/dev/fd/" + std::to_string(kInheritedDescriptorInChild);
    return;
  }

  std::string name;
  Descriptor file;
  for (int attempt = 0; attempt < 10 && !file; ++attempt) {
    name =
        TemporaryFolder() + kSecretPrefix + std::string(kSecretUniqueLength, 'X') + kSecretSuffix;
    // mkostemps creates the file with mode 0600 and O_EXCL: nobody else can have it open.
    file.reset(
        ::mkostemps(name.data(), static_cast<int>(std::string(kSecretSuffix).size()), O_CLOEXEC));
    if (!file) throw Error("Cannot create a temporary file. " + ErrnoText(errno));
    // Held from now until the file is removed (see removeLeftovers). Another process's
    // clean-up may have come between the creation and the lock: then a new file.
    struct stat info {};
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(file.get(), &info) != 0 ||
        info.st_nlink == 0)
      file.reset();
  }
  if (!file) throw Error("Cannot create a temporary file.");
  const auto fail = [&name](int error) {
    ::unlink(name.c_str());  // the destructor does not run for a constructor that raises
    return Error("Cannot write file \"" + name + "\". " + ErrnoText(error));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(file.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw fail(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  path_ = name;
  fileLeft_ = true;
  holder_ = file.release();
}

SecretHandoff::~SecretHandoff() {
  releaseAfterStart();
  releaseAfterRead();
}

void SecretHandoff::releaseAfterStart() {
  if (readEnd_ >= 0) ::close(readEnd_);
  readEnd_ = -1;
}

void SecretHandoff::releaseAfterRead() noexcept {
  if (!fileLeft_) return;
  // Removed while still locked, so that no other process takes it for a leftover of its own.
  ::unlink(path_.c_str());
  fileLeft_ = false;
  if (holder_ >= 0) ::close(static_cast<int>(holder_));
  holder_ = -1;
}

}  // namespace mirevo
