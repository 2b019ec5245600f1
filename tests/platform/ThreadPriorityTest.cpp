#include <gtest/gtest.h>

#include <thread>

#include "platform/ThreadPriority.h"

namespace mirevo {
namespace {

TEST(ThreadPriority, ALoweredThreadRunsBelowTheOthersWhichKeepTheirs) {
  ASSERT_EQ(ThisThreadPriorityDrop(), 0);
  int before = -1, after = -1, started = -1;
  std::thread worker([&] {
    before = ThisThreadPriorityDrop();
    LowerThisThreadPriority();
    after = ThisThreadPriorityDrop();
    std::thread([&] { started = ThisThreadPriorityDrop(); }).join();
  });
  worker.join();
  EXPECT_EQ(before, 0);
  EXPECT_GT(after, 0);
#ifdef __linux__
  EXPECT_EQ(after, kBackgroundPrioritySteps);
  // A thread inherits the nice value of the thread that starts it.
  EXPECT_EQ(started, kBackgroundPrioritySteps);
#else
  EXPECT_EQ(started, 0);
#endif
  // The calling thread and the process keep their priority.
  EXPECT_EQ(ThisThreadPriorityDrop(), 0);
  std::thread([&] { started = ThisThreadPriorityDrop(); }).join();
  EXPECT_EQ(started, 0);
}

}  // namespace
}  // namespace mirevo
