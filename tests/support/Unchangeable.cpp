/*
 * Shields a file or folder from change for the lifetime of an Unchangeable: the Linux immutable
 * flag when the process may set it, else mode 0555 for a folder. The destructor undoes only what
 * the constructor managed, guided by the two recorded flags.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <filesystem>

#include "support/TestSupport.h"

namespace mirevo::test {

namespace fs = std::filesystem;

// ---- Unchangeable ----

namespace {

// Changes only the immutable bit; any open or ioctl failure gives false, as do other systems.
bool SetImmutable(const std::string& path, bool on) {
#ifdef __linux__
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
#else
  (void)path;
  (void)on;
  return false;
#endif
}

}  // namespace

Unchangeable::Unchangeable(const std::string& path) : path_(path) {
  immutable_ = SetImmutable(path, true);
  // Root passes mode checks, so 0555 would not hold for it.
  if (immutable_ || ::geteuid() == 0 || !fs::is_directory(path)) return;
  mode_ = static_cast<unsigned>(fs::status(path).permissions());
  modeChanged_ = ::chmod(path.c_str(), 0555) == 0;
}

Unchangeable::~Unchangeable() {
  if (immutable_) SetImmutable(path_, false);
  // Only the permission bits are restored.
  if (modeChanged_) ::chmod(path_.c_str(), static_cast<mode_t>(mode_ & 07777));
}

}  // namespace mirevo::test
