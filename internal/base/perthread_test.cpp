#include "base/perthread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace vl {
namespace {

// What the threads' objects held when they were destroyed.
std::mutex endsMu;
std::vector<std::string> ends;

struct tracked {
  std::string name = "unnamed";
  std::vector<int> data = std::vector<int>(4096, 1);
  ~tracked() {
    std::lock_guard lk(endsMu);
    ends.push_back(name + " " + std::to_string(std::accumulate(data.begin(), data.end(), 0)));
  }
};

// Each thread has its own object, made on its first call and the same on later
// ones; the thread's end destroys it once, its contents still whole (the emulated
// thread_local of MinGW handed such destructors memory already freed).
TEST(PerThread, OneObjectPerThreadDestroyedWholeWhenTheThreadEnds) {
  ends.clear();
  tracked* mainOne = &PerThread<tracked>();
  mainOne->name = "main";
  std::vector<tracked*> seen;
  for (const char* name : {"first", "second"}) {
    std::thread([&, name] {
      tracked& t = PerThread<tracked>();
      t.name = name;
      EXPECT_EQ(&t, &PerThread<tracked>());
      seen.push_back(&t);
    }).join();
    EXPECT_NE(seen.back(), mainOne);
  }
  EXPECT_THAT(ends, ::testing::ElementsAre("first 4096", "second 4096"));
  EXPECT_EQ(&PerThread<tracked>(), mainOne);
  EXPECT_EQ(mainOne->name, "main");
}

}  // namespace
}  // namespace vl
