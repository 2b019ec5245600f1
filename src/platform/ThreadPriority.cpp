#include "platform/ThreadPriority.h"

#include <algorithm>
#include <cerrno>

// The POSIX form; ThreadPriorityWin32.cpp is the Windows one.
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace mirevo {

namespace {

constexpr int kLowestNice = 19;

#ifdef __linux__
// Linux keeps a nice value per thread, and setpriority with a thread id changes that
// thread's alone (the POSIX reading, where it would change the whole process, does not
// apply here).
bool NiceOfThisThread(int* nice) {
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (value == -1 && errno != 0) return false;
  *nice = value;
  return true;
}
#endif

}  // namespace

void LowerThisThreadPriority() noexcept {
#ifdef __linux__
  int nice = 0;
  if (!NiceOfThisThread(&nice)) return;
  // Raising one's own nice value needs no privilege; a refusal changes nothing.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()),
                std::min(nice + kBackgroundPrioritySteps, kLowestNice));
#endif
  // Elsewhere a thread has no priority of its own to lower without touching the process.
}

int ThisThreadPriorityDrop() noexcept {
#ifdef __linux__
  int nice = 0;
  if (!NiceOfThisThread(&nice)) return 0;
  // The process id is its first thread's id.
  errno = 0;
  const int first = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (first == -1 && errno != 0) return 0;
  return nice - first;
#else
  return 0;
#endif
}

}  // namespace mirevo
