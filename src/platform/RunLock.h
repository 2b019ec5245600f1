#pragma once

#include <string>

namespace mirevo {

// An exclusive lock on a file, held by this process through an operating-system lock
// (flock on POSIX, a byte-range lock on Windows), never through the file's sharing: a
// program that only opens the file (an indexer, an antivirus scan, another account's
// reading) keeps nobody from taking the lock. The system releases it when the
// process ends in any way, a crash or a kill included, so a lock file that stays behind
// never blocks the next holder and needs no stale-file guessing. The file itself stays
// where it is; only the lock comes and goes.
class RunLock {
 public:
  RunLock() = default;
  ~RunLock() { release(); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock on the file at the path, creating the file when it is missing. False
  // when another holder (this process or another) has it. Raises mirevo::Error with a
  // Portuguese text and the system's reason when the file cannot be created, opened or
  // locked otherwise.
  bool tryAcquire(const std::string& path);
  void release() noexcept;
  bool held() const { return handle_ != kNone; }

 private:
  static constexpr long long kNone = -1;
  long long handle_ = kNone;  // a file descriptor, or a Windows HANDLE's value
};

}  // namespace mirevo
