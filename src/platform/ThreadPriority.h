#pragma once

// Scheduling priority of the calling thread. Nothing outside src/platform includes a
// scheduler header.
namespace mirevo {

// How many steps below normal a background thread runs (Linux: nice values).
inline constexpr int kBackgroundPrioritySteps = 5;

// Lowers the calling thread's scheduling priority below that of the thread that started
// it, so that work which may lag a little (compressing, say) leaves the processors to the
// window's thread and to the programs it waits for whenever they have something to do:
// Linux: kBackgroundPrioritySteps nice values more for this thread alone, at most 19;
// Windows: THREAD_PRIORITY_BELOW_NORMAL. Only the thread itself is touched; threads it
// starts afterwards inherit the lower priority (Linux) or start at normal (Windows).
// Never raises; a system that refuses leaves the priority as it is.
void LowerThisThreadPriority() noexcept;

// How many steps the calling thread runs below the process's first thread: 0 at the
// same priority (Linux: the difference of the nice values; Windows: of the priority
// levels, the first thread counting as normal). For the tests.
int ThisThreadPriorityDrop() noexcept;

}  // namespace mirevo
