#include "platform/RunLock.h"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Error.h"

namespace mirevo {

namespace {

int OpenLockFile(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int Lock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

bool RunLock::tryAcquire(const std::string& path) {
  release();
  // Close-on-exec: a flock belongs to the open file, so a child that inherited the
  // descriptor (the dump tool) would keep the lock after this process has ended.
  // Read access is all a flock needs, so a lock file that another account made (root's
  // scheduled run) serves every account that may read it; the file is created only when
  // it is missing.
  int fd = OpenLockFile(path, O_RDONLY);
  if (fd < 0 && errno == ENOENT) fd = OpenLockFile(path, O_RDONLY | O_CREAT);
  if (fd < 0)
    throw Error("Não foi possível abrir o arquivo de bloqueio \"" + path + "\". " +
                std::strerror(errno));
  int error = Lock(fd);
  if (error == EBADF) {
    // Some network file systems lock only what is open for writing.
    const int writable = OpenLockFile(path, O_RDWR);
    if (writable >= 0) {
      ::close(fd);
      fd = writable;
      error = Lock(fd);
    }
  }
  if (error != 0) {
    ::close(fd);
    if (error == EWOULDBLOCK) return false;
    throw Error("Não foi possível bloquear o arquivo \"" + path + "\". " + std::strerror(error));
  }
  handle_ = fd;
  return true;
}

void RunLock::release() noexcept {
  if (handle_ == kNone) return;
  ::close(static_cast<int>(handle_));  // closing the only descriptor releases the flock
  handle_ = kNone;
}

}  // namespace mirevo

#endif
