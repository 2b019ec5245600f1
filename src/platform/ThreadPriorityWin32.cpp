#include "platform/ThreadPriority.h"

#ifdef _WIN32

#include <windows.h>

namespace mirevo {

void LowerThisThreadPriority() noexcept {
  // One level below normal: the system runs the window's thread, at normal priority,
  // first whenever it is ready. A refusal changes nothing.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

int ThisThreadPriorityDrop() noexcept {
  const int level = GetThreadPriority(GetCurrentThread());
  if (level == THREAD_PRIORITY_ERROR_RETURN) return 0;
  return THREAD_PRIORITY_NORMAL - level;
}

}  // namespace mirevo

#endif
