#include "tile/tile.h"
#include "tile/frame_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vl::tile {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Frame, Geometry) {
  Frame f(1920, 1080);
  EXPECT_EQ(f.Pix.size(), 1920u * 1080 * 4);
  EXPECT_EQ(f.Cols(), 30);
  EXPECT_EQ(f.Rows(), 17);
  EXPECT_EQ(f.TileRect(0), (Rect{0, 0, 64, 64}));
  EXPECT_EQ(f.TileRect(16 * 30 + 29), (Rect{1856, 1024, 64, 56}));
  Frame g(65, 1);
  EXPECT_EQ(g.Cols(), 2);
  EXPECT_EQ(g.Rows(), 1);
  EXPECT_EQ(g.TileRect(1), (Rect{64, 0, 1, 1}));
  EXPECT_TRUE(g.Valid());
  g.Pix.pop_back();
  EXPECT_FALSE(g.Valid());
  EXPECT_EQ(Frame(0, 5).Tiles(), 0);
}

// A differ against a 150 by 100 picture: 3 by 2 tiles, the right column 22 wide
// and the bottom row 36 high.
class DifferTest : public ::testing::Test {
 protected:
  Frame f{150, 100};
  Differ d;
  void SetUp() override { ASSERT_THAT(d.Diff(f).value(), ::testing::ElementsAre(0, 1, 2, 3, 4, 5)); }
};

TEST_F(DifferTest, UnchangedPictureListsNothing) {
  EXPECT_TRUE(d.Diff(f)->empty());
}

TEST_F(DifferTest, ChangesFindTheirTiles) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> pixels;
    uint32_t value;
    std::vector<int> want;
  } cases[] = {
      {"one pixel", {{70, 10}}, 0xff000001, {1}},
      {"alpha only", {{0, 0}}, 0x01000000, {0}},
      {"last pixel of an edge tile", {{149, 99}}, 0xff000001, {5}},
      {"last row of a tile", {{10, 63}}, 0xff000001, {0}},
      {"tile below a changed tile", {{5, 0}, {5, 64}}, 0xff000001, {0, 3}},
      // Tile 1 differs in the band's first row, tile 0 only in its last one.
      {"later row of a neighbour", {{64, 0}, {63, 63}}, 0xff000001, {0, 1}},
      {"every tile", {{0, 0}, {64, 0}, {128, 0}, {0, 64}, {64, 99}, {149, 64}}, 0xff000001, {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Differ dd;
    Frame g(150, 100);
    ASSERT_TRUE(dd.Diff(g).ok());
    for (auto [x, y] : c.pixels) setPixel(g, x, y, c.value);
    EXPECT_EQ(dd.Diff(g).value(), c.want);
    // The copy followed: the same picture again is unchanged.
    EXPECT_TRUE(dd.Diff(g)->empty());
    // And going back reports the same tiles.
    EXPECT_EQ(dd.Diff(Frame(150, 100)).value(), c.want);
  }
}

TEST_F(DifferTest, NewSizeOrResetListsEveryTile) {
  EXPECT_EQ(d.Diff(Frame(64, 64)).value(), std::vector<int>{0});
  EXPECT_EQ(d.Diff(Frame(150, 100))->size(), 6u);
  d.Reset();
  EXPECT_EQ(d.Diff(f)->size(), 6u);
  EXPECT_TRUE(d.Diff(f)->empty());

  // Swapping: a new size hands back a block of that size, and a frame the differ
  // refuses keeps its own pixels.
  std::vector<int> changed;
  Frame small(64, 64);
  setPixel(small, 1, 1, 0xff0000ff);
  const Frame shown = small;
  ASSERT_FALSE(d.DiffSwap(small, changed));
  EXPECT_EQ(changed, std::vector<int>{0});
  EXPECT_EQ(small.Pix.size(), 64u * 64 * 4);
  EXPECT_EQ(d.Last().Pix, shown.Pix);
  Frame bad = f;
  bad.Pix.pop_back();
  const Frame badShown = bad;
  EXPECT_TRUE(Is(d.DiffSwap(bad, changed), ErrFrameSize));
  EXPECT_EQ(bad.Pix, badShown.Pix);
  EXPECT_EQ(d.Last().Pix, shown.Pix);
}

// A frame whose pixels do not match its size is refused in every build, before
// anything is read, and the differ goes on as if it had not been shown.
TEST_F(DifferTest, RefusesAFrameOfTheWrongSize) {
  Frame shortFrame = f;
  shortFrame.Pix.resize(shortFrame.Pix.size() / 2);
  Frame longFrame = f;
  longFrame.Pix.push_back(0);
  Frame negative;
  negative.W = -1;
  for (const Frame* bad : {&shortFrame, &longFrame, &negative}) {
    std::vector<int> changed{99};
    EXPECT_TRUE(Is(d.Diff(*bad, changed), ErrFrameSize));
    EXPECT_TRUE(changed.empty());
    EXPECT_TRUE(Is(d.Diff(*bad).error(), ErrFrameSize));
  }
  EXPECT_TRUE(d.Diff(f)->empty());
}

// Random sparse changes over many picture sizes, checked against comparing every
// tile whole. A second differ sees the same pictures through DiffSwap, captured into
// one reused frame as the pump does, and must agree, keep the latest picture and
// hand back the one before it.
TEST(Differ, MatchesWholeTileComparison) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; round++) {
    const int w = 1 + static_cast<int>(rng() % 200), h = 1 + static_cast<int>(rng() % 140);
    Frame cur(w, h);
    Differ d, swapping;
    Frame grabbed(w, h);
    std::vector<int> swapped;
    ASSERT_TRUE(d.Diff(cur).ok());
    ASSERT_FALSE(swapping.DiffSwap(grabbed, swapped));
    EXPECT_EQ(swapped.size(), static_cast<size_t>(cur.Tiles()));
    for (int step = 0; step < 4; step++) {
      const Frame before = cur;
      const int changes = static_cast<int>(rng() % 6);
      for (int k = 0; k < changes; k++) {
        cur.Pix[rng() % cur.Pix.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
      std::vector<int> want;
      for (int i = 0; i < cur.Tiles(); i++) {
        if (tileBytes(cur, i) != tileBytes(before, i)) want.push_back(i);
      }
      ASSERT_EQ(d.Diff(cur).value(), want) << w << "x" << h << " step " << step;

      const uint8_t* handedBack = grabbed.Pix.data();
      std::copy(cur.Pix.begin(), cur.Pix.end(), grabbed.Pix.begin());
      ASSERT_FALSE(swapping.DiffSwap(grabbed, swapped));
      EXPECT_EQ(swapped, want);
      EXPECT_EQ(swapping.Last().Pix, cur.Pix);
      EXPECT_EQ(grabbed.Pix, before.Pix) << "the older picture comes back";
      EXPECT_NE(grabbed.Pix.data(), handedBack) << "swapped, not copied";
    }
  }
}

}  // namespace
}  // namespace vl::tile
