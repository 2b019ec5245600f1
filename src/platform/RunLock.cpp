#include "platform/RunLock.h"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Error.h"

namespace mirevo {

bool RunLock::tryAcquire(const std::string& path) {
  release();
  // Close-on-exec: a flock belongs to the open file, so a child that inherited the
  // descriptor (the dump tool) would keep the lock after this process has ended.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw Error("Cannot create file \"" + path + "\". " + std::strerror(errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return false;
    throw Error("Cannot lock file \"" + path + "\". " + std::strerror(error));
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
