#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/sys.h"

namespace vl::sys {
namespace {

int threadNice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

// The priority belongs to the thread that asked: the others keep theirs, and the
// threads it starts afterwards inherit the lower one.
TEST(Sys, LowerThreadPriorityLowersOnlyTheCallingThread) {
  const int mine = threadNice();
  int lowered = 0, child = 0;
  Error err;
  std::thread t([&] {
    err = LowerThreadPriority();
    lowered = threadNice();
    std::thread([&] { child = threadNice(); }).join();
  });
  t.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(lowered, std::min(mine + 5, 19));
  EXPECT_EQ(child, lowered);
  EXPECT_EQ(threadNice(), mine);
}

}  // namespace
}  // namespace vl::sys
