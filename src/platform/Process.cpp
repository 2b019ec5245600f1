#include "platform/Process.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Error.h"
#include "platform/ErrorTail.h"
#include "platform/FileStreams.h"

// The POSIX form; ProcessWin32.cpp is the Windows one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

// Start attributes: the program begins with no blocked signals and every signal at its
// default action. A caller that ignores SIGPIPE (as network code does) or blocks signals
// in its thread would otherwise pass that on through exec.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ok_ = ::posix_spawnattr_init(&attributes_) == 0;
    if (!ok_) return;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ok_ = ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
          ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
          ::posix_spawnattr_setflags(&attributes_,
                                     POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

// File actions of one start, freed whatever happens.
class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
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
                const std::function<void(const char*, std::size_t)>& tap, bool untilEmpty) {
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
    if (n > 0) {
      const auto size = static_cast<std::size_t>(n);
      try {
        file.write(buffer.data(), size);
      } catch (const Error& e) {
        throw OutputFileFailure{e.what()};
      }
      tap(buffer.data(), size);
      if (!untilEmpty) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    pipe.reset();
    return false;
  }
}

}  // namespace

ProcessOutcome RunProcess(const ProcessRequest& request,
                          const std::function<void()>& whileWaiting) {
  ProcessOutcome outcome;
  ReapDetached();

  const bool tapped = request.wait && request.outputTap && !request.outputFile.empty();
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

  // The order matters: every source is above 2 (see AboveStandardStreams), the standard
  // streams are set first, and descriptor 3 is written last, after any source that
  // happened to carry that number has been copied.
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) {
    outcome.failure = "Cannot prepare the program's start.";
    return outcome;
  }
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && output) rc = ::posix_spawn_file_actions_adddup2(actions.get(), output.get(), 1);
  if (rc == 0 && errorsWrite)
    rc = ::posix_spawn_file_actions_adddup2(actions.get(), errorsWrite.get(), 2);
  if (rc == 0 && inherited)
    // Copying a descriptor onto its own number clears its close-on-exec flag (glibc 2.29,
    // POSIX.1-2024); onto another number the copy never has the flag.
    rc = ::posix_spawn_file_actions_adddup2(actions.get(), inherited.get(),
                                            kInheritedDescriptorInChild);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Whatever else the caller holds open without close-on-exec stays with the caller.
  if (rc == 0)
    rc = ::posix_spawn_file_actions_addclosefrom_np(
        actions.get(), inherited ? kInheritedDescriptorInChild + 1 : 3);
#endif
  std::string program = request.program;
  if (rc == 0 && !request.workingFolder.empty()) {
    // The program's path means what it means here, not inside the working folder.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(program, ec);
    if (!ec) program = absolute.string();
    rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), request.workingFolder.c_str());
  }
  if (rc != 0) {
    outcome.failure = "Cannot prepare the program's start. " + ErrnoText(rc);
    return outcome;
  }

  std::vector<std::string> argumentTexts;
  argumentTexts.reserve(request.arguments.size() + 1);
  argumentTexts.push_back(request.program);
  argumentTexts.insert(argumentTexts.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  for (std::string& a : argumentTexts) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) {
    outcome.failure = "Cannot start \"" + request.program + "\". " + ErrnoText(rc);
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
  int status = 0;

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
      if (now >= sliceEnd) {
        if (whileWaiting) whileWaiting();
        sliceEnd = SteadyClock::now() + kSlice;
        continue;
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
      if (n > 0 && outputAt >= 0 && fds[outputAt].revents != 0)
        PumpOutput(outputRead, *tappedFile, outputBuffer, request.outputTap, false);
    }
    // What the program wrote before its end is still in the pipe. Only a program that
    // left a child of its own holding the pipe keeps it open; that child's output is
    // not waited for.
    if (outputRead) PumpOutput(outputRead, *tappedFile, outputBuffer, request.outputTap, true);
  } catch (const OutputFileFailure& failure) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (errorsRead) DrainErrors(errorsRead, tail);
    outcome.errorTail = tail.take();
    outcome.failure = failure.message;
    return outcome;
  } catch (...) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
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

SecretHandoff::SecretHandoff(const std::string& content, Channel channel) {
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

  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/mirevo-XXXXXX";
  // mkstemp creates the file with mode 0600 and O_EXCL: nobody else can have it open.
  Descriptor file(::mkostemp(name.data(), O_CLOEXEC));
  if (!file) throw Error("Cannot create a temporary file. " + ErrnoText(errno));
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
  if (::close(file.release()) != 0) throw fail(errno);
  path_ = name;
  removeFile_ = true;
}

SecretHandoff::~SecretHandoff() {
  releaseAfterStart();
  if (removeFile_) ::unlink(path_.c_str());
}

void SecretHandoff::releaseAfterStart() {
  if (readEnd_ >= 0) ::close(readEnd_);
  readEnd_ = -1;
}

}  // namespace mirevo
