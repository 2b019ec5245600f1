// Handing a small secret to a started program by a name it opens (POSIX; the Windows form
// is SecretHandoffWin32.cpp).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Error.h"
#include "platform/Descriptor.h"
#include "platform/Files.h"
#include "platform/Process.h"

namespace mirevo {

namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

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
