#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/sys.h"

namespace vl::sys {
namespace {

// The priority belongs to the thread that asked: the others keep theirs.
TEST(Sys, LowerThreadPriorityLowersOnlyTheCallingThread) {
  const int mine = ::GetThreadPriority(::GetCurrentThread());
  int lowered = 0;
  Error err;
  std::thread t([&] {
    err = LowerThreadPriority();
    lowered = ::GetThreadPriority(::GetCurrentThread());
  });
  t.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(lowered, THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), mine);
}

}  // namespace
}  // namespace vl::sys
