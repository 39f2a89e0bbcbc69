#include "base/trim.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

// Storage stays while uses alternate between sizes and after a lone large one
// within the last uses; it goes back once the large uses are that far behind.
TEST(Trimmer, KeepsWhatRecentUsesNeed) {
  constexpr size_t big = 128 << 20, small = 1 << 20;
  Trimmer t;
  EXPECT_EQ(t.Use(big, big), 0u);
  for (size_t i = 0; i < 100; i++) {
    EXPECT_EQ(t.Use(i % 2 ? big : small, big), 0u) << "alternating sizes keep the large storage, use " << i;
  }
  size_t gaveBack = 0;
  for (size_t i = 1; i <= Trimmer::Uses; i++) {
    const size_t keep = t.Use(small, big);
    if (keep) {
      EXPECT_EQ(keep, small);
      gaveBack = i;
      break;
    }
  }
  EXPECT_EQ(gaveBack, Trimmer::Uses) << "once the last large use is out of the window";
  EXPECT_EQ(t.Use(small, 2 * small), 0u) << "within twice the need: kept";
  EXPECT_EQ(t.Use(small, 2 * small + 2), small);
}

TEST(Trimmer, ShrinkingKeepsTheFirstElements) {
  std::vector<int> v(1000, 7);
  v[0] = 1;
  v.reserve(5000);
  Trimmer t;
  for (size_t i = 0; i < Trimmer::Uses; i++) TrimAfterUse(t, v, 1000);
  EXPECT_EQ(v.capacity(), 1000u);
  EXPECT_EQ(v.size(), 1000u);
  EXPECT_EQ(v[0], 1);
  ShrinkStorage(v, 10);
  EXPECT_EQ(v.size(), 10u);
  EXPECT_EQ(v.capacity(), 10u);
}

}  // namespace
}  // namespace vl
